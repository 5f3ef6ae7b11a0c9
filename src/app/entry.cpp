#include "app/entry.h"

#include "logging/log.h"

namespace velto::app {

shell::WindowOptions MainWindowOptions() {
  shell::WindowOptions o;
  o.name = "main";
  o.title = "velto";
  o.width = 1126;
  o.height = 768;
  // The smallest size at which the narrow layout (below 768 px the sidebar becomes a sheet)
  // still fits: a settings row holds its title beside a 256 px shortcut field within the view's
  // margins, and a first-run step its content with the window bar above it.
  o.min_width = 560;
  o.min_height = 480;
  o.route = "/";
  o.frameless = true;
  o.transparent = true;
  o.corner_radius = 16;  // the main layout's rounded-2xl
  o.visible = true;
  o.centered = true;
  o.resizable = true;
  return o;
}

shell::WindowOptions OverlayWindowOptions() {
  shell::WindowOptions o;
  o.name = "overlay";
  o.title = "velto overlay";
  o.width = 94;  // the idle pill, until the page reports its size
  o.height = 36;
  o.route = "/overlay/";
  o.frameless = true;
  // The page reports the pill's size plus 4 pixels and centres the pill in it: the window is
  // the pill, rounded at half its height, with a 2-pixel margin.
  o.transparent = true;
  o.corner_radius = 1000;
  o.shape_inset = 2;
  o.background = 0x000000;  // the pill's own black
  o.always_on_top = true;
  o.visible = false;
  o.centered = true;
  o.resizable = false;
  o.focusable = false;
  o.skip_taskbar = true;
  o.shadow = false;
  return o;
}

shell::Menu FirstMenu(App& app, shell::Shell& shell, shell::Window* main_window,
                      const std::shared_ptr<settings::SettingsService>& early) {
  shell::Menu menu;
  menu.push_back(shell::MenuItem::Item("Show Velto", [&shell, main_window] {
    main_window->Show();
    shell.RunOnMainAndWait([main_window] { main_window->Focus(); });
  }));
  menu.push_back(shell::MenuItem::Separator());
  if (early) {
    std::string current = early->GetActiveOverridePersonality();
    std::weak_ptr<settings::SettingsService> weak = early;
    menu.push_back(shell::MenuItem::Submenu(
        "Override Personality", BuildOverrideItems(current, [&app, weak](const std::string& id) {
          if (auto store = weak.lock()) static_cast<void>(store->SetActiveOverridePersonality(id));
          app.tray_menu().EmitOverrideChanged(id);
        })));
    menu.push_back(shell::MenuItem::Separator());
  }
  menu.push_back(shell::MenuItem::Item("Quit Velto", [&shell] { shell.Quit(); }));
  return menu;
}

Status RunVelto(shell::Shell& shell, EntryOptions options) {
  std::shared_ptr<settings::SettingsService> early;
  auto made = options.make_early_settings ? options.make_early_settings() : settings::NewSettingsService();
  if (!made) {
    logging::Print("Warning: failed to initialize settings service early: " + made.error().message());
  } else {
    early = std::move(*made);
  }

  // Shared with the call handler, so that a call still running on a worker keeps App alive.
  std::shared_ptr<App> app = options.make_app ? options.make_app() : std::make_unique<App>();
  if (early) app->SetEarlySettingsService(early);

  shell.SetCallHandler([app](std::uint32_t id, const Json& args) { return app->Dispatch(id, args); });
  app->SetApp(&shell);

  shell::Window* main_window = shell.CreateWindow(MainWindowOptions());
  main_window->OnClosing([main_window] {
    main_window->Hide();
    return true;  // hidden, not closed
  });
  // Ctrl+Q quits as "Quit Velto" does; the window's close button only hides it. While a page
  // records a shortcut the keys are the shortcut's, so Ctrl+Q goes to the recorder instead.
  main_window->OnQuitShortcut([&shell, app] {
    if (app->hotkey_ops().Recording()) return false;
    logging::Info("quit requested with Ctrl+Q");
    shell.Quit();
    return true;
  });
  shell::Window* overlay = shell.CreateWindow(OverlayWindowOptions());
  app->RegisterWindows(main_window, overlay);
  // A second launch shows this instance's main window.
  shell.OnSecondInstance([main_window] {
    main_window->Show();
    main_window->Focus();
  });

  std::string icon = options.icon.empty() ? TrayIcon() : options.icon;
  shell::Tray* tray = shell.CreateTray();
  tray->SetIcon(icon);
  tray->SetMenu(FirstMenu(*app, shell, main_window, early));
  app->SetSystemTray(tray, icon);

  if (options.before_run) options.before_run(*app);
  App* a = app.get();
  auto run = shell.Run({[a](const shell::CancelToken& ctx) { a->ServiceStartup(ctx); },
                        [a] { a->ServiceShutdown(); }});
  shell.SetCallHandler(nullptr);
  if (!run) {
    logging::Print(run.error().message());
    return run;
  }
  return Ok();
}

}  // namespace velto::app
