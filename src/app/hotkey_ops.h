// Hotkeys: the registration of the global hotkeys at start-up (once, by whichever trigger comes
// first), their registration again after a change of the settings, and the operations of the
// pages: the configured hotkey, recording a new combination, trying candidate hotkeys, pausing
// them while the first-run step is shown, the health check and its repair, and validation with
// warnings for combinations the system already uses.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/core.h"
#include "app/dictation.h"
#include "app/hotkey_validation.h"
#include "shell/shell.h"
#include "util/event_sink.h"

namespace velto::app {

struct HotkeyHealthStatus {
  bool registered = false;
  bool accessibility_granted = false;
  bool needs_restart = false;
  std::string error;  // left out of the JSON when empty
};
// {"registered", "accessibilityGranted", "needsRestart", "error"}
Json ToJson(const HotkeyHealthStatus& s);

// The health check retries a failed registration by itself at most this often.
inline constexpr std::chrono::seconds kHealthRetryInterval{10};

// What an empty hotkey text of the settings stands for.
inline constexpr const char* kDefaultHotkey = "Ctrl+Shift+Space";
inline constexpr const char* kDefaultHandsFreeHotkey = "Ctrl+Shift+Enter";

class HotkeyOps : public AppPart {
 public:
  HotkeyOps(AppCore& core, Dictation& dictation)
      : AppPart(core), dictation_(dictation), recorder_events_(core) {}

  // Registers the hotkeys on the first of: the shell's start events, a fallback timer.
  void ScheduleRegistration(const shell::CancelToken& ctx);
  // The last registration succeeded.
  bool Registered();
  // Unregisters the hotkeys and registers these two with the dictation's handlers; the
  // hands-free callback the hotkey service holds stays. The caller holds
  // AppCore::HotkeySettingsMutex.
  Status Restart(const std::string& hotkey, const std::string& hands_free_hotkey);

  // Bound operations. Every sequence that stops and registers hotkeys holds the core's
  // HotkeySettingsMutex, and emits only once it is released.
  // The stored hold hotkey, or the default when there is no store or it is empty.
  std::string GetConfiguredHotkey();
  // Emits "settings:hotkey" with the hold hotkey.
  void RequestHotkeyUpdate();
  Status StartHotkeyRecording();
  void StopHotkeyRecording();
  Status StartHotkeyTest(std::string main_hotkey, std::string hands_free_hotkey);
  Status StopHotkeyTest();
  Status PauseHotkeys();
  Status ResumeHotkeys();
  HotkeyHealthStatus CheckHotkeyHealth();
  HotkeyHealthStatus RetryHotkeyRegistration();
  std::pair<bool, std::string> ValidateHotkey(std::string hotkey);
  HotkeyValidationResult ValidateHotkeyDetailed(std::string hotkey);

  bool TestMode() const { return test_mode_.load(); }
  bool Paused() const { return paused_.load(); }

 private:
  // Shared by the registration triggers of one start-up.
  struct OnceGuard {
    // Guards `registered` and is held through the registration, which calls the hotkey service:
    // later triggers wait for it. Taken before any other lock (AppCore's HotkeySettingsMutex
    // comes next), only by the triggers.
    std::mutex mu;
    bool registered = false;
  };
  // Publishes the recorder's events to the pages.
  class CoreEvents final : public EventSink {
   public:
    explicit CoreEvents(AppCore& core) : core_(core) {}
    void Emit(std::string_view name, const Json& payload) override { core_.Emit(std::string(name), payload); }

   private:
    AppCore& core_;
  };

  // An event for the pages, emitted once HotkeySettingsMutex is released (none: no event).
  struct Announcement {
    const char* event = nullptr;
    Json data;
  };
  void Announce(const Announcement& a);

  void RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source);
  // The registration routine: the configured hotkeys with the dictation's handlers. Its outcome
  // is "hotkey:registration-success" or, when `announce_failure`, "hotkey:registration-failed",
  // for the caller to announce. The caller holds HotkeySettingsMutex.
  Announcement RegisterHotkeys(bool announce_failure = true);
  // StartHotkeyTest under HotkeySettingsMutex.
  Status TestHotkeys(const std::string& main_hotkey, const std::string& hands_free_hotkey, Announcement& outcome);
  // The status now, given the accessibility status; `may_retry`: a failed registration with
  // accessibility granted is retried once, at most every kHealthRetryInterval and never while
  // the hotkeys are paused. The caller holds HotkeySettingsMutex.
  HotkeyHealthStatus Health(bool accessibility, bool may_retry, Announcement& outcome);
  // The permissions service (waited for during start-up) reports accessibility as granted.
  bool AccessibilityGranted();

  Dictation& dictation_;
  CoreEvents recorder_events_;

  std::atomic<bool> test_mode_{false};  // the test hotkeys are registered instead of the configured
  std::atomic<bool> paused_{false};     // PauseHotkeys unregistered the hotkeys

  std::mutex mu_;  // guards the fields below; a leaf lock (may be taken while a OnceGuard's is held)
  bool registered_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_auto_retry_;
};

}  // namespace velto::app
