// The hotkey tap, the service and the recorder against a real X server (Xvfb + openbox), with
// keys pressed by xdotool.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hotkey/service.h"
#include "platform/x11/key_listener.h"
#include "platform/x11/key_tap.h"
#include "support/foreign_grab.h"
#include "support/x11_env.h"
#include "test_window.h"

// Xlib names its status type with a macro.
#undef Status

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::x11env::ForeignGrab;
using testing::x11env::Run;
using testing::x11env::WaitUntil;
using testing::x11env::X11Env;

// After the insert, args[1] is the xdotool command (keydown, keyup, key), which the failure
// message names. The assertion only leaves this helper, so callers carry on after a failed run.
void Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = Run(args);
  ASSERT_EQ(r.exit_code, 0) << args[1];
}

// Keeps only the payloads of "hotkey:recording:event" and drops every other event name. The mutex
// lets Emit and Events run on different threads. Events hands back a copy, so callers can inspect
// it without holding the lock.
class CollectingEmitter : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu);
    if (name == "hotkey:recording:event") events.push_back(payload);
  }
  std::vector<Json> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Json> events;
};

// Members are built in declaration order and destroyed in reverse. env_ therefore exists before
// the X back ends, and service_ goes away before the tap_, backend_ and listener_ it was built
// from. SetUp only checks env_ and opens the focused window that keys the hotkeys let through
// should reach.
class X11HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    window_ = std::make_unique<TestWindow>("veltokeys", "VeltoKeys");
    ASSERT_TRUE(window_->ok());
    ASSERT_TRUE(window_->Activate());
  }

  // Polls until the test window has seen a press of sym. It gives back WaitUntil's result, so a
  // key that never arrives shows up as false.
  bool WindowGets(KeySym sym) {
    return WaitUntil([&] { return window_->SawPress(sym); });
  }

  X11Env env_;
  std::unique_ptr<TestWindow> window_;
  platform::x11::X11KeyTap backend_;
  hotkey::HotkeyTap tap_{backend_};
  platform::x11::X11KeyListener listener_;
  // The service calls this factory with its emitter whenever it needs a recorder. Each recorder
  // listens through the shared listener_ and reports to that emitter.
  hotkey::HotkeyService service_{
      tap_, [this](EventSink* emitter) -> std::unique_ptr<hotkey::KeyRecorder> {
        auto r = std::make_unique<hotkey::ListeningKeyRecorder>(listener_);
        r->SetEmitter(emitter);
        return r;
      }};
  // The service's callbacks increment these while the test thread reads them inside WaitUntil, so
  // they are atomic.
  std::atomic<int> presses_{0}, releases_{0};
};

TEST_F(X11HotkeyTest, HoldReportsPressAndReleaseOnceAndSwallowsTheCombination) {
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses_; },
                                        [&] { ++releases_; }));
  // Presses and holds all three keys, so the hold starts and presses_ becomes 1.
  Xdo({"keydown", "ctrl+shift+space"});
  ASSERT_TRUE(WaitUntil([&] { return presses_ == 1; }));
  Xdo({"keydown", "space"});  // the held key pressed again: auto-repeats
  Xdo({"keydown", "space"});
  Xdo({"keyup", "space"});
  // Space going up ends the hold once, even though it was pressed three times.
  ASSERT_TRUE(WaitUntil([&] { return releases_ == 1; }));
  Xdo({"keyup", "ctrl+shift"});
  Xdo({"key", "a"});  // a sentinel that is not a hotkey
  // Events arrive in order, so once the window sees the sentinel, every earlier key has been
  // handled and the counts below are final.
  ASSERT_TRUE(WindowGets(XK_a));
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(releases_, 1);
  // The grabbed combination must never have reached the focused window.
  EXPECT_FALSE(window_->SawPress(XK_space)) << "the focused window received the hotkey";

  // With one modifier more the combination is not the hotkey and reaches the window.
  Xdo({"key", "ctrl+shift+alt+space"});
  ASSERT_TRUE(WindowGets(XK_space));
  // Keeps the modifier state of the last space press the window saw. Both Control and Shift must
  // be set, so the window received the whole combination.
  bool with_all = false;
  for (const auto& k : window_->keys()) {
    if (k.press && k.sym == XK_space) with_all = (k.state & (ControlMask | ShiftMask)) == (ControlMask | ShiftMask);
  }
  EXPECT_TRUE(with_all);
  EXPECT_EQ(presses_, 1);

  // Caps Lock on makes no difference.
  Xdo({"key", "Caps_Lock"});
  // Caps Lock is now on and adds LockMask, yet the hotkey still fires: presses_ goes from 1 to 2.
  // The second Caps_Lock below turns the lock off again.
  Xdo({"keydown", "ctrl+shift+space"});
  ASSERT_TRUE(WaitUntil([&] { return presses_ == 2; }));
  Xdo({"keyup", "space"});
  ASSERT_TRUE(WaitUntil([&] { return releases_ == 2; }));
  Xdo({"keyup", "ctrl+shift"});
  Xdo({"key", "Caps_Lock"});

  service_.Stop();
  // Clears earlier presses so that only a space sent after Stop can satisfy WindowGets.
  window_->ClearKeys();
  Xdo({"key", "ctrl+shift+space"});  // unregistered: the window gets it again
  EXPECT_TRUE(WindowGets(XK_space));
}

