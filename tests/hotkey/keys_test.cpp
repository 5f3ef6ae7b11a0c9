#include <gtest/gtest.h>

#include <set>

#include "hotkey/keys.h"

namespace velto::hotkey {
namespace {

TEST(KeyTableTest, HoldsEveryNameOnce) {
  EXPECT_EQ(KeyNameMap().size(), 109u);
  std::set<int> codes;
  for (const auto& [name, code] : KeyNameMap()) codes.insert(code);
  // 26 letters, 10 digits, 11 punctuation, 14 editing, 20 function keys, 10 modifier/lock keys.
  EXPECT_EQ(codes.size(), 91u);
  EXPECT_EQ(KeyNameMap().at("\\"), 42);
  EXPECT_EQ(KeyNameMap().at("`"), 50);
  EXPECT_EQ(KeyNameMap().at("Return"), 36);
  EXPECT_EQ(KeyNameMap().at("F20"), 90);
}

TEST(KeyTableTest, NamesCodesBack) {
  EXPECT_EQ(KeyNameForCode(49), "Space");
  EXPECT_EQ(KeyNameForCode(0), "A");
  EXPECT_EQ(KeyNameForCode(60), "RightShift");
  EXPECT_EQ(KeyNameForCode(10), std::nullopt);
  // Every name of a code resolves back to the same code.
  for (const auto& [name, code] : KeyNameMap()) {
    EXPECT_EQ(KeyNameMap().at(*KeyNameForCode(code)), code) << name;
  }
}

TEST(HotkeyStringTest, ModifiersAndKeyName) {
  struct Case {
    const char* in;
    std::uint64_t mods;
    const char* key;
  };
  const Case cases[] = {
      {"Ctrl+Shift+Space", 0x60000, "Space"},
      {" ctrl + SHIFT + Space ", 0x60000, "Space"},
      {"CONTROL+option+command+a", 0x1C0000, "a"},
      {"Alt+Cmd+F5", 0x180000, "F5"},
      {"A+B", 0, "B"},
      {"Ctrl+Shift", 0x60000, "Shift"},
      {"", 0, ""},
      {"Ctrl+", 0x40000, ""},
      {"Space", 0, "Space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseModifiers(c.in), c.mods) << c.in;
    EXPECT_EQ(GetKeyName(c.in), c.key) << c.in;
  }
}

TEST(HotkeyStringTest, Resolves) {
  struct Case {
    const char* in;
    int code;
    std::uint64_t flags;
    bool mod_only;
  };
  const Case cases[] = {
      {"Ctrl+Shift+Space", 49, 0x60000, false},
      {"ctrl+shift+a", 0, 0x60000, false},
      {"Cmd+f5", 96, 0x100000, false},
      {"Ctrl+Shift+Enter", 36, 0x60000, false},
      {"A+B", 11, 0, false},
      {"Cmd", 55, 0x100000, true},
      {"Ctrl+Shift", 56, 0x60000, true},
      {"RightOption", 61, 0x80000, true},
      {"RightCommand", 54, 0x100000, true},
      {"RightShift", 60, 0x20000, true},
      {"Alt+RightControl", 62, 0xC0000, true},
      {"CapsLock", 57, 0, false},
      {"Fn", 63, 0, false},
      {"Function", 63, 0, false},
  };
  for (const auto& c : cases) {
    auto r = ResolveHotkey(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->key_code, c.code) << c.in;
    EXPECT_EQ(r->flags, c.flags) << c.in;
    EXPECT_EQ(r->modifier_only, c.mod_only) << c.in;
  }
}

TEST(HotkeyStringTest, UnknownKeysNameTheKeyAsWritten) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl+space", "unknown key: space"},
      {"Ctrl+SPACE", "unknown key: SPACE"},
      {"", "unknown key: "},
      {"Ctrl+Shift+", "unknown key: "},
      {"Key10", "unknown key: Key10"},
  };
  for (const auto& c : cases) {
    auto r = ResolveHotkey(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace velto::hotkey
