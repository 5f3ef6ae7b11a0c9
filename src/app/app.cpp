#include "app/app.h"

#include <utility>

#include "logging/log.h"
#include "util/fs.h"

namespace velto::app {
namespace {

constexpr const char* kDefaultHotkey = "Ctrl+Shift+Space";
constexpr const char* kDefaultHandsFreeHotkey = "Ctrl+Shift+Enter";

}  // namespace

App::App(AppDeps deps) : deps_(std::move(deps)), context_detector_(deps_.frontmost.get()) {
  if (!deps_.audio) deps_.audio = std::make_unique<NullAudio>();
  if (!deps_.transcription) deps_.transcription = std::make_unique<NullTranscription>();
  if (!deps_.llm) deps_.llm = std::make_unique<NullLlm>();
  if (!deps_.hotkeys) deps_.hotkeys = std::make_unique<NullHotkeys>();
  if (!deps_.text_injector) deps_.text_injector = std::make_unique<NullTextInjector>();
  if (!deps_.updater) deps_.updater = std::make_unique<NullUpdater>();
  if (!deps_.make_settings) {
    deps_.make_settings = [] { return settings::NewSettingsService(); };
  }
  if (!deps_.make_history) {
    deps_.make_history = [](const std::filesystem::path& dir) { return history::NewHistoryService(dir); };
  }
  if (!deps_.make_permissions) {
    deps_.make_permissions = []() -> Result<std::unique_ptr<PermissionsPort>> {
      return Fail("permissions are not available in this build");
    };
  }
  if (!deps_.home_dir) deps_.home_dir = [] { return HomeDir(); };
}

App::~App() {
  workers_quit_.Cancel();
  // Dictation workers may start further workers while they end: join until none is left.
  while (true) {
    std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> workers;
    {
      std::lock_guard lock(workers_mu_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& w : workers) {
      if (w.first.joinable()) w.first.join();
    }
  }
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Delayed tasks end as soon as their token is cancelled; the shell cancels it at quit.
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void App::SetApp(shell::Shell* shell) {
  std::lock_guard lock(state_mu_);
  shell_ = shell;
}

void App::RegisterWindows(shell::Window* main_window, shell::Window* overlay_window) {
  std::lock_guard lock(state_mu_);
  main_window_ = main_window;
  overlay_window_ = overlay_window;
}

void App::SetSystemTray(shell::Tray* tray, std::string icon) {
  std::lock_guard lock(state_mu_);
  tray_ = tray;
  tray_icon_ = std::move(icon);
}

void App::SetEarlySettingsService(std::shared_ptr<settings::SettingsService> store) {
  std::lock_guard lock(state_mu_);
  settings_ = std::move(store);
}

std::shared_ptr<settings::SettingsService> App::Settings() {
  std::lock_guard lock(state_mu_);
  return settings_;
}

std::shared_ptr<history::HistoryService> App::History() {
  std::lock_guard lock(state_mu_);
  return history_;
}

std::string App::SelectedLanguage() {
  std::lock_guard lock(state_mu_);
  return selected_language_;
}

bool App::HotkeysRegistered() {
  std::lock_guard lock(state_mu_);
  return hotkeys_registered_;
}

void App::Emit(const std::string& name, const Json& data) {
  shell::Shell* shell;
  {
    std::lock_guard lock(state_mu_);
    shell = shell_;
  }
  if (shell != nullptr) shell->Emit(name, data);
}

void App::StartDelayed(const shell::CancelToken& ctx, std::chrono::milliseconds delay,
                       std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([ctx, delay, fn = std::move(fn)] {
    if (ctx.WaitFor(delay)) return;  // the application is quitting
    fn();
  });
}

void App::ServiceStartup(const shell::CancelToken& ctx) {
  shell::Shell* shell;
  {
    std::lock_guard lock(state_mu_);
    ctx_ = ctx;
    shell = shell_;
  }
  if (shell != nullptr) {
    deps_.transcription->SetApp(shell);
    deps_.llm->SetApp(shell);
    deps_.text_injector->SetApp(shell);
  }
  deps_.updater->CleanupStaleArtifacts();

  auto home = deps_.home_dir();
  if (!home) {
    logging::Error("failed to get user home directory", {{"error", home.error()}});
  } else {
    auto history = deps_.make_history(*home / ".velto");
    if (!history) {
      logging::Error("failed to initialize history service", {{"error", history.error()}});
    } else {
      {
        std::lock_guard lock(state_mu_);
        history_ = std::move(*history);
      }
      logging::Info("history service initialized successfully");
    }
  }

  auto permissions = deps_.make_permissions();
  if (!permissions) {
    logging::Error("failed to initialize permissions service", {{"error", permissions.error()}});
  } else {
    {
      std::lock_guard lock(state_mu_);
      permissions_ = std::move(*permissions);
    }
    logging::Info("permissions service initialized successfully");
  }

  std::shared_ptr<settings::SettingsService> store = Settings();
  if (store) {
    logging::Info("settings service already initialized (early init)");
  } else {
    auto made = deps_.make_settings();
    if (!made) {
      logging::Error("failed to initialize settings service", {{"error", made.error()}});
    } else {
      store = std::move(*made);
      {
        std::lock_guard lock(state_mu_);
        settings_ = store;
      }
      logging::Info("settings service initialized successfully");
    }
  }

  std::string model = kDefaultSpeechModel;
  if (store) {
    std::vector<std::string> languages = store->GetLanguages();
    if (!languages.empty()) {
      std::lock_guard lock(state_mu_);
      selected_language_ = languages.front();
    }
    deps_.llm->ConnectSettings(store);
    logging::Info("LLM service wired to settings service for custom prompts");
    settings::Settings s = store->GetSettings();
    // The model the user chose last, when its file is still there.
    if (!s.ActiveWhisperModel.empty() && deps_.transcription->ModelFilePresent(s.ActiveWhisperModel)) {
      model = s.ActiveWhisperModel;
    }
    deps_.transcription->SetUnloadTimeout(s.ModelUnloadTimeout);
  }

  logging::Info("updater service initialized");

  deps_.audio->SetAudioLevelCallback([this](float level) { OnAudioLevel(level); });

  logging::Info("starting transcription service initialization", {{"model", model}});
  auto loaded = deps_.transcription->Initialize(model);
  if (!loaded) {
    logging::Error("failed to initialize transcription service", {{"error", loaded.error()}});
    logging::Error("service state after failed init",
                   {{"isInitialized", deps_.transcription->IsInitialized()}});
  } else {
    logging::Info("transcription service initialized successfully");
    logging::Info("transcription service ready",
                  {{"isInitialized", deps_.transcription->IsInitialized()}});
    std::lock_guard lock(state_mu_);
    initialization_done_ = true;
  }

  std::shared_ptr<PermissionsPort> perms;
  {
    std::lock_guard lock(state_mu_);
    perms = permissions_;
  }
  bool complete = perms == nullptr || perms->IsOnboardingComplete();
  logging::Debug("onboarding complete check", {{"complete", complete}});

  if (complete) {
    logging::Debug("registering ApplicationStarted event listener");
    auto guard = std::make_shared<OnceGuard>();
    if (shell != nullptr) {
      shell->Subscribe(shell::AppEvent::kApplicationStarted, [this, guard] {
        logging::Debug("ApplicationStarted event received");
        RegisterOnce(guard, "events.Common.ApplicationStarted");
      });
      shell->Subscribe(shell::AppEvent::kLaunchFinished, [this, guard] {
        logging::Debug("LaunchFinished event received");
        RegisterOnce(guard, "events.LaunchFinished");
      });
    }
    StartDelayed(ctx, deps_.hotkey_fallback_delay, [this, guard] { RegisterOnce(guard, "timer fallback"); });
  } else {
    logging::Debug("skipping hotkey registration during onboarding");
  }

  StartDelayed(ctx, deps_.tray_rebuild_delay, [this] {
    logging::Info("TRAY MENU: rebuilding after startup delay");
    RebuildTray();
  });
}

void App::RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source) {
  {
    std::lock_guard lock(guard->mu);  // held through the registration: later triggers wait
    if (!guard->registered) {
      logging::Debug("registering hotkeys", {{"source", source}});
      guard->registered = true;
      RegisterHotkeys();
    }
  }
  if (deps_.on_hotkey_trigger) deps_.on_hotkey_trigger(source);
}

void App::RegisterHotkeys() {
  std::string hotkey = kDefaultHotkey;
  std::string hands_free = kDefaultHandsFreeHotkey;
  if (auto store = Settings()) {
    settings::Settings s = store->GetSettings();
    if (!s.Hotkey.empty()) {
      hotkey = s.Hotkey;
      if (!s.HandsFreeHotkey.empty()) hands_free = s.HandsFreeHotkey;
    }
  }
  auto started = deps_.hotkeys->StartWithRelease(
      hotkey, hands_free, [this] { OnHotkeyPressed(); }, [this] { OnHotkeyReleased(); });
  if (!started) {
    logging::Error("failed to register global hotkey", {{"error", started.error()}});
    std::shared_ptr<PermissionsPort> perms;
    {
      std::lock_guard lock(state_mu_);
      perms = permissions_;
    }
    bool granted = perms != nullptr && perms->AccessibilityStatus() == "granted";
    Json data = Json::object();
    data["error"] = started.error().message();
    data["accessibilityGranted"] = granted;
    Emit("hotkey:registration-failed", data);
  } else {
    logging::Info("global hotkeys registered successfully");
    {
      std::lock_guard lock(state_mu_);
      hotkeys_registered_ = true;
    }
    Emit("hotkey:registration-success", nullptr);
  }
  deps_.hotkeys->SetHandsFreeCallback([this](bool enabled) { OnHandsFreeToggle(enabled); });
}

void App::OnAudioLevel(float level) {
  {
    std::lock_guard lock(state_mu_);
    if (!transcription_running_) return;
  }
  logging::Debug("emitting audio level", {{"level", level}});
  Json data = Json::object();
  data["level"] = level;
  Emit("audio:level", data);
}

bool App::IsReady() {
  bool done;
  {
    std::lock_guard lock(state_mu_);
    done = initialization_done_;
  }
  return done && deps_.transcription->IsInitialized();
}

bool App::IsTranscribing() {
  std::lock_guard lock(state_mu_);
  return transcription_running_;
}

void App::ServiceShutdown() {
  // Delayed start-up tasks see the cancelled token and end.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
  if (IsTranscribing()) StopTranscription();
  deps_.hotkeys->Stop();
  if (auto s = deps_.audio->Stop(); !s) logging::Debug("audio stop failed", {{"error", s.error()}});
  // Running pipelines still need recognition and the language model.
  if (!WaitForPipelines(deps_.dictation.shutdown_pipeline_wait)) {
    logging::Warn("post-processing still running at shut-down");
  }
  workers_quit_.Cancel();  // a pipeline still running skips its remaining delays and hides
  if (auto s = deps_.transcription->Close(); !s) {
    logging::Debug("transcription close failed", {{"error", s.error()}});
  }
  if (auto s = deps_.llm->Stop(); !s) logging::Debug("llm stop failed", {{"error", s.error()}});
  shell::Tray* tray;
  {
    std::lock_guard lock(state_mu_);
    tray = tray_;
  }
  if (tray != nullptr) tray->Remove();
  logging::Info("services stopped");
}

void App::ShowMainWindow() {
  shell::Window* window;
  {
    std::lock_guard lock(state_mu_);
    window = main_window_;
  }
  if (window == nullptr) return;
  window->Show();
  window->SetAlwaysOnTop(true);
  window->SetAlwaysOnTop(false);
  window->Focus();
}

void App::EmitOverrideChanged(std::string personality) {
  Json data = Json::object();
  data["personality"] = std::move(personality);
  Emit("override:changed", data);
}

}  // namespace velto::app