// Ctrl goes up while Shift and Space stay down. The release fires at that point, and the later
// key-ups must not add a second press or release.
TEST_F(X11HotkeyTest, ReleasingAModifierFirstEndsTheHold) {
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses_; },
                                        [&] { ++releases_; }));
  Xdo({"keydown", "ctrl+shift+space"});
  ASSERT_TRUE(WaitUntil([&] { return presses_ == 1; }));
  Xdo({"keyup", "ctrl"});
  ASSERT_TRUE(WaitUntil([&] { return releases_ == 1; }));
  Xdo({"keyup", "shift"});
  Xdo({"keyup", "space"});
  Xdo({"key", "a"});
  ASSERT_TRUE(WindowGets(XK_a));
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(releases_, 1);
}

TEST_F(X11HotkeyTest, HandsFreeTogglesArriveInOrder) {
  std::mutex mu;
  std::vector<bool> toggles;
  service_.SetHandsFreeCallback([&](bool on) {
    std::lock_guard lock(mu);
    toggles.push_back(on);
  });
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter",
                                        [&] { ++presses_; }, [&] { ++releases_; }));
  // Four hands-free presses in one xdotool call. The toggles must alternate, starting with true,
  // and none may count as a press of the hold hotkey.
  Xdo({"key", "ctrl+shift+Return", "ctrl+shift+Return", "ctrl+shift+Return",
       "ctrl+shift+Return"});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return toggles.size() >= 4;
  }));
  Xdo({"key", "a"});
  ASSERT_TRUE(WindowGets(XK_a));
  std::lock_guard lock(mu);
  EXPECT_EQ(toggles, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(window_->SawPress(XK_Return));
  EXPECT_EQ(presses_, 0);
}

// "Cmd" is taken by the Super key. The counters are not reset after Stop, so the second hotkey
// expects 2 presses and 2 releases.
TEST_F(X11HotkeyTest, ModifierOnlyHotkeys) {
  ASSERT_TRUE(service_.StartWithRelease("Cmd", "", [&] { ++presses_; }, [&] { ++releases_; }));
  Xdo({"keydown", "super"});
  ASSERT_TRUE(WaitUntil([&] { return presses_ == 1; }));
  Xdo({"keyup", "super"});
  ASSERT_TRUE(WaitUntil([&] { return releases_ == 1; }));
  service_.Stop();

  // Ctrl+Shift in either order; releasing either key ends it.
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift", "", [&] { ++presses_; },
                                        [&] { ++releases_; }));
  Xdo({"keydown", "shift"});
  Xdo({"keydown", "ctrl"});
  ASSERT_TRUE(WaitUntil([&] { return presses_ == 2; }));
  Xdo({"keyup", "shift"});
  ASSERT_TRUE(WaitUntil([&] { return releases_ == 2; }));
  Xdo({"keyup", "ctrl"});
  Xdo({"key", "a"});
  ASSERT_TRUE(WindowGets(XK_a));
  EXPECT_EQ(presses_, 2);
  EXPECT_EQ(releases_, 2);
}

TEST_F(X11HotkeyTest, RegistrationFailures) {
  // Another client holds the combination.
  ForeignGrab other(XK_space, ControlMask | ShiftMask);
  ASSERT_TRUE(other.ok());
  auto st = service_.StartWithRelease("Ctrl+Shift+Space", "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start event tap: Ctrl+Shift+Space: already grabbed by another application");
  EXPECT_FALSE(service_.IsRegistered());
  other.Release();

  // A key the keymap cannot produce is refused; nothing is grabbed then.
  st = service_.StartWithRelease("Fn", "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start event tap: Fn: no keycode for key Function in the current keymap");

  // Once the other client lets go, the same combination registers. A null release callback is
  // accepted.
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses_; }, nullptr));
  Xdo({"key", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return presses_ == 1; }));
}

