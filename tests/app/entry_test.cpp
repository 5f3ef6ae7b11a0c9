// The entry point's windows, first tray menu, close and quit, on the recording fake shell.
#include <gtest/gtest.h>

#include <thread>

#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "support/app_access.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using shell::MenuItem;
using testing::AppAccess;
using testing::Fakes;
using testing::LogCapture;

// Each test runs RunVelto against shell_ on runner_ and reads the App through app_. Members are
// built in declaration order and destroyed in reverse, so home_ exists before fakes_ and shell_
// are made and outlives them.
class EntryTest : public ::testing::Test {
 protected:
  // Runs Velto on the fake shell in a thread of its own until the shell runs.
  void Start(std::function<Result<std::unique_ptr<settings::SettingsService>>()> early = nullptr) {
    velto::app::EntryOptions options;
    if (early) options.make_early_settings = std::move(early);
    // The tray rebuild delay of an hour keeps the first menu in place, so tests read the menu
    // RunVelto installs first.
    options.make_app = [this] {
      auto deps = fakes_.Deps();
      deps.tray_rebuild_delay = std::chrono::hours(1);  // keep the first menu in place
      return std::make_unique<App>(std::move(deps));
    };
    // app_ stays null until RunVelto reaches before_run; Start only returns after the shell runs.
    options.before_run = [this](App& app) { app_ = &app; };
    // The lambda is mutable so the captured options can be moved into RunVelto. done_ is atomic
    // because the test thread polls it while this thread sets it.
    runner_ = std::thread([this, options = std::move(options)]() mutable {
      result_ = RunVelto(shell_, std::move(options));
      done_ = true;
    });
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return shell_.Running(); }));
  }
  // Tests that join runner_ themselves after a quit leave it unjoinable, so Quit is skipped.
  // Otherwise Quit makes RunVelto return so the join can finish.
  void TearDown() override {
    if (runner_.joinable()) {
      shell_.Quit();
      runner_.join();
    }
  }
  std::vector<MenuItem> Menu() { return shell_.TrayItem()->CurrentMenu(); }
  static std::vector<std::string> Labels(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    // Separators become "---" so a whole menu compares as one list of strings.
    for (const auto& m : menu) out.push_back(m.kind == MenuItem::Kind::kSeparator ? "---" : m.label);
    return out;
  }

  velto::testing::ScopedHome home_;
  LogCapture log_;
  Fakes fakes_;
  FakeShell shell_;
  App* app_ = nullptr;
  std::thread runner_;
  Status result_;
  std::atomic<bool> done_{false};
};

TEST_F(EntryTest, WindowsAndTrayAreSetUpAsConfigured) {
  Start();
  auto* main = shell_.WindowNamed("main");
  auto* overlay = shell_.WindowNamed("overlay");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(main->Options().title, "velto");
  EXPECT_EQ(main->Options().width, 1126);
  EXPECT_EQ(main->Options().height, 768);
  EXPECT_EQ(main->Options().route, "/");
  EXPECT_TRUE(main->Options().frameless);
  // The shell shows the visible windows right after it starts running.
  EXPECT_TRUE(FakeShell::WaitUntil([&] { return main->IsVisible(); }));
  EXPECT_EQ(overlay->Options().title, "velto overlay");
  EXPECT_EQ(overlay->Options().route, "/overlay/");
  EXPECT_TRUE(overlay->Options().always_on_top);
  EXPECT_FALSE(overlay->Options().focusable);
  EXPECT_TRUE(overlay->Options().skip_taskbar);
  EXPECT_FALSE(overlay->IsVisible());
  EXPECT_EQ(shell_.TrayItem()->Icon(), TrayIcon());
  // Bytes 1 to 3 of a PNG file's signature spell "PNG", so the tray icon is PNG data.
  EXPECT_EQ(TrayIcon().substr(1, 3), "PNG");
  // Pages reach App through the shell.
  auto r = shell_.Call(0x0u, Json::array());
  EXPECT_FALSE(r.ok);
}

TEST_F(EntryTest, FirstMenuWithoutEarlyStoreHasNoOverrideSubmenu) {
  // The early settings factory fails, so the first menu is built without the override submenu and
  // a warning is logged.
  Start([]() -> Result<std::unique_ptr<settings::SettingsService>> { return Fail("cannot read settings.json"); });
  EXPECT_EQ(Labels(Menu()), (std::vector<std::string>{"Show Velto", "---", "Quit Velto"}));
  EXPECT_NE(log_.Text().find("Warning: failed to initialize settings service early: cannot read settings.json"),
            std::string::npos)
      << log_.Text();
}

TEST_F(EntryTest, FirstMenuMarksTheStoredOverride) {
  // The stored value "formal" must mark Formal, and an empty stored value must mark "Auto
  // (detected)".
  for (const auto& [stored, marked] : std::vector<std::pair<std::string, std::string>>{
           {"formal", "\u2713 Formal"}, {"", "\u2713 Auto (detected)"}}) {
    // Each round has its own home, store, shell and fakes, so the override written here is what
    // RunVelto's early settings read.
    velto::testing::ScopedHome home;
    auto store = settings::NewSettingsService();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SetActiveOverridePersonality(stored));
    FakeShell shell;
    Fakes fakes;
    EntryOptions options;
    options.make_app = [&fakes] { return std::make_unique<App>(fakes.Deps()); };
    std::thread t([&] { static_cast<void>(RunVelto(shell, std::move(options))); });
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return shell.Running(); }));
    // The menu is copied before Quit, so the checks below run after the thread has been joined.
    auto menu = shell.TrayItem()->CurrentMenu();
    shell.Quit();
    t.join();
    ASSERT_EQ(Labels(menu), (std::vector<std::string>{"Show Velto", "---", "Override Personality", "---", "Quit Velto"}));
    std::vector<std::string> want = {"Auto (detected)", "Casual", "Excited", "Formal", "Custom"};
    // Only the entry matching `marked` gets the check-mark prefix; the others stay plain.
    for (auto& w : want) {
      if ("\u2713 " + w == marked) w = marked;
    }
    EXPECT_EQ(Labels(menu[2].submenu), want) << stored;
  }
}

