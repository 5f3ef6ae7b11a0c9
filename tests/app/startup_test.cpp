// App's service start-up and shut-down with fake services and the recording fake shell.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "support/app_access.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using testing::AppAccess;
using testing::Fakes;
using testing::InOrder;
using testing::LogCapture;

// Each test gets its own temporary home, log capture, fakes and fake shell. Make builds an App
// wired to them, and each test calls ServiceStartup itself. Members are destroyed in reverse
// order, so app_ goes before the shell and fakes it uses.
class StartupTest : public ::testing::Test {
 protected:
  // Attaches the shell first, then the main and overlay windows and the tray, all created by the
  // same fake shell. Tests later inspect that tray through shell_.TrayItem().
  void Make() {
    app_ = std::make_unique<App>(fakes_.Deps());
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->SetSystemTray(shell_.CreateTray(), "png");
  }
  // Runs only when a test built app_. It cancels the shared token before ServiceShutdown, the same
  // order the tests with their own App follow. A test that resets app_ itself skips this.
  void TearDown() override {
    if (app_) {
      token_.Cancel();
      app_->ServiceShutdown();
    }
  }
  // The menu is set after a start-up delay, not inside ServiceStartup, so tests poll this through
  // FakeShell::WaitUntil before reading the log or the menu.
  bool TrayRebuilt() { return shell_.TrayItem()->MenuSets() >= 1; }

  velto::testing::ScopedHome home_;
  LogCapture log_;
  Fakes fakes_;
  FakeShell shell_;
  shell::CancelToken token_;
  std::unique_ptr<App> app_;
};

// No model file at all is the first run without a network: told as information, not as errors.
TEST_F(StartupTest, AStartWithoutAModelIsLoggedInOrderAndLeavesAppNotReady) {
  Make();
  app_->ServiceStartup(token_);
  EXPECT_FALSE(app_->dictation().IsReady());
  // Waiting first ensures the delayed rebuild's log lines exist before the order check below.
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return TrayRebuilt(); }));
  EXPECT_TRUE(InOrder(log_.Messages(),
                      {"history service initialized successfully",
                       "permissions service initialized successfully",
                       "settings service initialized successfully",
                       "LLM service wired to settings service for custom prompts",
                       "updater service initialized",
                       "no speech model installed yet: dictation starts once one is downloaded or put in place",
                       "TRAY MENU: rebuilding after startup delay", "rebuildTrayMenu: building menu",
                       "rebuildTrayMenu: menu set successfully"}))
      << log_.Text();
  // The whole capture holds no error-level record, because a missing model is reported as
  // information.
  EXPECT_EQ(log_.Text().find("level=ERROR"), std::string::npos) << log_.Text();
  // The fakes' journal must show these calls in this relative order. "unload timeout never" is
  // what the untouched default settings give.
  EXPECT_TRUE(InOrder(fakes_.journal->Lines(),
                      {"transcription: set shell", "llm: set shell", "injector: set shell", "updater: cleanup",
                       "llm: connect settings", "transcription: unload timeout never",
                       "audio: set level callback"}));
  // No model file is present, so the recognizer is never initialized.
  for (const auto& line : fakes_.journal->Lines()) EXPECT_FALSE(line.starts_with("transcription: initialize")) << line;
  // The rebuilt menu has no recent dictation yet.
  auto menu = shell_.TrayItem()->CurrentMenu();
  // Seven items with no history. Item 4 is a disabled placeholder where recent dictations go.
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[0].label, "Show Velto");
  EXPECT_EQ(menu[2].label, "Override Personality");
  EXPECT_EQ(menu[4].label, "No transcriptions yet");
  EXPECT_FALSE(menu[4].enabled);
  EXPECT_EQ(menu[6].label, "Quit Velto");
}

