/*
 * Checks HotkeyTap and its TapMatcher. A scenario table feeds key events to a matcher set up from
 * resolved hotkeys and compares, step by step, whether each event is swallowed and which hotkey
 * event it queues. The HotkeyTap tests play events through a FakeKeyTap backend, then read the
 * tap's event channel, its GrabReport and the error texts of starts whose hotkeys cannot be
 * resolved or grabbed. Each hotkey is grabbed on its own, so a start succeeds while at least one
 * is in force and reports the rest through NotInForce and Grabs.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_tap.h"
#include "hotkey/tap.h"
#include "support/log_capture.h"

namespace velto::hotkey {
namespace {

using enum KeyEventKind;
// Modifier masks used by the scenario steps; kCaps is a bit outside the four hotkey modifiers,
// used to show that caps lock does not change a match.
constexpr std::uint64_t kCtrl = kControlBit, kShift = kShiftBit, kAlt = kAlternateBit,
                        kCmd = kCommandBit, kCaps = 0x10000;

// One key event to play, and what the matcher must answer for it: whether it is swallowed and
// which event text it queues.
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

// Dereferences the main result without checking, so every scenario must name a main hotkey that
// resolves; an empty or unresolvable hands-free text leaves hands_free at its default.
TapConfig ConfigOf(const char* main, const char* hands_free) {
  TapConfig c;
  c.main = *ResolveHotkey(main);
  if (*hands_free != '\0') {
    if (auto hf = ResolveHotkey(hands_free)) c.hands_free = *hf;
  }
  return c;
}

TEST(TapMatcherTest, RecognisesHotkeysInTheKeyStream) {
  // Swallowing follows the hotkey being matched, not only queued events: repeats and the
  // hands-free key-up are swallowed with nothing queued. The same key with an extra Cmd, or the
  // hands-free key without Shift, passes through because modifiers must match exactly. Releasing
  // Ctrl during a key hold queues Release, and the later key-up passes through.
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
  // A fresh matcher for each scenario, so no held state leaks from one scenario into the next; i
  // numbers the steps in failure messages.
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    TapMatcher m;
    m.Configure(ConfigOf(sc.main, sc.hands_free));
    int i = 0;
    for (const auto& s : sc.steps) {
      auto out = m.Handle({s.kind, s.code, s.flags, s.repeat});
      EXPECT_EQ(out.swallow, s.swallow) << "step " << i;
      // Compared as text, with an empty string meaning no event was queued.
      std::string got = out.event ? std::string(HotkeyEventTypeText(*out.event)) : "";
      EXPECT_EQ(got, s.queued) << "step " << i;
      ++i;
    }
  }
}

TEST(HotkeyTapTest, StartResolvesAndQueues) {
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  // An event queued before the start is cleared by it, as the zero size below checks.
  tap.OnHotkeyEvent(HotkeyEventType::kPress, BindingType::kMain);  // left from before
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Shift+Space", "Ctrl+Shift+Enter"));
  EXPECT_EQ(tap.GetEventChannel().Size(), 0u);
  EXPECT_EQ(backend.config_.main.key_code, 49);
  EXPECT_EQ(backend.config_.hands_free.key_code, 36);

  // The main press queues a Press bound to the main hotkey and the hands-free press a
  // HandsFreeToggle bound to hands-free, in the order played.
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
  // An empty hands-free text leaves its key code at -1.
  EXPECT_EQ(backend.config_.hands_free.key_code, -1);
  backend.Play(kKeyDown, 96, kAlt);
  EXPECT_EQ(tap.GetEventChannel().TryPop()->type, HotkeyEventType::kPress);

  // The key-up queues a Release, and StopTap then empties the channel.
  backend.Play(kKeyUp, 96, kAlt);
  tap.StopTap();
  EXPECT_FALSE(backend.installed);
  EXPECT_EQ(tap.GetEventChannel().Size(), 0u);
}

TEST(HotkeyTapTest, Failures) {
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  // The resolve failure happens before the backend is started, so starts stays 0.
  auto st = tap.StartTapWithChannel("Ctrl+space", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ctrl+space: unknown key: space");
  EXPECT_EQ(backend.starts, 0);

  // A backend refusal is wrapped with a permissions hint and recorded as kFailed for the main
  // grab.
  backend.refuse = "cannot open display :9";
  st = tap.StartTapWithChannel("Ctrl+Space", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create event tap (check permissions): cannot open display :9");
  EXPECT_EQ(tap.Grabs().main.problem, GrabProblem::kFailed);
}

// Each hotkey is taken on its own: what can be registered is, and each one that cannot says why.
TEST(HotkeyTapTest, EachHotkeyOnItsOwn) {
  struct Case {
    const char* name;
    const char* main;
    const char* hands_free;
    std::map<int, GrabProblem> taken;  // key codes another program holds
    bool started;
    GrabProblem main_problem, hands_free_problem;
    std::string error;  // of a start where nothing is in force, or NotInForce of one that started
  };
  // Only the last case fails to start, since neither hotkey is in force there; its error joins
  // both reasons with a semicolon, main first.
  const Case cases[] = {
      {"both free", "Ctrl+Shift+Space", "Ctrl+Shift+Enter", {}, true, GrabProblem::kNone, GrabProblem::kNone, ""},
      {"hands-free taken", "Ctrl+Shift+Space", "Ctrl+Shift+Enter", {{36, GrabProblem::kTaken}}, true,
       GrabProblem::kNone, GrabProblem::kTaken, "Ctrl+Shift+Enter: already grabbed by another application"},
      {"main taken", "Ctrl+Shift+Space", "Ctrl+Shift+Enter", {{49, GrabProblem::kTaken}}, true,
       GrabProblem::kTaken, GrabProblem::kNone, "Ctrl+Shift+Space: already grabbed by another application"},
      {"main unknown", "Ctrl+Foo", "Ctrl+Shift+Enter", {}, true, GrabProblem::kUnknownKey, GrabProblem::kNone,
       "Ctrl+Foo: unknown key: Foo"},
      {"hands-free unknown", "Ctrl+Shift+Space", "Ctrl+Bar", {}, true, GrabProblem::kNone,
       GrabProblem::kUnknownKey, "Ctrl+Bar: unknown key: Bar"},
      {"both taken", "Ctrl+Shift+Space", "Ctrl+Shift+Enter", {{49, GrabProblem::kTaken}, {36, GrabProblem::kNotInKeymap}},
       false, GrabProblem::kTaken, GrabProblem::kNotInKeymap,
       "Ctrl+Shift+Space: already grabbed by another application; Ctrl+Shift+Enter: no keycode for the key in "
       "the current keymap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyTap backend;
    // taken is set before the tap exists, so the first grab already meets the refusal.
    backend.taken = c.taken;
    HotkeyTap tap(backend);
    auto started = tap.StartTapWithChannel(c.main, c.hands_free);
    ASSERT_EQ(started.has_value(), c.started);
    GrabReport now = tap.Grabs();
    EXPECT_EQ(now.main.hotkey, c.main);
    EXPECT_EQ(now.hands_free.hotkey, c.hands_free);
    EXPECT_EQ(now.main.problem, c.main_problem);
    EXPECT_EQ(now.hands_free.problem, c.hands_free_problem);
    // active holds exactly when the problem is kNone.
    EXPECT_EQ(now.main.active, c.main_problem == GrabProblem::kNone);
    EXPECT_EQ(now.hands_free.active, c.hands_free_problem == GrabProblem::kNone);
    EXPECT_EQ(started ? NotInForce(*started) : started.error().message(), c.error);
    EXPECT_EQ(backend.installed, c.started) << "nothing in force: the hook is removed";
    if (started) {
      // A successful start returns the same report that Grabs gives afterwards.
      EXPECT_EQ(*started, now);
    }
  }
}

TEST(HotkeyTapTest, LostHotkeysAreReportedAndTakenAgain) {
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Shift+Space", "Ctrl+Shift+Enter"));
  backend.Play(kKeyDown, 49, kCtrl | kShift);
  // The keyboard mapping changes under the hook: the hands-free key is no longer held.
  backend.LoseHandsFree(GrabProblem::kNotInKeymap);
  EXPECT_TRUE(tap.Grabs().main.active);
  EXPECT_EQ(tap.Grabs().hands_free.problem, GrabProblem::kNotInKeymap);
  EXPECT_EQ(GrabProblemText(tap.Grabs().hands_free),
            "Ctrl+Shift+Enter cannot be typed with the current keyboard layout");
  // Taken again once it can be: the held main key and the queue are left as they were.
  GrabReport again = tap.Regrab();
  EXPECT_TRUE(again.main.active && again.hands_free.active);
  // The Press played before the loss is still queued.
  EXPECT_EQ(tap.GetEventChannel().Size(), 1u);
  backend.Play(kKeyUp, 49, kCtrl | kShift);
  EXPECT_EQ(tap.GetEventChannel().TryPop()->type, HotkeyEventType::kPress);
  EXPECT_EQ(tap.GetEventChannel().TryPop()->type, HotkeyEventType::kRelease);

  // Stopped: nothing is in force, and nothing is a problem but what the texts themselves lack.
  tap.StopTap();
  // After StopTap the report keeps only the hotkey texts, with no grab active and no problem.
  EXPECT_EQ(tap.Grabs(), (GrabReport{{"Ctrl+Shift+Space"}, {"Ctrl+Shift+Enter"}}));
  EXPECT_EQ(tap.Regrab(), tap.Grabs()) << "nothing is taken while stopped";
  // An unknown hands-free key still lets the main start, and its kUnknownKey survives StopTap
  // because it comes from the text.
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Shift+Space", "Ctrl+Nope"));
  tap.StopTap();
  EXPECT_EQ(tap.Grabs().hands_free.problem, GrabProblem::kUnknownKey);
}

TEST(HotkeyTapTest, ProblemTexts) {
  struct Case {
    HotkeyGrab grab;
    std::string text;
  };
  // Cmd in a hotkey is shown as Super; the detail string appears only for kFailed, and kNone gives
  // an empty text whether the grab is active or not.
  const Case cases[] = {
      {{"Ctrl+Shift+Enter", false, GrabProblem::kTaken, "x"}, "Ctrl+Shift+Enter is used by another program"},
      {{"Cmd+L", false, GrabProblem::kTaken, "x"}, "Super+L is used by another program"},
      {{"Ctrl+Shift+K", false, GrabProblem::kNotInKeymap, "x"},
       "Ctrl+Shift+K cannot be typed with the current keyboard layout"},
      {{"Ctrl+Foo", false, GrabProblem::kUnknownKey, "x"}, "Ctrl+Foo names a key Velto does not know"},
      {{"Alt+F1", false, GrabProblem::kFailed, "the display refused the key grab (X error 2)"},
       "Alt+F1 could not be registered (the display refused the key grab (X error 2))"},
      {{"Ctrl+Shift+Space", true, GrabProblem::kNone, ""}, ""},
      {{"Ctrl+Shift+Space", false, GrabProblem::kNone, ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GrabProblemText(c.grab), c.text) << c.grab.hotkey;
}

TEST(HotkeyTapTest, FullQueueDropsWithOneWarning) {
  testing::LogCapture log;
  FakeKeyTap backend;
  HotkeyTap tap(backend);
  ASSERT_TRUE(tap.StartTapWithChannel("Ctrl+Space", "Ctrl+Enter"));
  // The channel holds 100 events, so the 101st toggle is dropped and a warning naming its type is
  // logged.
  for (int i = 0; i < 101; ++i) backend.Play(kKeyDown, 36, kCtrl);
  EXPECT_EQ(tap.GetEventChannel().Size(), 100u);
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"hotkey event channel full, dropping event\" type=HandsFreeToggle"),
            std::string::npos)
      << text;
  // Searching again after the first match finds no second "dropping event", so the warning is
  // logged once.
  EXPECT_EQ(text.find("dropping event", text.find("dropping event") + 1), std::string::npos);
  ASSERT_TRUE(tap.GetEventChannel().TryPop());
  // After one pop there is room again, so the next toggle is queued and the size is back at 100.
  backend.Play(kKeyDown, 36, kCtrl);
  EXPECT_EQ(tap.GetEventChannel().Size(), 100u);
}

TEST(HotkeyTapTest, EventTypeText) {
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kPress), "Press");
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kRelease), "Release");
  EXPECT_EQ(HotkeyEventTypeText(HotkeyEventType::kHandsFreeToggle), "HandsFreeToggle");
  // A value outside the three named event types maps to Unknown.
  EXPECT_EQ(HotkeyEventTypeText(static_cast<HotkeyEventType>(7)), "Unknown");
}

}  // namespace
}  // namespace velto::hotkey
