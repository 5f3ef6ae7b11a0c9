#include "app/hotkey_ops.h"

#include "logging/log.h"

namespace velto::app {
namespace {

constexpr const char* kDefaultHotkey = "Ctrl+Shift+Space";
constexpr const char* kDefaultHandsFreeHotkey = "Ctrl+Shift+Enter";

}  // namespace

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
  {
    std::lock_guard lock(guard->mu);  // held through the registration: later triggers wait
    if (!guard->registered) {
      logging::Debug("registering hotkeys", {{"source", source}});
      guard->registered = true;
      RegisterHotkeys();
    }
  }
  if (core_.Deps().on_hotkey_trigger) core_.Deps().on_hotkey_trigger(source);
}

void HotkeyOps::RegisterHotkeys() {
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
    std::shared_ptr<PermissionsPort> perms = core_.Permissions();
    bool granted = perms != nullptr && perms->AccessibilityStatus() == "granted";
    Json data = Json::object();
    data["error"] = started.error().message();
    data["accessibilityGranted"] = granted;
    core_.Emit("hotkey:registration-failed", data);
  } else {
    logging::Info("global hotkeys registered successfully");
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    core_.Emit("hotkey:registration-success", nullptr);
  }
  hotkeys.SetHandsFreeCallback([this](bool enabled) { dictation_.OnHandsFreeToggle(enabled); });
}

}  // namespace velto::app
