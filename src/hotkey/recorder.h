// The key-combination recorder: listens (without swallowing anything) while the user presses a
// new hotkey, names the keys with the key table and publishes "hotkey:recording:event" for each
// key event, marking the event that completes a combination.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/concurrency/bounded_queue.h"
#include "util/concurrency/serial_worker.h"
#include "util/error.h"
#include "util/event_sink.h"
#include "util/json.h"

namespace velto::hotkey {

struct RecordedKeyEvent {
  std::vector<std::string> modifiers;  // held after the event: "Ctrl", "Shift", "Alt", "Cmd"
  std::string key;                     // empty for a modifier key
  int key_code = 0;
  bool is_key_down = false;
  std::string hotkey_string;
  bool is_complete = false;

  bool operator==(const RecordedKeyEvent&) const = default;
};

// The payload of "hotkey:recording:event": "key" is always present, "modifiers" is null when
// no modifier is held.
Json RecordedKeyEventJson(const RecordedKeyEvent& event);

inline constexpr size_t kRecorderQueueCapacity = 100;
using RecordedEventQueue = BoundedQueue<RecordedKeyEvent>;

// The platform layer under the recorder: reports key presses and releases (auto-repeats left
// out) and modifier changes, in the key table's code space, without taking them from anyone.
class KeyListener {
 public:
  // key code, modifier flags held after the event, press (true) or release (false)
  using ReportFn = std::function<void(int key_code, std::uint64_t flags, bool is_down)>;
  virtual ~KeyListener() = default;
  // `on_key` runs on the listener's own thread and must not wait on slow work.
  virtual Status Start(ReportFn on_key) = 0;
  // No report arrives after it returns. Harmless when not started.
  virtual void Stop() = 0;
};

class KeyRecorder {
 public:
  virtual ~KeyRecorder() = default;
  virtual std::shared_ptr<RecordedEventQueue> Events() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

class ListeningKeyRecorder final : public KeyRecorder {
 public:
  explicit ListeningKeyRecorder(KeyListener& listener);
  ~ListeningKeyRecorder() override;

  std::shared_ptr<RecordedEventQueue> Events() override { return events_; }
  // Fails with "recorder already running" or
  // "failed to create recorder event tap (check accessibility permissions): <cause>".
  Status Start() override;
  Status Stop() override;
  void SetEmitter(EventSink* emitter);

  // Turns one report into a recorded event, emits and queues it. Reports are normally handed
  // here by the listener through the recorder's worker, one at a time in arrival order.
  void HandleKeyEvent(int key_code, std::uint64_t flags, bool is_down);

 private:
  KeyListener& listener_;
  std::shared_ptr<RecordedEventQueue> events_ =
      std::make_shared<RecordedEventQueue>(kRecorderQueueCapacity);
  // Lock order: mu_, then the listener's and the event queue's locks (the listener starts with
  // mu_ held); mu_ is never held while an event is emitted (that happens on the worker, in
  // order).
  std::mutex mu_;
  bool running_ = false;           // guarded by mu_
  std::string held_key_;           // guarded by mu_
  std::string last_valid_hotkey_;  // guarded by mu_
  EventSink* emitter_ = nullptr;   // guarded by mu_
  SerialWorker worker_;  // last member: stopped first
};

}  // namespace velto::hotkey