TEST_F(EntryTest, OverrideClickStoresEmitsAndLeavesTheFirstMenu) {
  Start();
  auto menu = Menu();
  ASSERT_EQ(menu.size(), 5u);
  // MenuSets counts menu installs. An unchanged count after the click shows the menu was not
  // replaced.
  int sets = shell_.TrayItem()->MenuSets();
  menu[2].submenu[1].on_click();  // "Casual"
  EXPECT_EQ(AppAccess::Settings(*app_)->GetActiveOverridePersonality(), "casual");
  auto events = shell_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "override:changed");
  EXPECT_EQ(events.back().data, (Json{{"personality", "casual"}}));
  EXPECT_EQ(shell_.TrayItem()->MenuSets(), sets);
  // The first menu stays in place, so it still marks Auto although the stored override is now
  // "casual".
  EXPECT_EQ(Menu()[2].submenu[0].label, "\u2713 Auto (detected)");
}

TEST_F(EntryTest, CloseHidesTheMainWindowAndShowVeltoBringsItBack) {
  Start();
  auto* main = shell_.WindowNamed("main");
  // A false return means the close was cancelled; the window is hidden instead of closed.
  EXPECT_FALSE(main->RequestClose());  // cancelled
  EXPECT_FALSE(main->IsVisible());
  Menu()[0].on_click();  // "Show Velto"
  EXPECT_TRUE(main->IsVisible());
  auto calls = shell_.Calls();
  // Both searches start from the end, so they find the latest show and focus. A smaller reverse
  // offset is later in the log, so focus has the smaller offset.
  auto show = std::find(calls.rbegin(), calls.rend(), "window main: show");
  auto focus = std::find(calls.rbegin(), calls.rend(), "window main: focus");
  ASSERT_NE(show, calls.rend());
  ASSERT_NE(focus, calls.rend());
  EXPECT_LT(focus - calls.rbegin(), show - calls.rbegin());  // focus after show
}

TEST_F(EntryTest, SecondLaunchShowsTheMainWindow) {
  Start();
  auto* main = shell_.WindowNamed("main");
  main->Hide();
  shell_.LaunchSecondInstance();
  EXPECT_TRUE(main->IsVisible());
}

TEST_F(EntryTest, QuitRunsShutdownOnceAndReturns) {
  // A present model makes start-up initialize transcription, which gives a journal line to order
  // against the close.
  fakes_.models_present = {"large-v3-turbo-q8_0"};
  Start();
  Menu().back().on_click();  // "Quit Velto"
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return done_.load(); }));
  // Joining here leaves runner_ unjoinable, so TearDown does not call Quit on a finished shell.
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: stop"), 1);
  EXPECT_EQ(fakes_.journal->Count("llm: stop"), 1);
  EXPECT_TRUE(shell_.TrayItem()->Removed());
  // Start-up ran before shut-down.
  auto lines = fakes_.journal->Lines();
  auto init = std::find(lines.begin(), lines.end(), "transcription: initialize large-v3-turbo-q8_0");
  auto close = std::find(lines.begin(), lines.end(), "transcription: close");
  ASSERT_NE(init, lines.end());
  EXPECT_LT(init, close);
}

// Ctrl+Q in the main window ends Velto the way the tray's item does.
class QuitTest : public EntryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(QuitTest, EndsVeltoAsTheTrayDoes) {
  Start();
  const std::string& how = GetParam();
  // "tray" clicks the last tray item; any other value presses Ctrl+Q in the main window. Both must
  // stop hotkeys, LLM and transcription exactly once.
  if (how == "tray") {
    Menu().back().on_click();
  } else {
    EXPECT_TRUE(shell_.WindowNamed("main")->PressQuitShortcut());
  }
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return done_.load(); }));
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: stop"), 1);
  EXPECT_EQ(fakes_.journal->Count("llm: stop"), 1);
  EXPECT_EQ(fakes_.journal->Count("transcription: close"), 1);
  EXPECT_TRUE(shell_.TrayItem()->Removed());
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest, ::testing::Values("tray", "ctrl-q"));

// While a page records a shortcut, Ctrl+Q is a combination to record: it passes to the page and
// Velto runs on; once the recording stops it quits again.
TEST_F(EntryTest, CtrlQWhileAShortcutIsRecordedGoesToTheRecorder) {
  Start();
  auto* main = shell_.WindowNamed("main");
  // While recording, PressQuitShortcut returns false. The 100 ms sleep gives a wrongly started
  // quit time to set done_ before it is checked.
  ASSERT_TRUE(app_->Dispatch(op::kStartHotkeyRecording, Json::array()).ok);
  EXPECT_FALSE(main->PressQuitShortcut());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done_.load());
  ASSERT_TRUE(app_->Dispatch(op::kStopHotkeyRecording, Json::array()).ok);
  // Once recording stops, the same shortcut returns true and Velto ends.
  EXPECT_TRUE(main->PressQuitShortcut());
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return done_.load(); }));
}

}  // namespace
}  // namespace velto::app
