// The entry point's work once the shell exists: the early settings store, App, the two
// windows, the tray item and its first menu, then running the application.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "shell/shell.h"

namespace velto::app {

struct EntryOptions {
  // The early settings store (default: settings::NewSettingsService()).
  std::function<Result<std::unique_ptr<settings::SettingsService>>()> make_early_settings;
  // App (default: App with its default collaborators).
  std::function<std::unique_ptr<App>()> make_app;
  // The tray icon PNG (default: the embedded logo).
  std::string icon;
  // Called with App and the shell set up, right before the application runs.
  std::function<void(App&)> before_run;
};

shell::WindowOptions MainWindowOptions();
shell::WindowOptions OverlayWindowOptions();

// The tray's first menu: "Show Velto", a separator, the override submenu with a separator when
// an early store exists, "Quit Velto".
shell::Menu FirstMenu(App& app, shell::Shell& shell, shell::Window* main_window,
                      const std::shared_ptr<settings::SettingsService>& early);

// Runs Velto on a shell until it quits. An error of the run is returned.
Status RunVelto(shell::Shell& shell, EntryOptions options);

// The five override choices with the check mark on `current`.
shell::Menu BuildOverrideItems(const std::string& current,
                               const std::function<void(const std::string&)>& on_choose);

// The embedded tray icon (the web interface's logo).
std::string TrayIcon();

}  // namespace velto::app
