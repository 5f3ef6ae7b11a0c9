// The global hotkey tap: resolves the two hotkey strings, drives a platform key tap that
// swallows them, recognises press, release and hands-free toggles among the keyboard events it
// reports, and queues them (capacity 100) for the hotkey service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  std::chrono::steady_clock::time_point seen{};  // when the tap saw the key, on the steady clock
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

// Why a configured hotkey is not in force.
enum class GrabProblem {
  kNone,
  kTaken,        // another program holds the combination
  kNotInKeymap,  // the keyboard layout has no key for it
  kUnknownKey,   // the hotkey string names a key the key table does not know
  kFailed,       // anything else (the display refused, the hook could not be installed)
};

// One hotkey and whether the keyboard hook holds it.
struct HotkeyGrab {
  HotkeyGrab() = default;
  HotkeyGrab(std::string hotkey_text, bool in_force = false, GrabProblem why = GrabProblem::kNone,
             std::string why_text = "")
      : hotkey(std::move(hotkey_text)), active(in_force), problem(why), cause(std::move(why_text)) {}

  std::string hotkey;  // as configured; empty when none is configured
  bool active = false;
  GrabProblem problem = GrabProblem::kNone;
  std::string cause;  // the lower layer's words for the problem, for the log
  bool operator==(const HotkeyGrab&) const = default;
};

struct GrabReport {
  HotkeyGrab main;
  HotkeyGrab hands_free;
  bool operator==(const GrabReport&) const = default;
};

// What the user is told about a hotkey that is not in force ("Ctrl+Shift+Enter is used by
// another program"); empty for one in force or without a problem.
std::string GrabProblemText(const HotkeyGrab& grab);
// "<hotkey>: <cause>" of each configured hotkey not in force (the main one always counts as
// configured), joined by "; "; empty when all are in force.
std::string NotInForce(const GrabReport& report);
// "taken", "keymap", "unknownKey", "failed"; empty for none.
std::string_view GrabProblemWord(GrabProblem problem);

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
  // Installs the hook for `config`, or reconfigures the installed one, taking each hotkey on its
  // own: one that cannot be taken leaves the other in force. The answer says, per hotkey (its
  // `hotkey` text left empty), what is held; a hotkey with key code -1 is neither active nor has
  // a problem. An error: the hook itself could not be installed, and nothing stays installed.
  // `on_key` runs on the back end's own thread and never waits on slow work.
  virtual Result<GrabReport> Start(const TapConfig& config, ReportFn on_key) = 0;
  // What the installed hook holds now: a change of the keyboard mapping, or the display going
  // away, can lose hotkeys after Start. Nothing active when not installed.
  virtual GrabReport Grabs() = 0;
  // Removes the hook; no report arrives after it returns. Harmless when not installed.
  virtual void Stop() = 0;
};

class HotkeyTap {
 public:
  explicit HotkeyTap(KeyTap& backend) : backend_(backend) {}
  HotkeyTap(const HotkeyTap&) = delete;
  HotkeyTap& operator=(const HotkeyTap&) = delete;

  // Resolves both strings, empties the queue and starts or reconfigures the tap with every
  // hotkey that resolves, each taken on its own. The answer says what is in force; it is an
  // error only when nothing is: each hotkey's "<hotkey>: <cause>" ("Ctrl+space: unknown key:
  // space"), joined by "; ", or "failed to create event tap (check permissions): <cause>" when
  // the hook could not be installed. Nothing stays installed then. An empty hands-free string
  // disables the hands-free hotkey.
  Result<GrabReport> StartTapWithChannel(std::string_view hotkey, std::string_view hands_free_hotkey);

  // Takes the configured hotkeys again (after a keyboard mapping change lost one, or another
  // program let one go), leaving the pressed state and the queue alone. Answers what is in force;
  // nothing when the tap is not started.
  GrabReport Regrab();

  // What is in force now, with the problem of each configured hotkey that is not.
  GrabReport Grabs();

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
  // The back end's answer merged into the configured hotkeys: what resolved takes the back end's
  // state, what did not keeps its problem.
  GrabReport Merge(const GrabReport& backend) const;

  KeyTap& backend_;
  std::mutex state_mu_;  // guards matcher_; held only for the few instructions of a report
  TapMatcher matcher_;
  // Lock order: config_mu_ is taken alone, never across a call into the back end.
  mutable std::mutex config_mu_;
  GrabReport configured_;  // config_mu_: the hotkey texts and the problems of resolving them
  TapConfig config_;       // config_mu_: what was handed to the back end
  bool started_ = false;   // config_mu_
  GrabReport last_;        // config_mu_: what holds while not started (the last failure)
  BoundedQueue<HotkeyEvent> queue_{kHotkeyQueueCapacity};
};

}  // namespace velto::hotkey
