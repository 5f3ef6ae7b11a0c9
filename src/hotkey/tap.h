// The global hotkey tap: resolves the two hotkey strings, drives a platform key tap that
// swallows them, recognises press, release and hands-free toggles among the keyboard events it
// reports, and queues them (capacity 100) for the hotkey service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "hotkey/keys.h"
#include "util/concurrency/bounded_queue.h"
#include "util/error.h"

namespace velto::hotkey {

enum class HotkeyEventType : std::int64_t { kPress = 1, kRelease = 2, kHandsFreeToggle = 3 };
enum class BindingType : std::int64_t { kMain = 1, kHandsFree = 2 };

// "Press", "Release", "HandsFreeToggle" or "Unknown".
std::string_view HotkeyEventTypeText(HotkeyEventType type);

struct HotkeyEvent {
  HotkeyEventType type = HotkeyEventType::kPress;
  BindingType binding = BindingType::kMain;
  std::chrono::system_clock::time_point timestamp;
};

inline constexpr size_t kHotkeyQueueCapacity = 100;

// One keyboard event as a platform tap reports it, in the key table's code space.
enum class KeyEventKind { kKeyDown, kKeyUp, kFlagsChanged };
struct KeyReport {
  KeyEventKind kind = KeyEventKind::kKeyDown;
  int key_code = -1;
  std::uint64_t flags = 0;  // modifier bits held after the event
  bool repeat = false;
};

struct TapConfig {
  ResolvedHotkey main;
  ResolvedHotkey hands_free;  // key_code -1: no hands-free hotkey
};

// The recognition state machine. Not thread-safe on its own; HotkeyTap guards it.
class TapMatcher {
 public:
  struct Outcome {
    bool swallow = false;
    std::optional<HotkeyEventType> event;  // binding follows from the type
  };

  // Replaces the configuration and clears the pressed state.
  void Configure(const TapConfig& config);
  void ResetPressed();
  Outcome Handle(const KeyReport& report);

 private:
  TapConfig config_;
  bool main_pressed_ = false;
  bool hands_free_pressed_ = false;
};

// The platform layer under the tap: installs a keyboard hook that keeps the configured hotkeys
// from reaching other applications and reports the keyboard events it sees.
class KeyTap {
 public:
  using ReportFn = std::function<void(const KeyReport&)>;
  virtual ~KeyTap() = default;
  // Installs the hook for `config`, or reconfigures the installed one. `on_key` runs on the
  // back end's own thread and never waits on slow work. On failure nothing stays installed.
  virtual Status Start(const TapConfig& config, ReportFn on_key) = 0;
  // Removes the hook; no report arrives after it returns. Harmless when not installed.
  virtual void Stop() = 0;
};

class HotkeyTap {
 public:
  explicit HotkeyTap(KeyTap& backend) : backend_(backend) {}
  HotkeyTap(const HotkeyTap&) = delete;
  HotkeyTap& operator=(const HotkeyTap&) = delete;

  // Resolves both strings, empties the queue and starts or reconfigures the tap. An unknown
  // main key fails with "unknown key: %s" and changes nothing; an empty or unknown hands-free
  // key disables the hands-free hotkey. A refused tap fails with
  // "failed to create event tap (check permissions): <cause>".
  Status StartTapWithChannel(std::string_view hotkey, std::string_view hands_free_hotkey);

  // Stops the tap and empties the queue.
  void StopTap();

  BoundedQueue<HotkeyEvent>& GetEventChannel() { return queue_; }
  void DrainEventChannel() { queue_.Clear(); }

  // Queues one event without waiting; a full queue drops it with a warning.
  void OnHotkeyEvent(HotkeyEventType type, BindingType binding);

  // Runs one report through the matcher and queues what it recognises; returns whether the
  // event is swallowed. Called by the back end.
  bool HandleKeyReport(const KeyReport& report);

 private:
  KeyTap& backend_;
  std::mutex state_mu_;  // guards matcher_; held only for the few instructions of a report
  TapMatcher matcher_;
  BoundedQueue<HotkeyEvent> queue_{kHotkeyQueueCapacity};
};

}  // namespace velto::hotkey