TEST_F(StartupTest, LoadsTheStoredModelWhenItsFileIsPresent) {
  // stored is the model name written to settings, present is the model files the fake recognizer
  // reports, loaded is the model expected to be initialized ("" for none) and ready is the
  // dictation readiness expected afterwards.
  struct Case {
    std::string stored;
    std::vector<std::string> present;
    std::string loaded;
    bool ready;
  };
  // Empty stored name with the default present loads the default. A stored file that is present
  // wins. A stored file that is absent falls back to the default. With neither, an available model
  // is used (base, not tiny, in row four). With no files at all nothing loads and dictation is not
  // ready.
  const Case cases[] = {
      {"", {"large-v3-turbo-q8_0"}, "large-v3-turbo-q8_0", true},
      {"base", {"base", "large-v3-turbo-q8_0"}, "base", true},
      {"base", {"large-v3-turbo-q8_0"}, "large-v3-turbo-q8_0", true},
      // Not the built-in default: whatever the user has.
      {"small.en-q5_1", {"tiny", "base"}, "base", true},
      {"base", {}, "", false},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so one case's settings file cannot reach the next.
    velto::testing::ScopedHome home;
    auto store = settings::NewSettingsService();
    ASSERT_TRUE(store);
    // Settings are written to disk before the App exists, so ServiceStartup reads them. The "5m"
    // timeout is checked below.
    ASSERT_TRUE((*store)->Update([&](settings::Settings& s) {
      s.ActiveWhisperModel = c.stored;
      s.ModelUnloadTimeout = "5m";
    }));
    Fakes fakes;
    auto deps = fakes.Deps();
    App app(std::move(deps));
    // Set after construction but before ServiceStartup, which is where the files are looked up.
    fakes.recognition->present = c.present;
    shell::CancelToken token;
    app.ServiceStartup(token);
    std::vector<std::string> loads;
    for (const auto& line : fakes.journal->Lines()) {
      if (line.starts_with("transcription: initialize ")) loads.push_back(line);
    }
    // At most one initialize line, naming exactly the expected model.
    EXPECT_EQ(loads, c.loaded.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"transcription: initialize " + c.loaded})
        << c.stored;
    EXPECT_EQ(fakes.journal->Count("transcription: unload timeout 5m"), 1);
    EXPECT_EQ(app.dictation().IsReady(), c.ready) << c.stored;
    // Each App is shut down before its case's home is destroyed at the end of the iteration.
    token.Cancel();
    app.ServiceShutdown();
  }
  // The fixture's log capture spans all cases; at least one logs a ready service.
  EXPECT_NE(log_.Text().find("msg=\"transcription service ready\" isInitialized=true"), std::string::npos)
      << log_.Text();
}

TEST_F(StartupTest, OnboardingIncompleteRegistersNoHotkeys) {
  // Must be set before Make, which takes the fakes' dependencies.
  fakes_.onboarding_complete = false;
  Make();
  app_->ServiceStartup(token_);
  shell_.FireEvent(shell::AppEvent::kApplicationStarted);
  shell_.FireEvent(shell::AppEvent::kLaunchFinished);
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return TrayRebuilt(); }));
  // The counter of registration triggers stays zero, even after both launch events.
  EXPECT_EQ(*fakes_.triggers, 0);  // nothing subscribed, no timer
  // rfind with position 0 is a prefix test.
  for (const auto& line : fakes_.journal->Lines()) EXPECT_EQ(line.rfind("hotkeys: start", 0), std::string::npos);
  EXPECT_FALSE(app_->hotkey_ops().Registered());
}

TEST_F(StartupTest, ThreeTriggersRegisterTheHotkeysOnce) {
  Make();
  app_->ServiceStartup(token_);
  shell_.FireEvent(shell::AppEvent::kApplicationStarted);
  shell_.FireEvent(shell::AppEvent::kLaunchFinished);
  // The start-up timer, kApplicationStarted and kLaunchFinished make three triggers. The timer
  // fires asynchronously, hence the wait.
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return *fakes_.triggers == 3; }));  // the timer's too
  // A fourth trigger after registration must still not register again.
  shell_.FireEvent(shell::AppEvent::kApplicationStarted);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: start Ctrl+Shift+Space / Ctrl+Shift+Enter"), 1);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: hands-free callback"), 1);
  int success = 0;
  // Each matching event adds 1, because the bool converts to int.
  for (const auto& e : shell_.Events()) success += e.name == "hotkey:registration-success";
  EXPECT_EQ(success, 1);
  EXPECT_TRUE(app_->hotkey_ops().Registered());
}

