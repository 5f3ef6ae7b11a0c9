// Recording a shortcut in the real velto executable's window (see real_windows.h), with the keys
// pressed through XTEST as a user's keyboard presses them: the window has the keyboard focus and
// WebKit sees every key as well as Velto's key recorder.
#include <thread>

#include "util/json.h"

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShortcutWindow : public RealWindows {
 protected:
  // An onboarded home with a speech model in place (so that no banner moves the views) and the
  // hold shortcut changed from the default.
  fs::path ShortcutHome() {
    fs::path home = Home("shortcuts", true,
                         R"({"languages": ["English"], "modelSelectionMode": "manual",)"
                         R"( "activeWhisperModel": "small.en-q5_1", "hotkey": "Ctrl+Alt+D"})");
    const fs::path models = home / ".local/share/velto/models";
    fs::create_directories(models);
    fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), models / "ggml-small.en-q5_1.bin");
    return home;
  }

  std::string StoredHotkey(const fs::path& home) {
    auto j = Json::parse(ReadAll(home / ".velto" / "settings.json"), nullptr, false);
    return j.is_object() ? j.value("hotkey", "") : "";
  }

  void Keys(const std::vector<std::string>& args) { Xdotool(x_->Env(), dir_.path(), args); }
};

// Ctrl+Shift+Space recorded in Settings' Push to Talk field: Space let go over the focused field
// must not press it (which would end the recording and keep the old shortcut). The default comes
// back, stored, and Velto listens for it.
TEST_P(ShortcutWindow, ACombinationWithSpaceIsRecordedInSettings) {
  fs::path home = ShortcutHome();
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  ClickAt(main, 70, 740);  // the sidebar's "Settings"
  ASSERT_TRUE(WaitLogged("velto: view settings shown"));
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "settings");

  ClickAt(main, 900, 275);  // the Push to Talk field
  ASSERT_TRUE(WaitLogged("native hotkey recorder started"));
  std::this_thread::sleep_for(1s);  // the page hears the recorder once its start has answered
  Keys({"keydown", "ctrl", "shift", "space"});
  std::this_thread::sleep_for(500ms);
  ExpectPageDrawn(main, "settings-keys-held");
  Keys({"keyup", "space"});
  std::this_thread::sleep_for(300ms);
  Keys({"keyup", "shift", "ctrl"});

  EXPECT_TRUE(WaitFor([&] { return StoredHotkey(home) == "Ctrl+Shift+Space"; }, 30s))
      << "stored: " << StoredHotkey(home) << "\n" << Output();
  EXPECT_TRUE(WaitLogged("native hotkey recorder stopped"));
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "settings-recorded");
}

INSTANTIATE_TEST_SUITE_P(Desks, ShortcutWindow, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
