// RestartApp: the same executable again, after this instance.
#include <format>
#include <system_error>

#include "app/update_ops.h"
#include "logging/log.h"

namespace velto::app {

Status UpdateOps::RestartApp() {
  AppDeps& deps = core_.Deps();
  auto exe = deps.executable_path();
  if (!exe) return Fail(std::format("failed to get executable path: {}", exe.error().message()));
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  if (ec) return Fail(std::format("failed to resolve executable path: {}", ec.message()));
  // No application bundle on Linux: the executable itself is started again.
  logging::Info("restarting dev binary", {{"path", resolved}});
  if (auto started = deps.relaunch(resolved); !started) {
    return Fail(std::format("failed to relaunch binary: {}", started.error().message()));
  }
  if (shell::Shell* shell = core_.Handles().shell; shell != nullptr) shell->Quit();
  return Ok();
}

}  // namespace velto::app
