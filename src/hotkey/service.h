// The hotkey service: registers the hold-to-talk and hands-free hotkeys through the tap, runs
// the event loop that turns the tap's events into the core's callbacks through a ModeHandler,
// and owns the key recorder while a new hotkey is being recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "hotkey/recorder.h"
#include "hotkey/tap.h"
#include "util/concurrency/serial_worker.h"
#include "util/error.h"
#include "util/event_sink.h"

namespace velto::hotkey {

enum class HotkeyMode : int { kToggle = 0, kHold = 1 };

using HotkeyCallback = std::function<void()>;
using HandsFreeCallback = std::function<void(bool enabled)>;

// Activation modes and the hands-free state. Callbacks are always called with no lock held.
class ModeHandler {
 public:
  explicit ModeHandler(HotkeyMode mode = HotkeyMode::kHold) : mode_(mode) {}

  void SetMode(HotkeyMode mode);
  HotkeyMode GetMode();
  void SetCallbacks(HotkeyCallback on_start, HotkeyCallback on_stop, HandsFreeCallback on_hands_free);
  void SetHandsFreeMode(bool enabled);
  bool IsHandsFreeMode();
  bool IsHeldDown();
  void HandleKeyDown(std::string_view binding_id);
  void HandleKeyUp(std::string_view binding_id);
  void HandleHandsFreeToggle();
  // Leaves hands-free mode and reports it as its key would; false (nothing reported) when the
  // mode is off.
  bool EndHandsFreeMode();
  void Reset();

 private:
  std::mutex mu_;
  HotkeyMode mode_;
  bool is_active_ = false;
  bool is_held_down_ = false;
  bool hands_free_mode_ = false;
  HotkeyCallback on_start_;
  HotkeyCallback on_stop_;
  HandsFreeCallback on_hands_free_;
};

class HotkeyService {
 public:
  // Makes a new recorder for each recording, publishing through the emitter (may be null).
  using RecorderFactory = std::function<std::unique_ptr<KeyRecorder>(EventSink* emitter)>;

  HotkeyService(HotkeyTap& tap, RecorderFactory recorder_factory,
                HotkeyMode mode = HotkeyMode::kHold);
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  // Registers both hotkeys, each on its own. Fails with "hotkey already registered", with
  // "failed to start event tap: <cause>" when neither could be registered (the service stays
  // unregistered), or with "hotkey not registered: <hotkey>: <cause>" when one of them could not
  // (the other is registered and works; Grabs says which is which).
  Status StartWithRelease(std::string_view hotkey, std::string_view hands_free_hotkey,
                          HotkeyCallback on_press, HotkeyCallback on_release);
  Status Start(std::string_view hotkey, HotkeyCallback on_press);
  void Stop();
  // The event loop runs and at least one hotkey was registered; Grabs tells what holds now.
  bool IsRegistered();
  // Each configured hotkey and whether it is in force now (a keyboard mapping change may have
  // lost it since the registration).
  GrabReport Grabs();
  // While registered: takes the configured hotkeys that are not in force again, without
  // unregistering the others or disturbing a hotkey being held. Answers Grabs.
  GrabReport Regrab();

  void SetHandsFreeCallback(HandsFreeCallback callback);
  // Told when the key of a hotkey went down (the tap's time of a hold-to-talk press or a
  // hands-free toggle), whatever the press then does, also while a shortcut is recorded and
  // across registrations: the hotkeys' own presses, which the grab kept from the focused window.
  // Called on the event loop with no lock held; it must not wait.
  using PressObserver = std::function<void(std::chrono::steady_clock::time_point)>;
  void SetPressObserver(PressObserver observer);
  void ToggleHandsFreeMode();
  bool EndHandsFreeMode() { return handler_.EndHandsFreeMode(); }

  void SetMode(HotkeyMode mode) { handler_.SetMode(mode); }
  HotkeyMode GetMode() { return handler_.GetMode(); }
  void SetHandsFreeMode(bool enabled) { handler_.SetHandsFreeMode(enabled); }
  bool IsHandsFreeMode() { return handler_.IsHandsFreeMode(); }
  bool IsHeldDown() { return handler_.IsHeldDown(); }

  // Fails with "recording already in progress" or "failed to start recorder: <cause>". While a
  // recording runs the hotkeys start nothing: their presses and hands-free toggles are dropped
  // (releases still reach the handler, which ignores those of a press it did not see), so that
  // recording a combination never starts a dictation.
  Status StartRecordingWithEmitter(EventSink* emitter);
  Status StartRecording() { return StartRecordingWithEmitter(nullptr); }
  void StopRecording();
  bool IsRecording();
  // The running recorder's event queue; null when no recorder exists.
  std::shared_ptr<RecordedEventQueue> GetRecordingChannel();

 private:
  void EventLoop(std::stop_token stop);
  void JoinStaleLoop();

  HotkeyTap& tap_;
  RecorderFactory recorder_factory_;
  ModeHandler handler_;

  // Lock order: mu_, then the handler's and the tap's own locks (registration starts and stops
  // the tap with mu_ held); recording_mu_ is never held together with mu_ and is held while the
  // recorder starts or stops. No lock is held while a loop is joined or a callback runs.
  std::mutex mu_;
  bool registered_ = false;          // guarded by mu_
  HotkeyCallback on_press_;          // guarded by mu_
  HotkeyCallback on_release_;        // guarded by mu_
  HandsFreeCallback on_hands_free_;  // guarded by mu_
  std::jthread loop_;                // guarded by mu_
  std::jthread stale_loop_;  // guarded by mu_: a loop whose Stop came from its own callback

  std::mutex recording_mu_;
  std::unique_ptr<KeyRecorder> recorder_;  // guarded by recording_mu_
  bool is_recording_ = false;              // guarded by recording_mu_
  std::atomic<bool> recording_{false};     // is_recording_ for the event loop, which takes no lock

  std::mutex observer_mu_;         // a leaf
  PressObserver on_key_down_;      // guarded by observer_mu_

  // Hands-free toggles run here, one at a time in their order, never on the event loop.
  SerialWorker toggles_;
};

}  // namespace velto::hotkey