// Another program (a second X client) holds the hands-free combination: the hold hotkey is
// registered and works anyway, the hands-free one is reported as taken, and it is taken once the
// other program lets it go.
TEST_F(X11HotkeyTest, ACombinationAnotherProgramHoldsLeavesTheOtherWorking) {
  ForeignGrab other(XK_Return, ControlMask | ShiftMask);
  ASSERT_TRUE(other.ok());
  std::atomic<int> toggles{0};
  service_.SetHandsFreeCallback([&](bool) { ++toggles; });
  // The call reports an error for the hands-free hotkey, yet IsRegistered stays true: the hold
  // hotkey's grab succeeded on its own.
  auto st = service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter", [&] { ++presses_; },
                                      [&] { ++releases_; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "hotkey not registered: Ctrl+Shift+Enter: already grabbed by another application");
  EXPECT_TRUE(service_.IsRegistered());
  hotkey::GrabReport grabs = service_.Grabs();
  EXPECT_TRUE(grabs.main.active);
  EXPECT_FALSE(grabs.hands_free.active);
  EXPECT_EQ(hotkey::GrabProblemText(grabs.hands_free), "Ctrl+Shift+Enter is used by another program");
  Xdo({"key", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return presses_ == 1 && releases_ == 1; }));

  // The other program lets go: taking the hotkeys again gets it, and both work.
  other.Release();
  // Regrab retries both grabs and reports the new state; the freed combination is taken now.
  grabs = service_.Regrab();
  EXPECT_TRUE(grabs.main.active);
  EXPECT_TRUE(grabs.hands_free.active);
  // One call sends both combinations. This gives one toggle, and presses_ goes from 1 to 2.
  Xdo({"key", "ctrl+shift+space", "ctrl+shift+Return"});
  EXPECT_TRUE(WaitUntil([&] { return toggles == 1 && presses_ == 2; }));
  Xdo({"key", "a"});
  ASSERT_TRUE(WindowGets(XK_a));
  EXPECT_FALSE(window_->SawPress(XK_Return)) << "the freed combination reached the window";
}

// A keyboard mapping change that leaves the hotkey's key without a keycode loses its grab: that
// is reported, not hidden behind "registered"; the mapping coming back takes it again.
TEST_F(X11HotkeyTest, AKeymapChangeThatLosesTheHotkeyIsReported) {
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+K", "Ctrl+Shift+Enter", [&] { ++presses_; }, nullptr));
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const KeyCode k = XKeysymToKeycode(dpy, XK_k);
  int per = 0;
  // Reads the keysyms of k's keycode, per of them. They are copied into saved before XFree
  // releases Xlib's buffer. The mapping is then replaced by NoSymbol, so the K hotkey can no
  // longer be typed.
  KeySym* was = XGetKeyboardMapping(dpy, k, 1, &per);
  ASSERT_NE(was, nullptr);
  std::vector<KeySym> saved(was, was + per), none(static_cast<size_t>(per), NoSymbol);
  XFree(was);
  XChangeKeyboardMapping(dpy, k, per, none.data(), 1);
  // XSync makes the server apply the change before the wait. The service must then notice the
  // mapping change by itself and report kNotInKeymap.
  XSync(dpy, False);
  EXPECT_TRUE(WaitUntil([&] { return service_.Grabs().main.problem == hotkey::GrabProblem::kNotInKeymap; }));
  hotkey::GrabReport grabs = service_.Grabs();
  EXPECT_FALSE(grabs.main.active);
  EXPECT_TRUE(grabs.hands_free.active) << "the other hotkey keeps working";
  EXPECT_EQ(hotkey::GrabProblemText(grabs.main), "Ctrl+Shift+K cannot be typed with the current keyboard layout");

  // Putting the saved keysyms back lets the service take the grab again without being restarted.
  XChangeKeyboardMapping(dpy, k, per, saved.data(), 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  EXPECT_TRUE(WaitUntil([&] { return service_.Grabs().main.active; }));
  Xdo({"key", "ctrl+shift+k"});
  EXPECT_TRUE(WaitUntil([&] { return presses_ == 1; }));
}

TEST_F(X11HotkeyTest, RecorderReportsACombination) {
  CollectingEmitter emitter;
  // Recording listens without grabbing anything, which is why the space still reaches the focused
  // window below.
  ASSERT_TRUE(service_.StartRecordingWithEmitter(&emitter));
  Xdo({"key", "ctrl+shift+space"});
  ASSERT_TRUE(WaitUntil([&] {
    auto evs = emitter.Events();
    return !evs.empty() && evs.back()["isComplete"] == true;
  }));
  auto evs = emitter.Events();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0]["hotkeyString"], "Ctrl");
  EXPECT_EQ(evs[1]["hotkeyString"], "Ctrl+Shift");
  EXPECT_EQ(evs[2]["hotkeyString"], "Ctrl+Shift+Space");
  EXPECT_EQ(evs[2]["key"], "Space");
  EXPECT_EQ(evs[2]["keyCode"], 49);
  EXPECT_EQ(evs[2]["isKeyDown"], true);
  EXPECT_EQ(evs[2]["modifiers"], Json::parse(R"(["Ctrl","Shift"])"));
  // Every event before the last reports isComplete false. Only the final one ends the combination,
  // and its modifiers are null.
  for (size_t i = 0; i + 1 < evs.size(); ++i) EXPECT_EQ(evs[i]["isComplete"], false) << i;
  EXPECT_EQ(evs[5]["hotkeyString"], "Ctrl+Shift+Space");
  EXPECT_EQ(evs[5]["modifiers"], nullptr);
  // Listening takes nothing from the focused window.
  EXPECT_TRUE(WindowGets(XK_space));

  // Single keys and modifiers alone complete with their own names.
  Xdo({"key", "a"});
  Xdo({"key", "super"});
  // Ten events from six means two per single key. The second of each pair (index 7 for "a", 9 for
  // Super) completes with the key's own name.
  ASSERT_TRUE(WaitUntil([&] { return emitter.Events().size() >= 10; }));
  evs = emitter.Events();
  EXPECT_EQ(evs[7]["hotkeyString"], "A");
  EXPECT_EQ(evs[7]["isComplete"], true);
  EXPECT_EQ(evs[9]["hotkeyString"], "Cmd");
  EXPECT_EQ(evs[9]["isComplete"], true);

  // After StopRecording, the "b" sentinel reaching the window shows the key was handled, and the
  // count must stay at 10.
  service_.StopRecording();
  Xdo({"key", "b"});
  ASSERT_TRUE(WindowGets(XK_b));
  EXPECT_EQ(emitter.Events().size(), 10u);
}