TEST_F(StartupTest, FailedRegistrationIsReportedAndNotRetried) {
  Make();
  // Set before ServiceStartup, so the first attempt already fails.
  fakes_.hotkeys->fail = true;
  app_->ServiceStartup(token_);
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return *fakes_.triggers == 1; }));  // the timer
  shell_.FireEvent(shell::AppEvent::kApplicationStarted);
  // The event still counts as a trigger, but the journal below shows only one start attempt after
  // the failure.
  ASSERT_EQ(*fakes_.triggers, 2);
  auto events = shell_.Events();
  auto it = std::find_if(events.begin(), events.end(),
                         [](const auto& e) { return e.name == "hotkey:registration-failed"; });
  ASSERT_NE(it, events.end());
  // The failure event carries the hotkey error text and the accessibility state.
  EXPECT_EQ(it->data, (Json{{"error", "cannot grab key"}, {"accessibilityGranted", true}}));
  EXPECT_EQ(fakes_.journal->Count("hotkeys: start Ctrl+Shift+Space / Ctrl+Shift+Enter"), 1);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: hands-free callback"), 1);
}

TEST_F(StartupTest, FirstConfiguredLanguageBecomesTheSelectedLanguage) {
  struct Case {
    std::vector<std::string> languages;
    std::string selected;
  };
  // The first configured language wins. An empty list falls back to "en".
  for (const Case& c : {Case{{"German", "English"}, "German"}, Case{{}, "en"}}) {
    velto::testing::ScopedHome home;
    auto store = settings::NewSettingsService();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SetLanguages(c.languages));
    Fakes fakes;
    App app(fakes.Deps());
    shell::CancelToken token;
    app.ServiceStartup(token);
    EXPECT_EQ(AppAccess::SelectedLanguage(app), c.selected);
    token.Cancel();
    app.ServiceShutdown();
  }
}

TEST_F(StartupTest, EarlyStoreIsKeptAndNoSecondOneIsMade) {
  auto deps = fakes_.Deps();
  int made = 0;
  // This factory counts calls and fails, so any attempt to build a second store would show in
  // made.
  deps.make_settings = [&made]() -> Result<std::unique_ptr<settings::SettingsService>> {
    ++made;
    return Fail("unexpected");
  };
  auto early = settings::NewSettingsService();
  ASSERT_TRUE(early);
  std::shared_ptr<settings::SettingsService> store = std::move(*early);
  app_ = std::make_unique<App>(std::move(deps));
  // Must come before ServiceStartup so start-up sees the store.
  app_->SetEarlySettingsService(store);
  app_->ServiceStartup(token_);
  EXPECT_EQ(made, 0);
  // The App holds the very same shared store, not a copy.
  EXPECT_EQ(AppAccess::Settings(*app_), store);
  auto messages = log_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "settings service already initialized (early init)"),
            messages.end());
}

TEST_F(StartupTest, FailedStoresAreLoggedAndStartupCarriesOn) {
  auto deps = fakes_.Deps();
  // All three factories fail. Start-up logs each failure and goes on to the updater and the model
  // check.
  deps.home_dir = []() -> Result<std::filesystem::path> { return Fail("HOME is not set"); };
  deps.make_permissions = []() -> Result<std::unique_ptr<PermissionsPort>> { return Fail("no display"); };
  deps.make_settings = []() -> Result<std::unique_ptr<settings::SettingsService>> { return Fail("disk full"); };
  app_ = std::make_unique<App>(std::move(deps));
  app_->ServiceStartup(token_);
  EXPECT_TRUE(InOrder(log_.Messages(), {"failed to get user home directory", "failed to initialize permissions service",
                                        "failed to initialize settings service", "updater service initialized",
                                        "no speech model installed yet: dictation starts once one is downloaded or "
                                        "put in place"}));
  // With no home directory no history store is made. Without settings the language falls back to
  // "en".
  EXPECT_EQ(AppAccess::History(*app_), nullptr);
  EXPECT_EQ(AppAccess::Settings(*app_), nullptr);
  EXPECT_EQ(AppAccess::SelectedLanguage(*app_), "en");
}

TEST_F(StartupTest, ShutdownStopsTheRunningDictationThenTheServicesInOrder) {
  Make();
  app_->ServiceStartup(token_);
  // The callback journals when shut-down cancels the running dictation.
  AppAccess::BeginDictation(*app_, [j = fakes_.journal] { j->Add("dictation: cancel"); });
  token_.Cancel();
  app_->ServiceShutdown();
  // The dictation is cancelled before hotkeys, audio, transcription and the language model are
  // stopped, in that order.
  EXPECT_TRUE(InOrder(fakes_.journal->Lines(), {"dictation: cancel", "hotkeys: stop", "audio: stop",
                                                "transcription: close", "llm: stop"}));
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  EXPECT_TRUE(shell_.TrayItem()->Removed());
  // Resetting here makes TearDown skip a second ServiceShutdown.
  app_.reset();
}

