#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tap.h"
#include "hotkey/tap.h"
#include "support/log_capture.h"

namespace velto::hotkey {
namespace {

using enum KeyEventKind;
constexpr std::uint64_t kCtrl = kControlBit, kShift = kShiftBit, kAlt = kAlternateBit,
                        kCmd = kCommandBit, kCaps = 0x10000;

struct Step {
  KeyEventKind kind;
  int code;
  std::uint64_t flags;
  bool repeat;
  bool swallow;
  const char* queued;  // "" nothing, else the event type's text
};

struct Scenario {
  const char* name;
  const char* main;
  const char* hands_free;
  std::vector<Step> steps;
};

TapConfig ConfigOf(const char* main, const char* hands_free) {
  TapConfig c;
  c.main = *ResolveHotkey(main);
  if (*hands_free != '\0') {
    if (auto hf = ResolveHotkey(hands_free)) c.hands_free = *hf;
  }
  return c;
}

TEST(TapMatcherTest, RecognisesHotkeysInTheKeyStream) {
  const Scenario scenarios[] = {
      {"key hotkey: exact modifiers, caps lock ignored, repeats swallowed",
       "Ctrl+Shift+Space",
       "",
       {{kFlagsChanged, 59, kCtrl, false, false, ""},
        {kKeyDown, 49, kCtrl | kShift | kCaps, false, true, "Press"},
        {kKeyDown, 49, kCtrl | kShift, true, true, ""},
        {kKeyDown, 49, kCtrl | kShift, true, true, ""},
        {kKeyUp, 49, kCtrl | kShift, false, true, "Release"},
        {kKeyDown, 49, kCtrl | kShift | kCmd, false, false, ""},
        {kKeyUp, 49, kCtrl | kShift | kCmd, false, false, ""},
        {kKeyDown, 0, kCtrl | kShift, false, false, ""}}},
      {"key hotkey: releasing a modifier first ends the hold",
       "Ctrl+Shift+Space",
       "",
       {{kKeyDown, 49, kCtrl | kShift, false, true, "Press"},
        {kFlagsChanged, 59, kShift, false, true, "Release"},
        {kKeyUp, 49, kShift, false, false, ""},
        {kKeyDown, 49, kCtrl | kShift, false, true, "Press"},
        {kKeyUp, 49, kShift | kAlt, false, true, "Release"}}},
      {"modifier-only Cmd: other modifiers may be held",
       "Cmd",
       "",
       {{kFlagsChanged, 56, kShift, false, false, ""},
        {kFlagsChanged, 55, kShift | kCmd, false, true, "Press"},
        {kFlagsChanged, 56, kCmd, false, false, ""},
        {kFlagsChanged, 55, 0, false, true, "Release"}}},
      {"modifier-only Ctrl+Shift: either release ends it",
       "Ctrl+Shift",
       "",
       {{kFlagsChanged, 59, kCtrl, false, false, ""},
        {kFlagsChanged, 56, kCtrl | kShift, false, true, "Press"},
        {kFlagsChanged, 59, kShift, false, true, "Release"},
        {kFlagsChanged, 56, 0, false, false, ""}}},
      {"RightOption fires for either Option key",
       "RightOption",
       "",
       {{kFlagsChanged, 58, kAlt, false, true, "Press"},
        {kFlagsChanged, 58, 0, false, true, "Release"}}},
      {"hands-free key hotkey toggles on key down only",
       "Ctrl+Shift+Space",
       "Ctrl+Shift+Enter",
       {{kKeyDown, 36, kCtrl | kShift, false, true, "HandsFreeToggle"},
        {kKeyDown, 36, kCtrl | kShift, true, true, ""},
        {kKeyUp, 36, kCtrl | kShift, false, true, ""},
        {kKeyDown, 36, kCtrl, false, false, ""}}},
      {"modifier-only hands-free beside a key main hotkey",
       "Ctrl+Shift+Space",
       "RightCommand",
       {{kFlagsChanged, 55, kCmd, false, true, "HandsFreeToggle"},
        {kFlagsChanged, 55, 0, false, true, ""}}},
      {"same hotkey twice: the main one wins",
       "Ctrl+Space",
       "Ctrl+Space",
       {{kKeyDown, 49, kCtrl, false, true, "Press"},
        {kKeyUp, 49, kCtrl, false, true, "Release"}}},
      {"unknown hands-free key disables it",
       "Ctrl+Space",
       "Ctrl+nokey",
       {{kKeyDown, 49, kCtrl, false, true, "Press"}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    TapMatcher m;
    m.Configure(ConfigOf(sc.main, sc.hands_free));
    int i = 0;
    for (const auto& s : sc.steps) {
      auto out = m.Handle({s.kind, s.code, s.flags, s.repeat});
      EXPECT_EQ(out.swallow, s.swallow) << "step " << i;
      std::string got = out.event ? std::string(HotkeyEventTypeText(*out.event)) : "";
      EXPECT_EQ(got, s.queued) << "step " << i;
      ++i;
    }
  }
}

TEST(HotkeyTapTest, StartResolvesAndQueues) {
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  tap.OnHotkeyEvent(HotkeyEventType::kPress, BindingType::kMain);  // left from before
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Shift+Space", "Ctrl+Shift+Enter"));
  EXPECT_EQ(tap.GetEventChannel().Size(), 0u);
  EXPECT_EQ(backend.config_.main.key_code, 49);
  EXPECT_EQ(backend.config_.hands_free.key_code, 36);

  backend.Play(kKeyDown, 49, kCtrl | kShift);
  backend.Play(kKeyDown, 36, kCtrl | kShift);
  auto a = tap.GetEventChannel().TryPop();
  auto b = tap.GetEventChannel().TryPop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, HotkeyEventType::kPress);
  EXPECT_EQ(a->binding, BindingType::kMain);
  EXPECT_EQ(b->type, HotkeyEventType::kHandsFreeToggle);
  EXPECT_EQ(b->binding, BindingType::kHandsFree);

  // Reconfiguring keeps one tap and applies the new hotkey at once.
  ASSERT_TRUE(tap.StartTapWithChannel("Alt+F5", ""));
  EXPECT_EQ(backend.config_.hands_free.key_code, -1);
  backend.Play(kKeyDown, 96, kAlt);
  EXPECT_EQ(tap.GetEventChannel().TryPop()->type, HotkeyEventType::kPress);

  backend.Play(kKeyUp, 96, kAlt);
  tap.StopTap();
  EXPECT_FALSE(backend.installed);
  EXPECT_EQ(tap.GetEventChannel().Size(), 0u);
}

TEST(HotkeyTapTest, Failures) {
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  auto st = tap.StartTapWithChannel("Ctrl+space", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown key: space");
  EXPECT_EQ(backend.starts, 0);

  backend.refuse = "already grabbed by another application";
  st = tap.StartTapWithChannel("Ctrl+Space", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to create event tap (check permissions): already grabbed by another application");
}

TEST(HotkeyTapTest, FullQueueDropsWithOneWarning) {
  testing::LogCapture log;
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Space", "Ctrl+Enter"));
  for (int i = 0; i < 101; ++i) backend.Play(kKeyDown, 36, kCtrl);
  EXPECT_EQ(tap.GetEventChannel().Size(), 100u);
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"hotkey event channel full, dropping event\" type=HandsFreeToggle"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("dropping event", text.find("dropping event") + 1), std::string::npos);
  ASSERT_TRUE(tap.GetEventChannel().TryPop());
  backend.Play(kKeyDown, 36, kCtrl);
  EXPECT_EQ(tap.GetEventChannel().Size(), 100u);
}

TEST(HotkeyTapTest, EventTypeText) {
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kPress), "Press");
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kRelease), "Release");
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kHandsFreeToggle), "HandsFreeToggle");
  EXPECT_EQ(HotkeyEventTypeText(static_cast<HotkeyEventType>(7)), "Unknown");
}

}  // namespace
}  // namespace velto::hotkey