// Counts the auto-repeats the X back end reports on their way to the tap.
class CountingTap : public hotkey::KeyTap {
 public:
  // Wraps the real X tap: it counts reports marked as repeats and then passes every report on
  // unchanged. Grabs and Stop go straight to the inner tap.
  Result<hotkey::GrabReport> Start(const hotkey::TapConfig& config, ReportFn on_key) override {
    return inner_.Start(config, [this, on_key](const hotkey::KeyReport& r) {
      if (r.repeat) ++repeats;
      on_key(r);
    });
  }
  hotkey::GrabReport Grabs() override { return inner_.Grabs(); }
  void Stop() override { inner_.Stop(); }
  std::atomic<int> repeats{0};

 private:
  platform::x11::X11KeyTap inner_;
};

TEST(X11AutoRepeatTest, AHeldHotkeyPressesOnce) {
  X11Env env({.window_manager = false});
  ASSERT_TRUE(env.ok()) << env.error();
  CountingTap backend;
  hotkey::HotkeyTap tap(backend);
  // A null recorder factory is enough here, since only the hold hotkey is used.
  hotkey::HotkeyService service(tap, nullptr);
  std::atomic<int> presses{0}, releases{0};
  ASSERT_TRUE(service.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses; },
                                       [&] { ++releases; }));
  Xdo({"keydown", "ctrl+shift+space"});
  // The server repeats the held key by itself.
  EXPECT_TRUE(WaitUntil([&] { return backend.repeats >= 3; }));
  Xdo({"keyup", "space"});
  ASSERT_TRUE(WaitUntil([&] { return releases == 1; }));
  Xdo({"keyup", "ctrl+shift"});
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
}

// Losing the display ends nothing but the connection; a later registration on a new display
// works.
TEST(X11DisplayLossTest, TheTapSurvivesTheServerGoingAway) {
  platform::x11::X11KeyTap backend;
  hotkey::HotkeyTap tap(backend);
  hotkey::HotkeyService service(tap, nullptr);
  std::atomic<int> presses{0};
  {
    X11Env env({.window_manager = false});
    ASSERT_TRUE(env.ok()) << env.error();
    ASSERT_TRUE(service.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses; }, nullptr));
    platform::x11::X11KeyListener listener;
    hotkey::ListeningKeyRecorder recorder(listener);
    ASSERT_TRUE(recorder.Start());
  }
  // Stop after the loss must still work, and so must a fresh registration on the new display.
  service.Stop();
  X11Env env({.window_manager = false});
  ASSERT_TRUE(env.ok()) << env.error();
  ASSERT_TRUE(service.StartWithRelease("Ctrl+Shift+Space", "", [&] { ++presses; }, nullptr));
  Xdo({"key", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return presses == 1; }));
  // This service was built with a null recorder factory, so recording is refused with that
  // message.
  auto st = service.StartRecording();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to start recorder: no key recorder on this system");
}

}  // namespace
}  // namespace velto
