/*
 * Forwards the first-run pages' permission and onboarding operations to the permissions port that
 * core_.AwaitPermissions returns, with a fixed answer for each when it returns nothing, and
 * reveals the log file on the desktop. NewPermissionsPort wraps a permissions service as that
 * port, and each of its methods calls the matching service method. OpenLogFile first asks the file
 * manager over the session bus to show the file. Only if that call fails does it start xdg-open
 * under a watch. Both are given the URI that FileUri builds.
 */
#include "app/permission_ops.h"

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace velto::app {
namespace {

// Returned as the failure of CompleteOnboarding and ResetOnboarding when AwaitPermissions yields
// no port.
constexpr const char* kNoPermissions = "permissions service not initialized";
// The D-Bus call gives up after 5 s; the process gets a little longer before it is killed.
constexpr std::chrono::milliseconds kShowItemsLimit{8000};

class ServicePermissions final : public PermissionsPort {
 public:
  explicit ServicePermissions(std::unique_ptr<permissions::PermissionsService> service)
      : service_(std::move(service)) {}
  bool IsOnboardingComplete() override { return service_->IsOnboardingComplete(); }
  // The one override whose service method has another name: the port's status string comes from
  // CheckAccessibility.
  std::string AccessibilityStatus() override { return service_->CheckAccessibility(); }
  permissions::PermissionsState GetPermissionsState() override { return service_->GetPermissionsState(); }
  void RequestMicrophonePermission() override { service_->RequestMicrophonePermission(); }
  Status OpenAccessibilitySettings() override { return service_->OpenAccessibilitySettings(); }
  Status OpenMicrophoneSettings() override { return service_->OpenMicrophoneSettings(); }
  Status CompleteOnboarding() override { return service_->CompleteOnboarding(); }
  Status ResetOnboarding() override { return service_->ResetOnboarding(); }

 private:
  std::unique_ptr<permissions::PermissionsService> service_;
};

}  // namespace

std::unique_ptr<PermissionsPort> NewPermissionsPort(std::unique_ptr<permissions::PermissionsService> service) {
  return std::make_unique<ServicePermissions>(std::move(service));
}

std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

permissions::PermissionsState PermissionOps::GetPermissionsState() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return {permissions::kUnknown, permissions::kUnknown};
  return perms->GetPermissionsState();
}

bool PermissionOps::AllPermissionsGranted() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return false;
  auto state = perms->GetPermissionsState();
  // Anything other than kGranted for either permission, kUnknown included, gives false.
  return state.accessibility == permissions::kGranted && state.microphone == permissions::kGranted;
}

void PermissionOps::RequestMicrophonePermission() {
  if (auto perms = core_.AwaitPermissions()) perms->RequestMicrophonePermission();
}

void PermissionOps::OpenAccessibilitySettings() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return;
  if (auto opened = perms->OpenAccessibilitySettings(); !opened) {
    logging::Info("accessibility settings not opened", {{"error", opened.error()}});
  }
}

void PermissionOps::OpenMicrophoneSettings() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return;
  if (auto opened = perms->OpenMicrophoneSettings(); !opened) {
    logging::Info("microphone settings not opened", {{"error", opened.error()}});
  }
}

bool PermissionOps::IsOnboardingComplete() {
  auto perms = core_.AwaitPermissions();
  // With no port, onboarding counts as complete, as the header states.
  return perms == nullptr || perms->IsOnboardingComplete();
}

Status PermissionOps::CompleteOnboarding() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return Fail(kNoPermissions);
  return perms->CompleteOnboarding();
}

Status PermissionOps::ResetOnboarding() {
  auto perms = core_.AwaitPermissions();
  if (!perms) return Fail(kNoPermissions);
  return perms->ResetOnboarding();
}

std::string PermissionOps::GetLogFilePath() { return logging::LogFilePath(); }

Status PermissionOps::OpenLogFile() {
  std::string path = logging::LogFilePath();
  if (path.empty()) return Fail("log file path not available");
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(path, ec); !ec) path = absolute.string();
  Launcher& launcher = *core_.Deps().launcher;
  // Arguments in GVariant text: the URI holds no quote (every other byte is percent-encoded),
  // and '' is the empty start-up id.
  auto shown = launcher.Run({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                             "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                             "--method", "org.freedesktop.FileManager1.ShowItems",
                             "['" + FileUri(path) + "']", "''"},
                            kShowItemsLimit);
  // Success means the gdbus call succeeded within kShowItemsLimit; xdg-open is not tried then.
  if (shown) return Ok();
  logging::Info("no file manager showed the log file; opening it", {{"error", shown.error()}});
  // The opener has kOpenerWatch (3 s) to report that nothing can open the file. One still running
  // after that counts as having opened it.
  auto opened = launcher.StartWatched({"xdg-open", FileUri(path)}, kOpenerWatch);
  if (!opened) {
    // The opener's own words (an exit status) are for the log; the page gets a plain sentence.
    logging::Warn("nothing on this desktop opened the log file", {{"error", opened.error()}, {"path", path}});
    return Fail("no application on this desktop could open the log file");
  }
  return Ok();
}

}  // namespace velto::app
