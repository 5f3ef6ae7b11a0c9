// Permissions and the onboarding flag. On X11 there is no permission model: input control
// ("accessibility") is granted when the display offers the extensions the hotkeys, the recorder
// and the paste need, and the microphone is granted when the sound server has a capture source
// ("not_found" when it has none).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velto::permissions {

// "granted", "denied", "not_asked", "restricted" or "unknown".
inline constexpr const char* kGranted = "granted";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kNotAsked = "not_asked";
inline constexpr const char* kRestricted = "restricted";
inline constexpr const char* kUnknown = "unknown";
// The microphone's status when there is none to capture from.
inline constexpr const char* kNotFound = "not_found";

struct PermissionsState {
  PermissionsState() = default;
  PermissionsState(std::string accessibility_status, std::string microphone_status, std::string problem = "")
      : accessibility(std::move(accessibility_status)),
        microphone(std::move(microphone_status)),
        accessibility_problem(std::move(problem)) {}

  std::string accessibility;
  std::string microphone;
  // Why input control is not granted, in the user's words; empty when it is.
  std::string accessibility_problem;
  bool operator==(const PermissionsState&) const = default;
};
// {"accessibility", "microphone"}, and "accessibilityProblem" when there is one.
Json PermissionsStateJson(const PermissionsState& state);
inline Json ToJson(const PermissionsState& state) { return PermissionsStateJson(state); }

// Microphone authorisation code (0 not determined, 1 denied, 2 authorised, 3 restricted) as a
// status word; other codes are "unknown".
std::string MicrophoneStatusFromCode(int code);

// Whether this session may watch and synthesise keyboard input.
class InputAccessProbe {
 public:
  virtual ~InputAccessProbe() = default;
  // The display extensions input control needs that this session lacks ("XTEST" to paste,
  // "XInput2" to record shortcuts); empty when it has them.
  virtual std::vector<std::string> MissingInputExtensions() = 0;
  bool CanControlInput() { return MissingInputExtensions().empty(); }
};

// Whether there is a microphone to capture from; fails when the audio system cannot be asked.
class MicrophoneProbe {
 public:
  virtual ~MicrophoneProbe() = default;
  virtual Result<bool> HasMicrophone() = 0;
};

// What the user is told about missing extensions ("This X display does not offer the XTEST
// extension, which Velto needs to paste text into other programs. ..."); empty for none.
std::string MissingExtensionsText(const std::vector<std::string>& missing);

class PermissionsService {
 public:
  // Creates ~/.velto (0700). Fails with "failed to get home directory: %w" or
  // "failed to create config directory: %w". `probe` may be null (accessibility "denied");
  // `microphone` may be null (the microphone counts as granted). Both must outlive the service.
  static Result<std::unique_ptr<PermissionsService>> Create(InputAccessProbe* probe,
                                                            MicrophoneProbe* microphone = nullptr);

  std::string CheckAccessibility();
  // CheckAccessibility with the reason for "denied" (empty for "granted").
  std::pair<std::string, std::string> CheckAccessibilityWithReason();
  // "granted" when a capture source exists (or the audio system cannot tell: capture itself then
  // reports what is wrong), "not_found" when none does.
  std::string CheckMicrophone();
  PermissionsState GetPermissionsState();
  // Nothing to ask on this system; returns at once.
  void RequestMicrophonePermission();
  // There are no privacy panes to open here: both fail with a text that says so.
  Status OpenAccessibilitySettings();
  Status OpenMicrophoneSettings();

  bool IsOnboardingComplete();
  Status CompleteOnboarding();
  Status ResetOnboarding();
  bool AllPermissionsGranted();

  const std::string& ConfigPath() const { return config_path_; }

 private:
  PermissionsService(std::string config_path, InputAccessProbe* probe, MicrophoneProbe* microphone)
      : config_path_(std::move(config_path)), probe_(probe), microphone_(microphone) {}
  Status WriteFlag(bool complete);

  const std::string config_path_;
  InputAccessProbe* probe_;
  MicrophoneProbe* microphone_;
  std::mutex mu_;  // one read or write of the onboarding file at a time
};

}  // namespace velto::permissions
