/*
 * AppCore's behaviour: empty dependencies get defaults once, at construction, and never change
 * after. The shell handles, start-up token, stores and language live under the leaf lock mu_ and
 * are copied in and out. Page calls block on a per-store readiness signal until start-up either
 * makes that store or settles all of them. Dictation workers and delayed start-up tasks run in
 * separate thread groups and are joined separately.
 */
#include "app/core.h"

#include <unistd.h>

#include <utility>

#include "util/fs.h"
#include "util/process.h"

namespace velto::app {

namespace {

// Each missing port becomes its Null implementation. The permissions factory defaults to one that
// always fails, so without an injected factory the permissions store stays absent.
AppDeps WithDefaults(AppDeps deps) {
  if (!deps.audio) deps.audio = std::make_unique<NullAudio>();
  if (!deps.recognition) deps.recognition = std::make_unique<NullRecognition>();
  if (!deps.llm) deps.llm = std::make_unique<NullLlm>();
  if (!deps.hotkeys) deps.hotkeys = std::make_unique<NullHotkeys>();
  if (!deps.text_injector) deps.text_injector = std::make_unique<NullTextInjector>();
  if (!deps.updater) deps.updater = std::make_unique<NullUpdater>();
  if (!deps.applications) deps.applications = std::make_unique<NullApplications>();
  if (!deps.make_settings) {
    deps.make_settings = [] { return settings::NewSettingsService(); };
  }
  if (!deps.make_history) {
    deps.make_history = [](const std::filesystem::path& dir) { return history::NewHistoryService(dir); };
  }
  if (!deps.make_permissions) {
    deps.make_permissions = []() -> Result<std::unique_ptr<PermissionsPort>> {
      return Fail("permissions are not available in this build");
    };
  }
  if (!deps.home_dir) deps.home_dir = [] { return HomeDir(); };
  if (!deps.launcher) deps.launcher = NewSystemLauncher();
  if (!deps.now) deps.now = [] { return std::chrono::steady_clock::now(); };
  if (!deps.executable_path) deps.executable_path = [] { return ExecutablePath(); };
  if (!deps.relaunch) {
    deps.relaunch = [](const std::filesystem::path& exe) {
      // The relaunch helper is given this process's id and a 30-second bound.
      return RelaunchAfterExit(exe, ::getpid(), std::chrono::seconds(30));
    };
  }
  return deps;
}

}  // namespace

// detector_ reads deps_.frontmost after WithDefaults has filled deps_, which relies on deps_ being
// declared first; frontmost gets no default, so the pointer may be null.
AppCore::AppCore(AppDeps deps)
    : deps_(WithDefaults(std::move(deps))), detector_(deps_.frontmost.get()) {}

void AppCore::SetShell(shell::Shell* shell) {
  std::lock_guard lock(mu_);
  handles_.shell = shell;
}

void AppCore::SetWindows(shell::Window* main_window, shell::Window* overlay_window) {
  std::lock_guard lock(mu_);
  handles_.main_window = main_window;
  handles_.overlay_window = overlay_window;
}

void AppCore::SetTray(shell::Tray* tray, std::string icon) {
  std::lock_guard lock(mu_);
  handles_.tray = tray;
  tray_icon_ = std::move(icon);
}

ShellHandles AppCore::Handles() { return Read(handles_); }

void AppCore::SetStartupToken(const shell::CancelToken& ctx) { Write(ctx_, std::optional(ctx)); }

bool AppCore::Started() {
  std::lock_guard lock(mu_);
  return ctx_.has_value();
}

// All three must hold: a token is set, it is not cancelled, and both the shell and the main window
// are set.
bool AppCore::ContextValid() {
  std::lock_guard lock(mu_);
  return ctx_.has_value() && !ctx_->Cancelled() && handles_.Windows();
}

bool AppCore::Quitting() {
  // The workers' token is checked first, so after shut-down cancels it this is true even while the
  // shell's token is still live.
  if (workers_quit_.Cancelled()) return true;
  std::lock_guard lock(mu_);
  return ctx_.has_value() && ctx_->Cancelled();
}

std::shared_ptr<settings::SettingsService> AppCore::Settings() { return Read(settings_); }

void AppCore::SetSettings(std::shared_ptr<settings::SettingsService> store) {
  // This is computed before the move empties store. A null store leaves the signal unset, so
  // waiters go on waiting until MarkStoresSettled or store_wait ends.
  bool made = store != nullptr;
  Write(settings_, std::move(store));
  if (made) settings_ready_.Set();
}

std::shared_ptr<history::HistoryService> AppCore::History() { return Read(history_); }

void AppCore::SetHistory(std::shared_ptr<history::HistoryService> store) {
  bool made = store != nullptr;
  Write(history_, std::move(store));
  if (made) history_ready_.Set();
}

std::shared_ptr<PermissionsPort> AppCore::Permissions() { return Read(permissions_); }

void AppCore::SetPermissions(std::shared_ptr<PermissionsPort> permissions) {
  bool made = permissions != nullptr;
  Write(permissions_, std::move(permissions));
  if (made) permissions_ready_.Set();
}

// With the default store_wait this waits up to 10000 ms, then returns whatever is stored, which
// may be null.
std::shared_ptr<settings::SettingsService> AppCore::AwaitSettings() {
  return Await(settings_ready_, settings_);
}

std::shared_ptr<history::HistoryService> AppCore::AwaitHistory() { return Await(history_ready_, history_); }

std::shared_ptr<PermissionsPort> AppCore::AwaitPermissions() { return Await(permissions_ready_, permissions_); }

// All three signals are set even for stores that were never made; later Await calls then return at
// once.
void AppCore::MarkStoresSettled() {
  history_ready_.Set();
  permissions_ready_.Set();
  settings_ready_.Set();
}

std::string AppCore::SelectedLanguage() { return Read(selected_language_); }

void AppCore::SetSelectedLanguage(std::string language) { Write(selected_language_, std::move(language)); }

bool AppCore::InitializationDone() { return Read(initialization_done_); }

void AppCore::MarkInitializationDone() { Write(initialization_done_, true); }

void AppCore::Emit(const std::string& name, const Json& data) {
  shell::Shell* shell = Handles().shell;
  if (shell != nullptr) shell->Emit(name, data);
}

void AppCore::HistoryChanged() { Emit("history:changed", Json()); }

// With an override personality "p", this answers ("general", "p"). Otherwise, with auto-context
// off and an empty default category, the category becomes "general". If the last front application
// "x" has its own context, it becomes "app:x". Without a store the personality is "original".
std::pair<std::string, std::string> AppCore::EffectiveContext() {
  auto store = Settings();
  if (store) {
    std::string override_personality = store->GetActiveOverridePersonality();
    if (!override_personality.empty()) return {"general", override_personality};
  }
  context::AppContext last = detector_.GetLastContext();
  std::string category;
  if (store && store->GetDisableAutoContext()) {
    category = store->GetDefaultCategory();
  } else {
    category = last.category;
  }
  if (category.empty()) category = "general";
  if (store && !last.bundle_id.empty() && store->HasAppContext(last.bundle_id)) {
    category = "app:" + last.bundle_id;
  }
  std::string personality = store ? store->GetSelectedPersonality(category) : "original";
  return {category, personality};
}

void AppCore::StartWorker(std::function<void()> fn) { workers_.Start(std::move(fn)); }

void AppCore::StartDelayed(const shell::CancelToken& ctx, std::chrono::milliseconds delay,
                           std::function<void()> fn) {
  tasks_.Start([ctx, delay, fn = std::move(fn)] {
    // The lambda holds its own copy of ctx, so a cancelled token stops the wait early and fn is
    // skipped.
    if (ctx.WaitFor(delay)) return;  // the application is quitting
    fn();
  });
}

// Delayed tasks end as soon as their token is cancelled; the shell cancels it at quit.
void AppCore::JoinDelayed() { tasks_.JoinAll(); }

void AppCore::JoinWorkers() {
  // Cancelling before joining lets workers that are waiting on delays end instead of blocking the
  // join.
  workers_quit_.Cancel();
  // Dictation workers may start further workers while they end: JoinAll joins those too.
  workers_.JoinAll();
}

}  // namespace velto::app
