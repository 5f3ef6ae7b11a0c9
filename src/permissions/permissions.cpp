#include "permissions/permissions.h"

#include "util/fs.h"

namespace velto::permissions {

Json PermissionsStateJson(const PermissionsState& state) {
  Json j = Json::object();
  j["accessibility"] = state.accessibility;
  j["microphone"] = state.microphone;
  if (!state.accessibility_problem.empty()) j["accessibilityProblem"] = state.accessibility_problem;
  return j;
}

std::string MissingExtensionsText(const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  std::string names, needs;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      names += i + 1 == missing.size() ? " and " : ", ";
      needs += i + 1 == missing.size() ? " and " : ", ";
    }
    names += missing[i];
    needs += missing[i] == "XTEST"     ? "to paste text into other programs"
             : missing[i] == "XInput2" ? "to record shortcuts"
                                       : "for its hotkeys";
  }
  return "This X display does not offer the " + names + (missing.size() == 1 ? " extension" : " extensions") +
         ", which Velto needs " + needs + ". Start Velto on an X server that offers " +
         (missing.size() == 1 ? "it." : "them.");
}

std::string MicrophoneStatusFromCode(int code) {
  switch (code) {
    case 0:
      return kNotAsked;
    case 1:
      return kDenied;
    case 2:
      return kGranted;
    case 3:
      return kRestricted;
    default:
      return kUnknown;
  }
}

Result<std::unique_ptr<PermissionsService>> PermissionsService::Create(InputAccessProbe* probe,
                                                                      MicrophoneProbe* microphone) {
  auto home = HomeDir();
  if (!home) return FailWrap("failed to get home directory", home.error());
  auto dir = *home / ".velto";
  if (auto st = MakePrivateDirs(dir); !st) {
    return FailWrap("failed to create config directory", st.error());
  }
  return std::unique_ptr<PermissionsService>(
      new PermissionsService((dir / "config.json").string(), probe, microphone));
}

std::string PermissionsService::CheckAccessibility() { return CheckAccessibilityWithReason().first; }

std::pair<std::string, std::string> PermissionsService::CheckAccessibilityWithReason() {
  if (probe_ == nullptr) return {kDenied, "Velto cannot check this display for the extensions it needs."};
  std::vector<std::string> missing = probe_->MissingInputExtensions();
  if (missing.empty()) return {kGranted, ""};
  return {kDenied, MissingExtensionsText(missing)};
}

std::string PermissionsService::CheckMicrophone() {
  if (microphone_ == nullptr) return kGranted;
  auto present = microphone_->HasMicrophone();
  return !present || *present ? kGranted : kNotFound;
}

PermissionsState PermissionsService::GetPermissionsState() {
  auto [accessibility, problem] = CheckAccessibilityWithReason();
  return {accessibility, CheckMicrophone(), problem};
}

void PermissionsService::RequestMicrophonePermission() {}

Status PermissionsService::OpenAccessibilitySettings() {
  return Fail("cannot open accessibility settings: this desktop has no such settings page");
}

Status PermissionsService::OpenMicrophoneSettings() {
  return Fail("cannot open microphone settings: this desktop has no such settings page");
}

bool PermissionsService::IsOnboardingComplete() {
  std::lock_guard lock(mu_);
  auto text = ReadFile(config_path_, JsonLimits{}.max_bytes);
  if (!text) return false;
  auto json = ParseJson(*text);
  if (!json || !json->is_object()) return false;
  auto it = json->find("onboarding_complete");
  if (it == json->end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

Status PermissionsService::WriteFlag(bool complete) {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  j["onboarding_complete"] = complete;
  if (auto st = WriteFileInPlace(config_path_, DumpJson(j, 2)); !st) {
    return FailWrap("failed to write config", st.error());
  }
  return Ok();
}

Status PermissionsService::CompleteOnboarding() { return WriteFlag(true); }
Status PermissionsService::ResetOnboarding() { return WriteFlag(false); }

bool PermissionsService::AllPermissionsGranted() {
  auto s = GetPermissionsState();
  return s.accessibility == kGranted && s.microphone == kGranted;
}

}  // namespace velto::permissions
