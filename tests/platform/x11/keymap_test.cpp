// The key table as X key symbols and the grabs planned for a hotkey (no display needed).
#include <gtest/gtest.h>

#include <set>

#include "hotkey/keys.h"
#include "platform/x11/keymap.h"

// After gtest: X.h defines macros (None) that clash with its names.
#include <X11/X.h>
#include <X11/keysym.h>

namespace velto::platform::x11 {
namespace {

TEST(KeymapTest, EveryKeyButFnHasASymbolAndComesBack) {
  for (const auto& [name, code] : hotkey::KeyNameMap()) {
    KeySym sym = KeysymForCode(code);
    if (code == hotkey::kKeyFunction) {
      EXPECT_EQ(sym, static_cast<KeySym>(NoSymbol)) << name;
      continue;
    }
    ASSERT_NE(sym, static_cast<KeySym>(NoSymbol)) << name;
    EXPECT_EQ(CodeForKeysym(sym), code) << name;
  }
  EXPECT_EQ(CodeForKeysym(XK_A), 0);  // shifted letters name the same key
  EXPECT_EQ(CodeForKeysym(XK_KP_Enter), 36);
  EXPECT_EQ(CodeForKeysym(XK_Meta_L), 58);
  EXPECT_EQ(CodeForKeysym(XK_Super_L), 55);
  EXPECT_EQ(CodeForKeysym(XK_F21), -1);
}

ModifierLayout FakeLayout() {
  ModifierLayout l;  // Shift, Control, Mod1 (Alt), Mod4 (Super); Num Lock on Mod2
  l.keycodes = {{{50, 62}, {37, 105}, {64, 108}, {133, 134}}};
  return l;
}

TEST(KeymapTest, KeyHotkeyGrabsExactModifiersWithLockVariants) {
  auto plan = PlanGrabs(*hotkey::ResolveHotkey("Ctrl+Shift+Space"), FakeLayout(),
                        [](KeySym s) -> unsigned { return s == XK_space ? 65 : 0; });
  ASSERT_TRUE(plan);
  const unsigned cs = ControlMask | ShiftMask;
  std::set<KeyGrab> want = {{65, cs}, {65, cs | LockMask}, {65, cs | Mod2Mask},
                            {65, cs | LockMask | Mod2Mask}};
  EXPECT_EQ(std::set<KeyGrab>(plan->begin(), plan->end()), want);

  auto missing = PlanGrabs(*hotkey::ResolveHotkey("Cmd+F13"), FakeLayout(),
                           [](KeySym) -> unsigned { return 0; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no keycode for key F13 in the current keymap");
  EXPECT_FALSE(PlanGrabs(*hotkey::ResolveHotkey("Fn"), FakeLayout(),
                         [](KeySym) -> unsigned { return 9; }));
}

TEST(KeymapTest, ModifierOnlyHotkeyGrabsEachModifierKeyUnderTheOthers) {
  auto plan = PlanGrabs(*hotkey::ResolveHotkey("Ctrl+Shift"), FakeLayout(),
                        [](KeySym) -> unsigned { return 0; });
  ASSERT_TRUE(plan);
  std::set<KeyGrab> grabs(plan->begin(), plan->end());
  // Two Shift keys held under Control and two Control keys under Shift, each with any of
  // Alt and Super (4) and the lock variants (4).
  EXPECT_EQ(grabs.size(), 4u * 4u * 4u);
  EXPECT_TRUE(grabs.contains({50, ControlMask}));
  EXPECT_TRUE(grabs.contains({62, ControlMask | Mod1Mask | Mod4Mask | LockMask}));
  EXPECT_TRUE(grabs.contains({37, ShiftMask | Mod2Mask}));
  EXPECT_FALSE(grabs.contains({50, 0}));  // Shift alone passes

  auto cmd = PlanGrabs(*hotkey::ResolveHotkey("Cmd"), FakeLayout(),
                       [](KeySym) -> unsigned { return 0; });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->size(), 2u * 8u * 4u);  // both Super keys, any of three others, locks

  ModifierLayout no_super = FakeLayout();
  no_super.keycodes[3].clear();
  auto none = PlanGrabs(*hotkey::ResolveHotkey("Cmd"), no_super,
                        [](KeySym) -> unsigned { return 0; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no keycode for key Command in the current keymap");

  EXPECT_EQ(FakeLayout().Flags(ShiftMask | Mod4Mask | LockMask | Mod2Mask),
            hotkey::kShiftBit | hotkey::kCommandBit);
  EXPECT_EQ(FakeLayout().XMask(hotkey::kAlternateBit | hotkey::kControlBit),
            unsigned{Mod1Mask | ControlMask});
  EXPECT_EQ(FakeLayout().BitOfKeycode(105), hotkey::kControlBit);
  EXPECT_EQ(FakeLayout().BitOfKeycode(65), 0u);
}

}  // namespace
}  // namespace velto::platform::x11
