// The hotkey test and the key recorder of App on the X11 hotkey service, under Xvfb with keys
// pressed by xdotool.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/wiring.h"
#include "support/x11_env.h"
#include "testing/fake_shell.h"

namespace velto::app {
namespace {

using velto::testing::x11env::Run;
using velto::testing::x11env::WaitUntil;
using velto::testing::x11env::X11Env;

void Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ASSERT_EQ(Run(args).exit_code, 0) << args[1] << " " << args[2];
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
  Json complete;
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& e : shell.Events()) {
      if (e.name == "hotkey:recording:event" && e.data["isComplete"] == true) complete = e.data;
    }
    return !complete.is_null();
  }));
  EXPECT_EQ(complete["hotkeyString"], "Ctrl+Shift+K");
  EXPECT_TRUE(app.Dispatch(op::kStopHotkeyRecording, Json::array()).ok);
  EXPECT_EQ(count("hotkey:test:pressed"), 1);
  token.Cancel();
  app.ServiceShutdown();
}

}  // namespace
}  // namespace velto::app
