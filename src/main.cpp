// Velto's entry point: the log, the desktop shell, then App with its windows and tray.
#include <cstdio>
#include <utility>

#include "app/entry.h"
#include "app/wiring.h"
#include "logging/log.h"
#include "shell/gtk_shell.h"
#include "shell/web_assets.h"
#include "util/fs.h"

int main() {
  velto::logging::Init();

  velto::shell::GtkShellOptions options;
  options.assets = velto::shell::WebAssets();
  if (auto data = velto::DataDir()) options.data_dir = (*data / "webview").string();
  auto shell = velto::shell::GtkShell::Create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "velto: %s\n", shell.error().message().c_str());
    velto::logging::Print(shell.error().message());
    return 1;
  }
  if ((*shell)->IsRemote()) {
    velto::logging::Info("velto is already running; showing its main window");
    return 0;
  }
  // One process per data directory, even where the check above cannot run (no session bus):
  // two would write the same stores. Held until the process ends.
  velto::DataDirLock data_lock;
  if (auto data = velto::DataDir()) {
    auto locked = velto::LockDataDir(*data);
    if (!locked) {
      std::fprintf(stderr, "velto: %s\n", locked.error().message().c_str());
      velto::logging::Error("cannot start", {{"error", locked.error()}});
      return 1;
    }
    data_lock = std::move(*locked);
  }
  velto::app::EntryOptions entry;
  entry.make_app = [] { return std::make_unique<velto::app::App>(velto::app::RealServices()); };
  auto run = velto::app::RunVelto(**shell, std::move(entry));
  return run ? 0 : 1;
}
