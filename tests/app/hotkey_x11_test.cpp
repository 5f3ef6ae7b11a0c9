// The hotkey test and the key recorder of App on the X11 hotkey service, under Xvfb with keys
// pressed by xdotool.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/wiring.h"
#include "support/x11_env.h"
#include "support/foreign_grab.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace velto::app {
namespace {

using velto::testing::x11env::Run;
using velto::testing::x11env::WaitUntil;
using velto::testing::x11env::X11Env;

void Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ASSERT_EQ(Run(args).exit_code, 0) << args[1] << " " << args[2];
}

// The combination of the first complete recording event, once one came; null when none came.
Json RecordedCombination(shell::FakeShell& shell) {
  Json complete;
  WaitUntil([&] {
    for (const auto& e : shell.Events()) {
      if (e.name == "hotkey:recording:event" && e.data["isComplete"] == true) complete = e.data["hotkeyString"];
    }
    return !complete.is_null();
  });
  return complete;
}

TEST(HotkeyOnX11, TestHotkeysAndTheRecorderSeeRealKeys) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  velto::testing::ScopedHome home;
  testing::Fakes fakes;
  AppDeps deps = fakes.Deps();
  deps.hotkeys = NewHotkeyPort();
  App app(std::move(deps));
  shell::FakeShell shell;
  app.SetApp(&shell);
  app.RegisterWindows(shell.CreateWindow(MainWindowOptions()), shell.CreateWindow(OverlayWindowOptions()));
  shell::CancelToken token;
  app.ServiceStartup(token);
  ASSERT_TRUE(WaitUntil([&] { return app.hotkey_ops().Registered(); }));
  auto count = [&](const std::string& name) {
    int n = 0;
    for (const auto& e : shell.Events()) n += e.name == name;
    return n;
  };

  auto r = app.Dispatch(op::kStartHotkeyTest, Json::array({"Ctrl+Alt+T", "Ctrl+Alt+H"}));
  ASSERT_TRUE(r.ok) << r.error;
  Xdo({"keydown", "ctrl+alt+t"});
  EXPECT_TRUE(WaitUntil([&] { return count("hotkey:test:pressed") == 1; }));
  Xdo({"keyup", "t"});
  EXPECT_TRUE(WaitUntil([&] { return count("hotkey:test:released") == 1; }));
  Xdo({"keyup", "ctrl+alt"});
  Xdo({"key", "ctrl+alt+h"});
  EXPECT_TRUE(WaitUntil([&] { return count("hotkey:test:handsfree") == 1; }));

  // After the test the configured hotkeys are back and the test keys do nothing.
  r = app.Dispatch(op::kStopHotkeyTest, Json::array());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(app.Dispatch(op::kCheckHotkeyHealth, Json::array()).value["registered"]);
  Xdo({"key", "ctrl+alt+t"});

  r = app.Dispatch(op::kStartHotkeyRecording, Json::array());
  ASSERT_TRUE(r.ok) << r.error;
  Xdo({"key", "ctrl+shift+k"});
  EXPECT_EQ(RecordedCombination(shell), "Ctrl+Shift+K");
  EXPECT_TRUE(app.Dispatch(op::kStopHotkeyRecording, Json::array()).ok);
  EXPECT_EQ(count("hotkey:test:pressed"), 1);
  token.Cancel();
  app.ServiceShutdown();
}

// App on the X11 hotkeys with a model loaded, so that the hold key starts dictations.
class DictatingOnX11 : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_TRUE(env_.ok()) << env_.error();
    fakes_.models_present = {std::string(transcription::kDefaultModelName)};
    AppDeps deps = fakes_.Deps();
    deps.hotkeys = NewHotkeyPort();
    app_ = std::make_unique<App>(std::move(deps));
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->ServiceStartup(token_);
    ASSERT_TRUE(WaitUntil([&] { return *fakes_.triggers >= 1; }));
  }
  void TearDown() override {
    token_.Cancel();
    if (app_) app_->ServiceShutdown();
  }
  // Dictations started: each shows the overlay in its recording state (the fake microphone
  // cannot be opened, so the pill then says so).
  int Dictations() {
    int n = 0;
    for (const auto& e : shell_.Events()) {
      n += e.name == "overlay:show" && e.data.is_object() && e.data.value("state", "") == "recording";
    }
    return n;
  }
  Json Health() { return app_->Dispatch(op::kCheckHotkeyHealth, Json::array()).value; }

  X11Env env_;
  velto::testing::ScopedHome home_;
  velto::testing::LogCapture log_;
  testing::Fakes fakes_;
  shell::FakeShell shell_;
  shell::CancelToken token_;
  std::unique_ptr<App> app_;
};

