/*
 * Tests TextInjector with scripted platform edges: a paste keystroke that records the keys asked
 * for and can fail, throw or block; a clipboard that records clipboard and primary selection texts
 * and can fail or throw; a typer that collects text; and an input watch that reports whether a
 * user press falls in a time range. Each test wires these into an injector, sets their flags,
 * calls Insert, InsertWithClipboard, InsertWithFallback or SpacedText, and checks the result, its
 * error message, the log, and what the scripted edges recorded. The last two tests check the pure
 * functions that choose paste keys from a window's class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "textinject/injector.h"

namespace velto::textinject {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fault-injecting stand-ins for the platform edges; the real paste is tested under Xvfb.
class ScriptedPaste : public PasteKeystroke {
 public:
  // The test sets `target` to choose which keys the injector should send for the window in front.
  PasteKeys TargetKeys() override { return target; }
  std::uint64_t TargetWindow() override { return window; }
  // Changing it between pastes (7, then 8) makes the injector see another window in front.
  std::atomic<std::uint64_t> window{7};
  // Checks run in order hang, fault, fail, so a released call still throws or fails by the flags
  // it finds then. Done's destructor sets `returned` on every exit, exceptions included, so a test
  // can wait until a call it gave up on has ended.
  Status SendPaste(PasteKeys keys) override {
    sent.push_back(keys);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{returned};
    // Counted before blocking, so a test sees the call even while it hangs.
    ++calls;
    if (hang) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hang; });
    }
    if (fault) throw std::runtime_error("boom");
    if (fail) return Fail("XTest keystroke refused");
    return Ok();
  }
  // hang is cleared under `mu` before notifying, so the waiting SendPaste cannot check the flag
  // and miss the wake-up.
  void Unhang() {
    {
      std::lock_guard lock(mu);
      hang = false;
    }
    cv.notify_all();
  }
  PasteKeys target = PasteKeys::kCtrlV;
  std::vector<PasteKeys> sent;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  bool fail = false;
  bool fault = false;
  bool hang = false;
  std::mutex mu;
  std::condition_variable cv;
};

class ScriptedClipboard : public Clipboard {
 public:
  // `fault` is checked before `fail`; only a successful call records its text.
  Status SetText(std::string_view text) override {
    if (fault) throw std::runtime_error("clipboard owner crashed");
    if (fail) return Fail("no clipboard owner");
    texts.emplace_back(text);
    return Ok();
  }
  // Controlled by its own flag and never throws, so the primary selection can fail while the
  // clipboard works.
  Status SetPrimaryText(std::string_view text) override {
    if (fail_primary) return Fail("no selection owner");
    primary.emplace_back(text);
    return Ok();
  }
  std::vector<std::string> texts;
  std::vector<std::string> primary;
  bool fail_primary = false;
  bool fail = false;
  bool fault = false;
};

class ScriptedTyper : public KeyTyper {
 public:
  Status TypeText(std::string_view text) override {
    typed += text;
    return Ok();
  }
  std::string typed;
};

// The user's presses at given times; `known` false: the desktop cannot tell.
class ScriptedWatch : public InputWatch {
 public:
  // The range is (from, to]: a press exactly at `from` does not count, one exactly at `to` does.
  // With from = 0 and to = 1000 ms, presses at 0 and 1001 ms give false, one at 500 ms true.
  std::optional<bool> PressedBetween(TimePoint from, TimePoint to) override {
    if (!known) return std::nullopt;
    return std::ranges::any_of(presses, [&](TimePoint t) { return t > from && t <= to; });
  }
  bool known = true;
  std::vector<TimePoint> presses;
};

// A dictation goes on from the last one (a space before it) only when everything says the caret
// is still where that paste left it; anything unknown means no space. Velto's own hotkey presses
// in between (a dictation that pasted nothing) do not count.
TEST(InjectorTest, ASpaceGoesBeforeADictationThatContinuesTheLastPaste) {
  // kBetween: a user press halfway to the hotkey; kAtTheHotkey: 100 ms before it; kOwn: two
  // presses of Velto's hotkey; kOwnThenKey: those and then a user press.
  enum class Press { kNone, kBetween, kAtTheHotkey, kOwn, kOwnThenKey };
  struct Case {
    const char* label;
    std::string previous;  // pasted first; "" nothing pasted before
    std::string text;
    std::string want;
    bool other_window = false;
    Press press = Press::kNone;
    bool watch_known = true;
    bool with_watch = true;
    bool previous_fails = false;
    // A hotkey 3000 ms after the paste still gets a space, 61000 ms does not, so the limit lies
    // between them.
    std::chrono::milliseconds after = 1000ms;  // from the last paste to the key press
  };
  // Text that brings its own space or closing punctuation is left as it is; a line break or
  // Chinese text before it means no space, and an accented letter counts as a letter.
  const Case cases[] = {
      {"two dictations in a row", "One small dog.", "What joy.", " What joy."},
      {"the first dictation", "", "What joy.", "What joy."},
      {"another window", "One.", "Two.", "Two.", true},
      {"a key or click between", "One.", "Two.", "Two.", false, Press::kBetween},
      {"the dictation's own key at its press", "One.", "Two.", " Two.", false, Press::kAtTheHotkey},
      {"an empty dictation's hotkey between", "One.", "Two.", " Two.", false, Press::kOwn, true, true, false, 3000ms},
      {"an empty dictation's hotkey, then a key", "One.", "Two.", "Two.", false, Press::kOwnThenKey, true, true, false, 3000ms},
      {"an empty dictation's hotkey, unwatched", "One.", "Two.", "Two.", false, Press::kOwn, false, true, false, 3000ms},
      {"presses that cannot be watched", "One.", "Two.", "Two.", false, Press::kNone, false},
      {"no watch at all", "One.", "Two.", "Two.", false, Press::kNone, true, false},
      {"the last paste failed", "One.", "Two.", "Two.", false, Press::kNone, true, true, true},
      {"long after the last paste", "One.", "Two.", "Two.", false, Press::kNone, true, true, false, 61000ms},
      {"closing punctuation first", "One", ", and two.", ", and two."},
      {"after a line break", "One.\n", "Two.", "Two."},
      {"text that starts with a space", "One.", " Two.", " Two."},
      {"Chinese after Chinese", "\u4F60\u597D\u3002", "\u518D\u89C1\u3002", "\u518D\u89C1\u3002"},
      {"Latin after Chinese", "\u4F60\u597D\u3002", "OK.", "OK."},
      {"after an accented letter", "Caf\u00E9", "\u00C9t\u00E9.", " \u00C9t\u00E9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPaste paste;
    ScriptedWatch watch;
    watch.known = c.watch_known;
    // No clipboard or typer, since only the keystroke path runs; 1 s bounds each paste.
    TextInjector inj(&paste, nullptr, nullptr, {.paste_time_limit = 1s});
    // Without a watch the injector cannot know whether the caret moved, so such cases expect no
    // space.
    if (c.with_watch) inj.SetInputWatch(&watch);
    if (!c.previous.empty()) {
      // The flag is reset right after, so only the earlier paste fails, never the Insert checked
      // later.
      paste.fail = c.previous_fails;
      EXPECT_EQ(inj.Insert(c.previous).has_value(), !c.previous_fails);
      paste.fail = false;
    }
    // All presses are placed relative to this moment; `pressed` lies in the future, which needs no
    // sleep because the injector only compares the times it is given.
    const Clock::time_point pasted = Clock::now();
    const Clock::time_point pressed = pasted + c.after;
    // With the default 1000 ms this is at 500 ms, inside the paste-to-hotkey range, so the caret
    // may have moved.
    if (c.press == Press::kBetween) watch.presses.push_back(pasted + c.after / 2);
    // 900 ms after the paste, inside that range, and still expected to give a space.
    if (c.press == Press::kAtTheHotkey) watch.presses.push_back(pressed - 100ms);
    if (c.press == Press::kOwn || c.press == Press::kOwnThenKey) {
      // Two presses of the hands-free key, each seen by the watch a moment after the hotkeys saw it.
      for (auto own : {pasted + 800ms, pasted + 1500ms}) {
        inj.NoteOwnPress(own);
        watch.presses.push_back(own + 40ms);
      }
    }
    // A user press after the own presses breaks the continuity again.
    if (c.press == Press::kOwnThenKey) watch.presses.push_back(pasted + 2000ms);
    // The paste keystroke's own key, seen a moment after the paste.
    watch.presses.push_back(pasted + 50ms);
    if (c.other_window) paste.window = 8;
    // The hotkey time is passed explicitly, which makes the result independent of how long the
    // test takes.
    EXPECT_EQ(inj.SpacedText(c.text, pressed), c.want);
  }
}

TEST(InjectorTest, InsertPastesAfterTheDelay) {
  ScriptedPaste paste;
  // No pause unless one is configured: the keystroke's back end waits for the user's keys.
  TextInjector inj(&paste, nullptr, nullptr, {.paste_delay = 100ms});
  auto t0 = Clock::now();
  // The empty text returns before any pause or keystroke, so the 100 ms measured below comes from
  // the second Insert alone.
  ASSERT_TRUE(inj.Insert(""));  // nothing, no pause
  EXPECT_EQ(paste.calls, 0);
  ASSERT_TRUE(inj.Insert("hello"));
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_EQ(paste.calls, 1);
  EXPECT_EQ(InjectorOptions{}.paste_delay, 0ms);

  // Disabled injection fails before the keystroke, so calls stays at 1.
  inj.SetEnabled(false);
  auto st = inj.Insert("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "text injection is disabled");
  EXPECT_EQ(paste.calls, 1);
}

TEST(InjectorTest, FailedKeystrokesAreFailures) {
  testing::LogCapture log;
  ScriptedPaste paste;
  // 200 ms lets the hang case below give up quickly.
  TextInjector inj(&paste, nullptr, nullptr, {.paste_delay = 0ms, .paste_time_limit = 200ms});
  paste.fail = true;
  auto st = inj.Insert("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "paste keystroke failed: XTest keystroke refused");

  paste.fail = false;
  // An exception from the keystroke becomes an error and a log entry, but injection stays enabled,
  // unlike a clipboard fault in the next test.
  paste.fault = true;
  st = inj.Insert("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "paste keystroke failed: fault while sending the keystroke");
  EXPECT_NE(log.Text().find("msg=\"panic in simulatePaste\" panic=boom"), std::string::npos);
  EXPECT_TRUE(inj.IsEnabled());

  paste.fault = false;
  paste.hang = true;
  // Reset because the previous call already set it.
  paste.returned = false;
  st = inj.Insert("x");
  ASSERT_FALSE(st);
  // Insert gives up after 200 ms while SendPaste is still blocked in another thread.
  EXPECT_EQ(st.error().message(), "paste keystroke failed: no answer within 200 ms");
  paste.Unhang();
  // The abandoned keystroke still finishes; wait for it before the stand-in goes away.
  for (auto end = Clock::now() + 20s; !paste.returned && Clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }

  // With no paste keystroke at all, Insert fails.
  TextInjector none(nullptr);
  EXPECT_FALSE(none.Insert("x"));
}

TEST(InjectorTest, ClipboardVariantAndFallback) {
  testing::LogCapture log;
  ScriptedPaste paste;
  ScriptedTyper typer;
  TextInjector inj(&paste, nullptr, &typer, {.paste_delay = 0ms});
  // The clipboard was not passed to the constructor, so this path fails until SetClipboard is
  // called.
  auto st = inj.InsertWithClipboard("hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clipboard not initialized - call SetClipboard first");

  ScriptedClipboard clip;
  inj.SetClipboard(&clip);
  // The text, quotes included, reaches the clipboard unchanged, followed by one paste keystroke.
  ASSERT_TRUE(inj.InsertWithClipboard("hi \"there\""));
  EXPECT_EQ(clip.texts, std::vector<std::string>{"hi \"there\""});
  EXPECT_EQ(paste.calls, 1);

  clip.fail = true;
  // The clipboard fails, the typer gets the text, and the call still succeeds.
  ASSERT_TRUE(inj.InsertWithFallback("typed"));
  EXPECT_EQ(typer.typed, "typed");
  EXPECT_NE(log.Text().find("clipboard paste failed, falling back to typing"), std::string::npos);

  // A fault while pasting through the clipboard switches injection off.
  clip.fail = false;
  clip.fault = true;
  st = inj.InsertWithClipboard("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "panic during text injection: clipboard owner crashed");
  // Injection stays off for every path until SetEnabled(true).
  EXPECT_FALSE(inj.IsEnabled());
  EXPECT_EQ(inj.Insert("x").error().message(), "text injection is disabled");
  inj.SetEnabled(true);
  EXPECT_TRUE(inj.Insert("x"));
}

// The keys follow the window in front; those that paste the primary selection find the text
// there first, and without it nothing is sent (it would paste an older selection).
TEST(InjectorTest, PasteKeysFollowTheTarget) {
  testing::LogCapture log;
  ScriptedPaste paste;
  ScriptedClipboard clip;
  TextInjector inj(&paste, &clip, nullptr, {.paste_delay = 0ms});
  paste.target = PasteKeys::kCtrlShiftV;
  ASSERT_TRUE(inj.Insert("in a terminal"));
  // Ctrl+Shift+V pastes the clipboard, so the primary selection is left alone.
  EXPECT_TRUE(clip.primary.empty());
  paste.target = PasteKeys::kShiftInsert;
  ASSERT_TRUE(inj.Insert("in xterm"));
  EXPECT_EQ(clip.primary, std::vector<std::string>{"in xterm"});
  EXPECT_EQ(paste.sent, (std::vector<PasteKeys>{PasteKeys::kCtrlShiftV, PasteKeys::kShiftInsert}));
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"paste keystroke sent\" keys=Ctrl+Shift+V"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"paste keystroke sent\" keys=Shift+Insert"), std::string::npos) << text;

  // The primary selection is set before the keys, so when it fails no keys are sent and `sent`
  // stays at 2.
  clip.fail_primary = true;
  auto st = inj.Insert("again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "paste keystroke failed: cannot set the primary selection for Shift+Insert: no selection owner");
  EXPECT_EQ(paste.sent.size(), 2u);
}

TEST(InjectorTest, PasteKeysByWindowClass) {
  struct Case {
    const char* instance;
    const char* wm_class;
    bool terminal_entry;
    PasteKeys keys;
  };
  const Case cases[] = {
      {"xterm", "XTerm", false, PasteKeys::kShiftInsert},
      {"urxvt", "URxvt", false, PasteKeys::kShiftInsert},
      {"emacs", "Emacs", false, PasteKeys::kShiftInsert},
      {"gnome-terminal-server", "Gnome-terminal", false, PasteKeys::kCtrlShiftV},
      {"kitty", "kitty", false, PasteKeys::kCtrlShiftV},
      {"st", "St", false, PasteKeys::kCtrlShiftV},
      {"myterm", "MyTerm", true, PasteKeys::kCtrlShiftV},  // by its desktop entry
      {"Navigator", "firefox", false, PasteKeys::kCtrlV},
      {"gedit", "Gedit", false, PasteKeys::kCtrlV},
      {"", "", false, PasteKeys::kCtrlV},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasteKeysForWindow(c.instance, c.wm_class, c.terminal_entry), c.keys) << c.wm_class;
  }
  EXPECT_EQ(PasteKeysName(PasteKeys::kShiftInsert), "Shift+Insert");
}

TEST(InjectorTest, TerminalClasses) {
  for (const char* t : {"xterm", "XTerm", "gnome-terminal-server", "Gnome-terminal", "kitty",
                        "Alacritty", "konsole", "org.wezfurlong.wezterm", "URxvt"}) {
    EXPECT_TRUE(IsTerminalClass(t)) << t;
  }
  // "terminal-notes" and "xterminal" contain terminal names, so whole names are compared, not
  // substrings.
  for (const char* t : {"firefox", "gedit", "", "terminal-notes", "Code", "xterminal"}) {
    EXPECT_FALSE(IsTerminalClass(t)) << t;
  }
}

}  // namespace
}  // namespace velto::textinject