TEST_F(StartupTest, AudioLevelsAreEmittedOnlyWhileADictationRuns) {
  Make();
  app_->ServiceStartup(token_);
  // A level reported with no dictation running emits no event.
  fakes_.audio->Level(0.5f);
  auto count = [&] {
    int n = 0;
    for (const auto& e : shell_.Events()) n += e.name == "audio:level";
    return n;
  };
  EXPECT_EQ(count(), 0);
  AppAccess::BeginDictation(*app_, nullptr);
  fakes_.audio->Level(0.25f);
  EXPECT_EQ(count(), 1);
  // 0.25 is exact as a float, so comparing it against the double in the JSON is exact.
  EXPECT_EQ(shell_.Events().back().data, (Json{{"level", 0.25}}));
}

TEST_F(StartupTest, RebuiltMenuListsRecentDictationsAndCopiesTheirFullText) {
  Make();
  app_->ServiceStartup(token_);
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return TrayRebuilt(); }));
  // The history store exists only after start-up, so it is read after ServiceStartup.
  auto history = AppAccess::History(*app_);
  ASSERT_NE(history, nullptr);
  history::TranscriptionEntry first;
  first.Original = "first words";
  ASSERT_TRUE(history->Add(first));
  history::TranscriptionEntry second;
  second.Original = "raw text";
  second.Polished = "Polished\ntext";
  ASSERT_TRUE(history->Add(second));
  ASSERT_TRUE(AppAccess::Settings(*app_)->SetActiveOverridePersonality("formal"));
  // A direct call still logs the same mouse-enter message.
  app_->tray_menu().RebuildTrayMenu();
  EXPECT_NE(log_.Text().find("RebuildTrayMenu: called from mouse enter handler"), std::string::npos);
  auto menu = shell_.TrayItem()->CurrentMenu();
  // Two recent entries replace the placeholder, so the menu grows from seven to eight items. The
  // newest entry comes first at index 4.
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu[2].submenu[3].label, "\u2713 Formal");
  // The label prefers the polished text, with its newline turned into a space. The click copies
  // the full polished text, newline included.
  EXPECT_EQ(menu[4].label, "Polished text");
  EXPECT_EQ(menu[5].label, "first words");
  menu[4].on_click();
  EXPECT_EQ(shell_.Clipboard(), "Polished\ntext");
  // An override chosen in the rebuilt menu is stored, announced and moves the check mark.
  menu[2].submenu[1].on_click();
  EXPECT_EQ(AppAccess::Settings(*app_)->GetActiveOverridePersonality(), "casual");
  EXPECT_EQ(shell_.Events().back().data, (Json{{"personality", "casual"}}));
  // The menu is read again because the override click rebuilds it.
  EXPECT_EQ(shell_.TrayItem()->CurrentMenu()[2].submenu[1].label, "\u2713 Casual");
}

TEST(TrayLabel, TruncationRule) {
  // 40 a's, one space and 39 b's make 80 characters.
  std::string eighty = std::string(40, 'a') + " " + std::string(39, 'b');
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is 50, leaving 47 bytes before "...". The 80-character case cuts back to the space
  // after the a's. 60 x's keep 47. Newlines become spaces and edge spaces are trimmed. In the last
  // case, 10 x bytes plus 18 two-byte characters make 46 bytes, and one more would make 48.
  const Case cases[] = {
      {"short text", "short text"},
      {eighty, std::string(40, 'a') + "..."},
      {std::string(60, 'x'), std::string(47, 'x') + "..."},
      {"line one\nline two\r\n", "line one line two"},
      {"  padded  ", "padded"},
      // 'é' is two bytes: 23 of them make 46 bytes, the 24th would cross byte 47.
      {std::string(10, 'x') + [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xC3\xA9"; return s; }(),
       std::string(10, 'x') + [] { std::string s; for (int i = 0; i < 18; ++i) s += "\xC3\xA9"; return s; }() + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayMenu::TruncateText(c.in, 50), c.out) << c.in;
}

}  // namespace
}  // namespace velto::app
