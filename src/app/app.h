// App: the core's front. It owns the services (through AppCore) and the domain objects that
// implement its operations, runs service start-up and shut-down, and dispatches the calls of
// pages (operations.list names each operation's domain; app/dispatch.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/app_lookup.h"
#include "app/core.h"
#include "app/dictation.h"
#include "app/history_ops.h"
#include "app/hotkey_ops.h"
#include "app/model_ops.h"
#include "app/permission_ops.h"
#include "app/prompt_ops.h"
#include "app/refinement_ops.h"
#include "app/settings_ops.h"
#include "app/tray_menu.h"
#include "app/update_ops.h"
#include "app/windows.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "util/json.h"

namespace velto::app {

namespace testing {
class AppAccess;
}

class App {
 public:
  explicit App(AppDeps deps = {});
  // Joins every worker before the parts go.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Entry point only (pages are refused).
  void SetApp(shell::Shell* shell);
  void RegisterWindows(shell::Window* main_window, shell::Window* overlay_window);
  void SetSystemTray(shell::Tray* tray, std::string icon);
  void SetEarlySettingsService(std::shared_ptr<settings::SettingsService> store);

  // The shell's lifecycle hooks.
  void ServiceStartup(const shell::CancelToken& ctx);
  void ServiceShutdown();

  // Runs one call from a page.
  shell::CallReply Dispatch(std::uint32_t id, const Json& args);
  std::string Name() const { return "App"; }

  // The parts: each implements the operations of its domain.
  Dictation& dictation() { return dictation_; }
  Windows& windows() { return windows_; }
  TrayMenu& tray_menu() { return tray_menu_; }
  HotkeyOps& hotkey_ops() { return hotkey_ops_; }
  SettingsOps& settings_ops() { return settings_ops_; }
  ModelOps& model_ops() { return model_ops_; }
  RefinementOps& refinement_ops() { return refinement_ops_; }
  PromptOps& prompt_ops() { return prompt_ops_; }
  HistoryOps& history_ops() { return history_ops_; }
  PermissionOps& permission_ops() { return permission_ops_; }
  AppLookup& app_lookup() { return app_lookup_; }
  UpdateOps& update_ops() { return update_ops_; }

 private:
  friend class testing::AppAccess;

  void InitializeStores();
  void LoadSpeechModel(const std::shared_ptr<settings::SettingsService>& store);

  // Declared first, destroyed last: every part refers to it.
  AppCore core_;
  Windows windows_{core_};
  TrayMenu tray_menu_{core_, windows_};
  Dictation dictation_{core_, windows_, tray_menu_};
  HotkeyOps hotkey_ops_{core_, dictation_};
  SettingsOps settings_ops_{core_, hotkey_ops_};
  ModelOps model_ops_{core_, dictation_};
  RefinementOps refinement_ops_{core_, dictation_};
  PromptOps prompt_ops_{core_};
  HistoryOps history_ops_{core_, tray_menu_, dictation_};
  PermissionOps permission_ops_{core_};
  AppLookup app_lookup_{core_};
  UpdateOps update_ops_{core_};
};

}  // namespace velto::app
