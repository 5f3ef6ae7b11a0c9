// Permissions, onboarding and the log file: the forwards of the first-run pages to the
// permissions service, and revealing the log file in the desktop's file manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/core.h"
#include "permissions/permissions.h"

namespace velto::app {

class PermissionOps : public AppPart {
 public:
  using AppPart::AppPart;

  // Without the permissions service: both "unknown", false, nothing done, true (onboarding
  // counts as complete), "permissions service not initialized".
  permissions::PermissionsState GetPermissionsState();
  bool AllPermissionsGranted();
  void RequestMicrophonePermission();
  void OpenAccessibilitySettings();
  void OpenMicrophoneSettings();
  bool IsOnboardingComplete();
  Status CompleteOnboarding();
  Status ResetOnboarding();

  // The log file's path; empty when the log set-up found no place for it.
  std::string GetLogFilePath();
  // Shows the log file in the file manager (org.freedesktop.FileManager1.ShowItems over the
  // session bus), or, when no file manager answers, opens the file with the desktop's opener
  // (xdg-open). Fails when neither did: the page then tells the user, beside the path.
  Status OpenLogFile();
};

// The permissions service as App's port.
std::unique_ptr<PermissionsPort> NewPermissionsPort(std::unique_ptr<permissions::PermissionsService> service);

// "file://" and the absolute path with every byte outside [A-Za-z0-9-._~/] percent-encoded.
std::string FileUri(const std::string& path);

// How long the opener (xdg-open) has to say that nothing can open a file or folder. An opener
// still running then shows it itself (a desktop without its own opener runs the viewer in the
// foreground).
inline constexpr std::chrono::milliseconds kOpenerWatch{3000};

}  // namespace velto::app
