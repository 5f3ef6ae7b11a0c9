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
#include <vector>

#include "app/core.h"
#include "app/dictation.h"
#include "app/hotkey_validation.h"
#include "shell/shell.h"
#include "util/event_sink.h"

namespace velto::app {

// One configured hotkey as the health check sees it.
struct HotkeyState {
  std::string role;  // "hold" or "handsFree"
  std::string hotkey;
  bool registered = false;
  std::string problem;  // "taken", "keymap", "unknownKey", "failed"; empty when none is known
  std::string message;  // what the user is told ("Ctrl+Shift+Enter is used by another program")
  bool operator==(const HotkeyState&) const = default;
};

struct HotkeyHealthStatus {
  bool registered = false;  // every configured hotkey is in force
  bool accessibility_granted = false;
  // A restart may help: the hotkeys failed for a reason neither another shortcut nor a retry
  // can mend (not another program's grab, not the keyboard layout).
  bool needs_restart = false;
  std::string error;  // left out of the JSON when empty
  std::vector<HotkeyState> hotkeys;  // empty when the hotkey service cannot tell
};
// {"registered", "accessibilityGranted", "needsRestart", "error", "hotkeys": [{"role", "hotkey",
// "registered", "problem", "message"}]}; empty texts are left out.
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
  // Unregisters the hotkeys (a test's as well: the test ends) and registers these two with the
  // dictation's handlers, the hands-free one included. The caller holds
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
  // A page records a combination through the key recorder (from a started recording to its stop).
  bool Recording() const { return recording_.load(); }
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
  // "hotkey:registration-failed" with the error and whether input control is granted.
  Announcement Failure(const std::string& error);
  // The registration routine: the configured hotkeys with the dictation's handlers. Its outcome
  // is "hotkey:registration-success" or, when `announce_failure`, "hotkey:registration-failed",
  // for the caller to announce. The caller holds HotkeySettingsMutex.
  Announcement RegisterHotkeys(bool announce_failure = true);
  // StartHotkeyTest under HotkeySettingsMutex.
  Status TestHotkeys(const std::string& main_hotkey, const std::string& hands_free_hotkey, Announcement& outcome);
  // Whether input control is granted, and why not.
  struct Access {
    bool granted = false;
    std::string problem;
  };
  // The status now; `may_retry`: hotkeys not in force with accessibility granted are taken
  // again, at most every kHealthRetryInterval, never before the start-up registration, while the
  // hotkeys are paused or tested, or while a dictation runs (a registration must not pull the
  // keys from under a dictation). The caller holds HotkeySettingsMutex.
  HotkeyHealthStatus Health(const Access& access, bool may_retry, Announcement& outcome);
  // Takes the hotkeys that are not in force again: those of a registration that holds some of
  // them, without disturbing the others; else registers the configured hotkeys anew. The caller
  // holds HotkeySettingsMutex.
  Announcement Repair(bool announce_failure);
  // The permissions service (waited for during start-up) on input control.
  Access InputAccess();

  Dictation& dictation_;
  CoreEvents recorder_events_;

  std::atomic<bool> test_mode_{false};  // the test hotkeys are registered instead of the configured
  std::atomic<bool> paused_{false};     // PauseHotkeys unregistered the hotkeys
  std::atomic<bool> recording_{false};  // a page's recording runs
  // The registration routine has run once (at start-up, or earlier by a page's operation): until
  // then the health check leaves the registration to the start-up triggers.
  std::atomic<bool> attempted_{false};

  std::mutex mu_;  // guards the fields below; a leaf lock (may be taken while a OnceGuard's is held)
  bool registered_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_auto_retry_;
};

}  // namespace velto::app