// Another program holds the hands-free combination: the hold key is registered and dictates,
// the health check names the taken combination without asking for a restart, and once the
// other program lets go the next check takes it.
TEST_F(DictatingOnX11, ATakenCombinationLeavesTheOtherDictating) {
  velto::testing::x11env::ForeignGrab other(XK_Return, ControlMask | ShiftMask);
  ASSERT_TRUE(other.ok());
  Start();
  Json health = Health();
  EXPECT_EQ(health["registered"], false);
  EXPECT_EQ(health["needsRestart"], false);
  EXPECT_EQ(health["error"], "Ctrl+Shift+Enter is used by another program.");
  EXPECT_EQ(health["hotkeys"][0]["registered"], true);
  EXPECT_EQ(health["hotkeys"][1]["problem"], "taken");

  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return Dictations() == 1; }));
  Xdo({"keyup", "space"});
  Xdo({"keyup", "ctrl+shift"});

  other.Release();
  Json repaired = app_->Dispatch(op::kRetryHotkeyRegistration, Json::array()).value;
  EXPECT_EQ(repaired["registered"], true) << repaired;
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Ctrl+Shift+Enter: already grabbed by another application"), std::string::npos) << log;
  EXPECT_EQ(log.find("hotkey already registered"), std::string::npos);
}

// A keyboard mapping change that leaves the hold key without a keycode loses its grab: the
// health check says so (not "registered"), names the cause, and offers no restart; the mapping
// coming back takes it again and the check is healthy.
TEST_F(DictatingOnX11, AGrabLostToAKeymapChangeShowsInTheHealthCheck) {
  Start();
  ASSERT_EQ(Health()["registered"], true);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const KeyCode space = XKeysymToKeycode(dpy, XK_space);
  int per = 0;
  KeySym* was = XGetKeyboardMapping(dpy, space, 1, &per);
  ASSERT_NE(was, nullptr);
  std::vector<KeySym> saved(was, was + per), none(static_cast<size_t>(per), NoSymbol);
  XFree(was);
  XChangeKeyboardMapping(dpy, space, per, none.data(), 1);
  XSync(dpy, False);
  Json lost;
  EXPECT_TRUE(WaitUntil([&] {
    lost = Health();
    return lost["registered"] == false;
  }));
  EXPECT_EQ(lost["error"], "Ctrl+Shift+Space cannot be typed with the current keyboard layout.");
  EXPECT_EQ(lost["needsRestart"], false);
  EXPECT_EQ(lost["hotkeys"][0]["problem"], "keymap");
  EXPECT_EQ(lost["hotkeys"][1]["registered"], true);

  XChangeKeyboardMapping(dpy, space, per, saved.data(), 1);
  XCloseDisplay(dpy);
  EXPECT_TRUE(WaitUntil([&] { return Health()["registered"] == true; }));
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return Dictations() == 1; }));
  Xdo({"keyup", "space"});
  Xdo({"keyup", "ctrl+shift"});
}

// While a shortcut is recorded, pressing the hotkey itself records it and starts no dictation.
TEST_F(DictatingOnX11, RecordingTheHotkeyStartsNoDictation) {
  Start();
  ASSERT_TRUE(app_->Dispatch(op::kStartHotkeyRecording, Json::array()).ok);
  Xdo({"keydown", "ctrl+shift+space"});
  Xdo({"keyup", "space"});
  Xdo({"keyup", "ctrl+shift"});
  EXPECT_EQ(RecordedCombination(shell_), "Ctrl+Shift+Space");
  EXPECT_TRUE(app_->Dispatch(op::kStopHotkeyRecording, Json::array()).ok);
  EXPECT_EQ(Dictations(), 0);
  // Recording over: the hotkey dictates again.
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_TRUE(WaitUntil([&] { return Dictations() == 1; }));
  Xdo({"keyup", "space"});
  Xdo({"keyup", "ctrl+shift"});
}

}  // namespace
}  // namespace velto::app
