// A new user's first run in the real velto executable (see real_windows.h) with the keyboard and
// the pointer driven through XTEST: the shortcuts are tested, one of them is changed, and after
// the first run both work as they do after a restart: the new hands-free shortcut starts a
// dictation (the pill on the screen) and stops it, and the hold shortcut still dictates.
#include <thread>

#include "support/pulse_env.h"
#include "util/json.h"

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FirstRunHotkeys : public RealWindows {
 protected:
  void Keys(const std::vector<std::string>& args) { Xdotool(x_->Env(), dir_.path(), args); }

  std::string Stored(const fs::path& home, const char* key) {
    auto j = Json::parse(ReadAll(home / ".velto" / "settings.json"), nullptr, false);
    return j.is_object() ? j.value(key, "") : "";
  }

  // Waits until the overlay is shown (or hidden: once the dictation's last words are recognised,
  // which takes a while on a loaded machine); its window.
  ::Window WaitOverlay(bool shown) {
    std::optional<::Window> overlay;
    EXPECT_TRUE(WaitFor(
        [&] {
          overlay = Find("velto overlay");
          return overlay && (MapState(d_, *overlay) == IsViewable) == shown;
        },
        kPageWait))
        << (shown ? "the overlay never showed" : "the overlay never hid") << "\n"
        << Output();
    return overlay.value_or(0);
  }

  // Shows the step, drawn, under `name`, then clicks (x, y) of the page.
  void Step(::Window main, const std::string& step, const std::string& name, int x, int y) {
    ASSERT_TRUE(WaitLogged("velto: first run step " + step));
    std::this_thread::sleep_for(kEntrance);
    ExpectPageDrawn(main, name);
    ClickAt(main, x, y);
  }
};

TEST_P(FirstRunHotkeys, ShortcutsTestedThenChangedWorkAfterTheFirstRun) {
  fs::path home = Home("new", false);
  // The recommended speech model is there already: the models step lets the user go on, and
  // dictations have a model.
  const fs::path models = home / ".local/share/velto/models";
  fs::create_directories(models);
  fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), models / "ggml-small.en-q5_1.bin");
  // A sound server with a source to record from.
  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto env = EnvFor(home);
  env["PULSE_SERVER"] = "unix:" + (pulse.runtime_dir() / "pulse" / "native").string();
  ::Window main = Start(home, env);
  ASSERT_NE(main, 0u);

  Step(main, "welcome", "1-welcome", 570, 558);  // "Get Started"
  ASSERT_TRUE(WaitLogged("velto: first run step hotkey"));  // both permissions hold here
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "2-hotkey");

  // The test: both shortcuts pressed, each heard by the step.
  const int registered = Count("global hotkey registered via tap");
  ClickAt(main, 793, 373);  // "Start Test"
  ASSERT_TRUE(WaitLogged("global hotkey registered via tap", registered + 1));
  std::this_thread::sleep_for(500ms);
  Keys({"keydown", "ctrl+shift+space"});
  std::this_thread::sleep_for(300ms);
  Keys({"keyup", "ctrl+shift+space"});
  Keys({"key", "ctrl+shift+Return"});
  ASSERT_TRUE(WaitLogged("msg=\"hands-free mode toggled\""));
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "3-hotkey-tested");
  ClickAt(main, 793, 373);  // "Done Testing"
  std::this_thread::sleep_for(kEntrance);

  // The hands-free shortcut recorded anew.
  ClickAt(main, 322, 377);  // the Hands-Free Shortcut field
  ASSERT_TRUE(WaitLogged("native hotkey recorder started"));
  std::this_thread::sleep_for(1s);  // the page hears the recorder once its start has answered
  Keys({"keydown", "ctrl", "alt", "h"});
  std::this_thread::sleep_for(300ms);
  Keys({"keyup", "h"});
  Keys({"keyup", "alt", "ctrl"});
  ASSERT_TRUE(WaitLogged("native hotkey recorder stopped"));
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "4-hotkey-changed");

  ClickAt(main, 563, 482);  // "Continue"
  ASSERT_TRUE(WaitLogged("velto: first run step languages"));
  EXPECT_EQ(Stored(home, "handsFreeHotkey"), "Ctrl+Alt+H");
  EXPECT_EQ(Stored(home, "hotkey"), "Ctrl+Shift+Space");
  std::this_thread::sleep_for(kEntrance);
  ClickAt(main, 570, 615);                                      // "Continue"
  Step(main, "models", "5-models", 570, 532);                   // "Continue"
  Step(main, "complete", "6-complete", 570, 573);               // "Start Using Velto"
  ASSERT_TRUE(WaitLogged("velto: view history shown"));

  // The new hands-free shortcut starts a dictation and stops it.
  Keys({"key", "ctrl+alt+h"});
  ::Window overlay = WaitOverlay(true);
  ASSERT_NE(overlay, 0u);
  EXPECT_TRUE(WaitLogged("hands-free mode enabled - starting continuous recording"));
  std::this_thread::sleep_for(kEntrance);
  ExpectPillDrawn(overlay, "7-hands-free");
  Keys({"key", "ctrl+alt+h"});
  EXPECT_TRUE(WaitLogged("hands-free mode disabled - stopping recording"));
  WaitOverlay(false);

  // The hold shortcut dictates as before: its press is not taken for the end of hands-free.
  Keys({"keydown", "ctrl+shift+space"});
  overlay = WaitOverlay(true);
  std::this_thread::sleep_for(kEntrance);
  ExpectPillDrawn(overlay, "8-hold");
  Keys({"keyup", "ctrl+shift+space"});
  WaitOverlay(false);
  EXPECT_EQ(Count("hotkey pressed in hands-free mode, stopping"), 0) << Output();
  EXPECT_EQ(Count("StartTranscription called"), 2) << Output();
}

INSTANTIATE_TEST_SUITE_P(Desks, FirstRunHotkeys, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
