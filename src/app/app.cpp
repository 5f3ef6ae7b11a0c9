#include "app/app.h"

#include <utility>

#include "logging/log.h"

namespace velto::app {

App::App(AppDeps deps) : core_(std::move(deps)) {}

App::~App() {
  core_.JoinWorkers();
  core_.JoinDelayed();
}

void App::SetApp(shell::Shell* shell) { core_.SetShell(shell); }

void App::RegisterWindows(shell::Window* main_window, shell::Window* overlay_window) {
  core_.SetWindows(main_window, overlay_window);
}

void App::SetSystemTray(shell::Tray* tray, std::string icon) { core_.SetTray(tray, std::move(icon)); }

void App::SetEarlySettingsService(std::shared_ptr<settings::SettingsService> store) {
  core_.SetSettings(std::move(store));
}

// History, permissions and settings, each logged; a failure leaves that store absent.
void App::InitializeStores() {
  AppDeps& deps = core_.Deps();
  auto home = deps.home_dir();
  if (!home) {
    logging::Error("failed to get user home directory", {{"error", home.error()}});
  } else {
    auto history = deps.make_history(*home / ".velto");
    if (!history) {
      logging::Error("failed to initialize history service", {{"error", history.error()}});
    } else {
      core_.SetHistory(std::move(*history));
      logging::Info("history service initialized successfully");
    }
  }

  auto permissions = deps.make_permissions();
  if (!permissions) {
    logging::Error("failed to initialize permissions service", {{"error", permissions.error()}});
  } else {
    core_.SetPermissions(std::move(*permissions));
    logging::Info("permissions service initialized successfully");
  }

  if (core_.Settings()) {
    logging::Info("settings service already initialized (early init)");
  } else {
    auto made = deps.make_settings();
    if (!made) {
      logging::Error("failed to initialize settings service", {{"error", made.error()}});
    } else {
      core_.SetSettings(std::move(*made));
      logging::Info("settings service initialized successfully");
    }
  }
  // Page calls waiting for a store go on with what exists now.
  core_.MarkStoresSettled();
}

// The selected language, the language model's prompts and a speech model: the one the user
// chose, or the best one installed.
void App::LoadSpeechModel(const std::shared_ptr<settings::SettingsService>& store) {
  AppDeps& deps = core_.Deps();
  if (store) {
    std::vector<std::string> languages = store->GetLanguages();
    if (!languages.empty()) core_.SetSelectedLanguage(languages.front());
    deps.llm->ConnectSettings(store);
    logging::Info("LLM service wired to settings service for custom prompts");
    deps.recognition->SetUnloadTimeout(store->GetSettings().ModelUnloadTimeout);
  }

  logging::Info("updater service initialized");

  deps.audio->SetAudioLevelCallback([this](float level) { dictation_.OnAudioLevel(level); });

  // The folder is watched before it is looked at: a model put there in between is not missed.
  model_ops_.WatchModelDirectory();
  model_ops_.LoadAtStartup(store);
}

void App::ServiceStartup(const shell::CancelToken& ctx) {
  AppDeps& deps = core_.Deps();
  core_.SetStartupToken(ctx);
  if (shell::Shell* shell = core_.Handles().shell; shell != nullptr) {
    deps.recognition->SetShell(shell);
    deps.llm->SetShell(shell);
    deps.text_injector->SetShell(shell);
  }
  // The hotkeys' own presses never reach the focused window: they move no caret, and an empty
  // dictation's press changes nothing about the spacing of the next one.
  deps.hotkeys->SetPressObserver([&core = core_](std::chrono::steady_clock::time_point at) {
    core.Deps().text_injector->NoteOwnPress(at);
  });
  deps.updater->CleanupStaleArtifacts();

  InitializeStores();
  LoadSpeechModel(core_.Settings());

  std::shared_ptr<PermissionsPort> perms = core_.Permissions();
  bool complete = perms == nullptr || perms->IsOnboardingComplete();
  logging::Debug("onboarding complete check", {{"complete", complete}});
  if (complete) {
    hotkey_ops_.ScheduleRegistration(ctx);
  } else {
    logging::Debug("skipping hotkey registration during onboarding");
  }

  core_.StartDelayed(ctx, deps.tray_rebuild_delay, [this] {
    logging::Info("TRAY MENU: rebuilding after startup delay");
    tray_menu_.Rebuild();
  });
  // Recordings of dictations that stored nothing, left by earlier runs.
  core_.StartDelayed(ctx, std::chrono::milliseconds(0),
                     [this] { history_ops_.RemoveUnnamedRecordings(std::chrono::hours(24)); });
}

void App::ServiceShutdown() {
  AppDeps& deps = core_.Deps();
  core_.MarkStoresSettled();  // start-up may never have run: page calls stop waiting
  // Delayed start-up tasks see the cancelled token and end.
  core_.JoinDelayed();
  model_ops_.StopWatching();
  if (dictation_.IsTranscribing()) dictation_.StopTranscription();
  dictation_.CutCaptureTail();  // capture stops now: no tail to wait for
  deps.hotkeys->Stop();
  if (auto s = deps.audio->Stop(); !s) logging::Debug("audio stop failed", {{"error", s.error()}});
  // Running pipelines still need recognition and the language model.
  if (!dictation_.WaitForPipelines(deps.dictation.shutdown_pipeline_wait)) {
    logging::Warn("post-processing still running at shut-down");
  }
  core_.WorkersQuit().Cancel();  // a pipeline still running skips its remaining delays and hides
  if (auto s = deps.recognition->Close(); !s) {
    logging::Debug("transcription close failed", {{"error", s.error()}});
  }
  if (auto s = deps.llm->Stop(); !s) logging::Debug("llm stop failed", {{"error", s.error()}});
  if (shell::Tray* tray = core_.Handles().tray; tray != nullptr) tray->Remove();
  logging::Info("services stopped");
}

}  // namespace velto::app
