#include "app/hotkey_ops.h"

#include <format>

#include "logging/log.h"

namespace velto::app {

Json ToJson(const HotkeyHealthStatus& s) {
  Json j = Json::object();
  j["registered"] = s.registered;
  j["accessibilityGranted"] = s.accessibility_granted;
  j["needsRestart"] = s.needs_restart;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

void HotkeyOps::ScheduleRegistration(const shell::CancelToken& ctx) {
  logging::Debug("registering ApplicationStarted event listener");
  auto guard = std::make_shared<OnceGuard>();
  if (shell::Shell* shell = core_.Handles().shell; shell != nullptr) {
    shell->Subscribe(shell::AppEvent::kApplicationStarted, [this, guard] {
      logging::Debug("ApplicationStarted event received");
      RegisterOnce(guard, "events.Common.ApplicationStarted");
    });
    shell->Subscribe(shell::AppEvent::kLaunchFinished, [this, guard] {
      logging::Debug("LaunchFinished event received");
      RegisterOnce(guard, "events.LaunchFinished");
    });
  }
  core_.StartDelayed(ctx, core_.Deps().hotkey_fallback_delay,
                     [this, guard] { RegisterOnce(guard, "timer fallback"); });
}

bool HotkeyOps::Registered() {
  std::lock_guard lock(mu_);
  return registered_;
}

void HotkeyOps::RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source) {
  Announcement outcome;
  {
    std::lock_guard lock(guard->mu);  // held through the registration: later triggers wait
    if (!guard->registered) {
      logging::Debug("registering hotkeys", {{"source", source}});
      guard->registered = true;
      std::lock_guard hotkeys(core_.HotkeySettingsMutex());
      outcome = RegisterHotkeys();
    }
  }
  Announce(outcome);
  if (core_.Deps().on_hotkey_trigger) core_.Deps().on_hotkey_trigger(source);
}

void HotkeyOps::Announce(const Announcement& a) {
  if (a.event != nullptr) core_.Emit(a.event, a.data);
}

HotkeyOps::Announcement HotkeyOps::RegisterHotkeys(bool announce_failure) {
  Announcement outcome;
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  std::string hotkey = kDefaultHotkey;
  std::string hands_free = kDefaultHandsFreeHotkey;
  if (auto store = core_.Settings()) {
    settings::Settings s = store->GetSettings();
    if (!s.Hotkey.empty()) {
      hotkey = s.Hotkey;
      if (!s.HandsFreeHotkey.empty()) hands_free = s.HandsFreeHotkey;
    }
  }
  auto started = hotkeys.StartWithRelease(
      hotkey, hands_free, [this] { dictation_.OnHotkeyPressed(); },
      [this] { dictation_.OnHotkeyReleased(); });
  if (!started) {
    logging::Error("failed to register global hotkey", {{"error", started.error()}});
    if (announce_failure) {
      std::shared_ptr<PermissionsPort> perms = core_.Permissions();
      bool granted = perms != nullptr && perms->AccessibilityStatus() == "granted";
      Json data = Json::object();
      data["error"] = started.error().message();
      data["accessibilityGranted"] = granted;
      outcome = {"hotkey:registration-failed", std::move(data)};
    }
  } else {
    logging::Info("global hotkeys registered successfully");
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    outcome = {"hotkey:registration-success", nullptr};
  }
  hotkeys.SetHandsFreeCallback([this](bool enabled) { dictation_.OnHandsFreeToggle(enabled); });
  return outcome;
}

Status HotkeyOps::StartHotkeyRecording() {
  ShellHandles h = core_.Handles();
  auto started = core_.Deps().hotkeys->StartRecordingWithEmitter(h.shell != nullptr ? &recorder_events_ : nullptr);
  if (!started && h.Windows()) {
    Json data = Json::object();
    data["error"] = started.error().message();
    data["context"] = "recording";
    core_.Emit("hotkey:error", data);
  }
  return started;
}

void HotkeyOps::StopHotkeyRecording() { core_.Deps().hotkeys->StopRecording(); }

Status HotkeyOps::StartHotkeyTest(std::string main_hotkey, std::string hands_free_hotkey) {
  Announcement outcome;
  Status result = TestHotkeys(main_hotkey, hands_free_hotkey, outcome);
  Announce(outcome);
  return result;
}

Status HotkeyOps::TestHotkeys(const std::string& main_hotkey, const std::string& hands_free_hotkey,
                              Announcement& outcome) {
  std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  hotkeys.Stop();
  auto emit_if_valid = [this](const char* name) {
    if (core_.ContextValid()) core_.Emit(name, nullptr);
  };
  auto started = hotkeys.StartWithRelease(
      main_hotkey, hands_free_hotkey, [emit_if_valid] { emit_if_valid("hotkey:test:pressed"); },
      [emit_if_valid] { emit_if_valid("hotkey:test:released"); });
  if (!started) {
    // No test keys remain: back to the configured ones, unless the hotkeys are paused.
    test_mode_ = false;
    if (!paused_) outcome = RegisterHotkeys();
    return Fail(std::format("failed to register test hotkey: {}", started.error().message()));
  }
  hotkeys.SetHandsFreeCallback([emit_if_valid](bool) { emit_if_valid("hotkey:test:handsfree"); });
  test_mode_ = true;
  return Ok();
}

Status HotkeyOps::StopHotkeyTest() {
  Announcement outcome;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    if (!test_mode_) return Ok();
    core_.Deps().hotkeys->Stop();
    test_mode_ = false;
    // A pause holds until ResumeHotkeys.
    if (!paused_) outcome = RegisterHotkeys();
  }
  Announce(outcome);
  return Ok();
}

Status HotkeyOps::PauseHotkeys() {
  std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
  if (test_mode_) return Ok();
  core_.Deps().hotkeys->Stop();
  paused_ = true;
  logging::Info("hotkeys paused");
  return Ok();
}

Status HotkeyOps::ResumeHotkeys() {
  Announcement outcome;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    if (test_mode_) {
      paused_ = false;
      return Ok();
    }
    if (!paused_) return Ok();
    paused_ = false;
    // Saved hotkeys may have been registered during the pause: they are kept as they are.
    if (!core_.Deps().hotkeys->IsRegistered()) outcome = RegisterHotkeys();
  }
  Announce(outcome);
  logging::Info("hotkeys resumed");
  return Ok();
}

bool HotkeyOps::AccessibilityGranted() {
  std::shared_ptr<PermissionsPort> perms = core_.AwaitPermissions();
  return perms != nullptr && perms->AccessibilityStatus() == "granted";
}

HotkeyHealthStatus HotkeyOps::Health(bool accessibility, bool may_retry, Announcement& outcome) {
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  bool registered = hotkeys.IsRegistered();
  if (may_retry && accessibility && !registered && !paused_) {
    auto now = core_.Deps().now();
    bool due;
    {
      std::lock_guard lock(mu_);
      due = !last_auto_retry_ || now - *last_auto_retry_ >= kHealthRetryInterval;
      if (due) last_auto_retry_ = now;
    }
    if (due) {
      logging::Info("accessibility granted but hotkeys not registered, auto-retrying");
      hotkeys.Stop();
      // Its failure is this check's answer; an event would only bring the next check.
      outcome = RegisterHotkeys(false);
      registered = hotkeys.IsRegistered();
    }
  }
  HotkeyHealthStatus s;
  s.registered = registered;
  s.accessibility_granted = accessibility;
  if (!accessibility) {
    s.error = "Accessibility permission is not granted. Please enable it in System Settings.";
  } else if (!registered) {
    s.needs_restart = true;
    s.error = "Hotkeys could not be registered. Try restarting the app.";
  }
  return s;
}

// The permission is read before HotkeySettingsMutex is taken: early in start-up it waits for the
// permissions service.
HotkeyHealthStatus HotkeyOps::CheckHotkeyHealth() {
  bool accessibility = AccessibilityGranted();
  Announcement outcome;
  HotkeyHealthStatus s;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    s = Health(accessibility, true, outcome);
  }
  Announce(outcome);
  return s;
}

HotkeyHealthStatus HotkeyOps::RetryHotkeyRegistration() {
  bool accessibility = AccessibilityGranted();
  Announcement outcome, none;
  HotkeyHealthStatus s;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    core_.Deps().hotkeys->Stop();
    outcome = RegisterHotkeys();
    s = Health(accessibility, false, none);
  }
  Announce(outcome);
  return s;
}

std::pair<bool, std::string> HotkeyOps::ValidateHotkey(std::string hotkey) {
  HotkeyValidationResult r = ValidateHotkeyString(hotkey);
  return {r.valid, r.error};
}

HotkeyValidationResult HotkeyOps::ValidateHotkeyDetailed(std::string hotkey) {
  return ValidateHotkeyString(hotkey);
}

Status HotkeyOps::Restart(const std::string& hotkey, const std::string& hands_free_hotkey) {
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  hotkeys.Stop();
  auto started = hotkeys.StartWithRelease(
      hotkey, hands_free_hotkey, [this] { dictation_.OnHotkeyPressed(); },
      [this] { dictation_.OnHotkeyReleased(); });
  std::lock_guard lock(mu_);
  registered_ = started.has_value();
  return started;
}

std::string HotkeyOps::GetConfiguredHotkey() {
  if (auto store = core_.AwaitSettings()) {
    std::string hotkey = store->GetSettings().Hotkey;
    if (!hotkey.empty()) return hotkey;
  }
  return kDefaultHotkey;
}

void HotkeyOps::RequestHotkeyUpdate() { core_.Emit("settings:hotkey", GetConfiguredHotkey()); }

}  // namespace velto::app
