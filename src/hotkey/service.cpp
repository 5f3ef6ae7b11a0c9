#include "hotkey/service.h"

#include "logging/log.h"

namespace velto::hotkey {

void ModeHandler::SetMode(HotkeyMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

HotkeyMode ModeHandler::GetMode() {
  std::lock_guard lock(mu_);
  return mode_;
}

void ModeHandler::SetCallbacks(HotkeyCallback on_start, HotkeyCallback on_stop,
                               HandsFreeCallback on_hands_free) {
  std::lock_guard lock(mu_);
  on_start_ = std::move(on_start);
  on_stop_ = std::move(on_stop);
  on_hands_free_ = std::move(on_hands_free);
}

void ModeHandler::SetHandsFreeMode(bool enabled) {
  std::lock_guard lock(mu_);
  hands_free_mode_ = enabled;
}

bool ModeHandler::IsHandsFreeMode() {
  std::lock_guard lock(mu_);
  return hands_free_mode_;
}

bool ModeHandler::IsHeldDown() {
  std::lock_guard lock(mu_);
  return is_held_down_;
}

void ModeHandler::HandleKeyDown(std::string_view /*binding_id*/) {
  std::unique_lock lock(mu_);
  const HotkeyMode mode = mode_;
  const bool held = is_held_down_;
  HotkeyCallback on_start = on_start_;
  HotkeyCallback on_stop = on_stop_;
  if (hands_free_mode_) {
    hands_free_mode_ = false;
    lock.unlock();
    logging::Info("hotkey pressed in hands-free mode, stopping");
    if (on_stop) on_stop();
    return;
  }
  if (held) return;
  if (mode == HotkeyMode::kHold) {
    is_held_down_ = true;
    lock.unlock();
    if (on_start) on_start();
  } else if (mode == HotkeyMode::kToggle) {
    is_held_down_ = true;
    is_active_ = !is_active_;
    const bool active = is_active_;
    lock.unlock();
    if (active) {
      if (on_start) on_start();
    } else if (on_stop) {
      on_stop();
    }
  }
}

void ModeHandler::HandleKeyUp(std::string_view /*binding_id*/) {
  std::unique_lock lock(mu_);
  const HotkeyMode mode = mode_;
  const bool held = is_held_down_;
  const bool hands_free = hands_free_mode_;
  HotkeyCallback on_stop = on_stop_;
  is_held_down_ = false;
  lock.unlock();
  if (hands_free) return;
  if (mode == HotkeyMode::kHold && held && on_stop) on_stop();
}

void ModeHandler::HandleHandsFreeToggle() {
  std::unique_lock lock(mu_);
  const bool from = hands_free_mode_;
  hands_free_mode_ = !from;
  HandsFreeCallback callback = on_hands_free_;
  lock.unlock();
  logging::Info("hands-free mode toggled", {{"from", from}, {"to", !from}});
  if (callback) callback(!from);
}

bool ModeHandler::EndHandsFreeMode() {
  std::unique_lock lock(mu_);
  if (!hands_free_mode_) return false;
  hands_free_mode_ = false;
  HandsFreeCallback callback = on_hands_free_;
  lock.unlock();
  logging::Info("hands-free mode ended", {{"from", true}, {"to", false}});
  if (callback) callback(false);
  return true;
}

void ModeHandler::Reset() {
  std::lock_guard lock(mu_);
  is_active_ = false;
  is_held_down_ = false;
  hands_free_mode_ = false;
}

HotkeyService::HotkeyService(HotkeyTap& tap, RecorderFactory recorder_factory, HotkeyMode mode)
    : tap_(tap), recorder_factory_(std::move(recorder_factory)), handler_(mode) {}

HotkeyService::~HotkeyService() {
  Stop();
  JoinStaleLoop();
  StopRecording();
  toggles_.Shutdown();
}

Status HotkeyService::StartWithRelease(std::string_view hotkey, std::string_view hands_free,
                                       HotkeyCallback on_press, HotkeyCallback on_release) {
  JoinStaleLoop();
  std::lock_guard lock(mu_);
  if (registered_) return Fail("hotkey already registered");
  on_press_ = std::move(on_press);
  on_release_ = std::move(on_release);
  handler_.SetCallbacks(on_press_, on_release_, on_hands_free_);
  auto grabs = tap_.StartTapWithChannel(hotkey, hands_free);
  if (!grabs) return FailWrap("failed to start event tap", grabs.error());
  loop_ = std::jthread([this](std::stop_token stop) { EventLoop(stop); });
  registered_ = true;
  logging::Info("global hotkey registered via tap", {{"hotkey", std::string(hotkey)}});
  if (std::string missing = NotInForce(*grabs); !missing.empty()) {
    return Fail("hotkey not registered: " + missing);
  }
  return Ok();
}

Status HotkeyService::Start(std::string_view hotkey, HotkeyCallback on_press) {
  return StartWithRelease(hotkey, "", std::move(on_press), nullptr);
}

void HotkeyService::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (!registered_) return;
    loop = std::move(loop_);
    loop.request_stop();
    tap_.StopTap();
    handler_.Reset();
    registered_ = false;
    logging::Info("global hotkey unregistered");
  }
  // Joined outside the lock: a callback still running on the loop may call into the service.
  // A loop stopped from its own callback cannot join itself; it is joined later.
  if (loop.joinable() && loop.get_id() == std::this_thread::get_id()) {
    std::jthread older;  // joined when this scope ends, outside the lock
    std::lock_guard lock(mu_);
    older = std::move(stale_loop_);
    stale_loop_ = std::move(loop);
  }
}

void HotkeyService::JoinStaleLoop() {
  std::jthread stale;
  {
    std::lock_guard lock(mu_);
    if (!stale_loop_.joinable() || stale_loop_.get_id() == std::this_thread::get_id()) return;
    stale = std::move(stale_loop_);
  }
  stale.join();
}

bool HotkeyService::IsRegistered() {
  std::lock_guard lock(mu_);
  return registered_;
}

GrabReport HotkeyService::Grabs() { return tap_.Grabs(); }

GrabReport HotkeyService::Regrab() {
  std::lock_guard lock(mu_);
  if (!registered_) return tap_.Grabs();
  GrabReport before = tap_.Grabs();
  if (NotInForce(before).empty()) return before;
  GrabReport after = tap_.Regrab();
  logging::Info("hotkeys taken again", {{"notRegistered", NotInForce(after)}});
  return after;
}

void HotkeyService::SetHandsFreeCallback(HandsFreeCallback callback) {
  std::lock_guard lock(mu_);
  on_hands_free_ = std::move(callback);
  handler_.SetCallbacks(on_press_, on_release_, on_hands_free_);
}

void HotkeyService::SetPressObserver(PressObserver observer) {
  std::lock_guard lock(observer_mu_);
  on_key_down_ = std::move(observer);
}

void HotkeyService::ToggleHandsFreeMode() { handler_.HandleHandsFreeToggle(); }

void HotkeyService::EventLoop(std::stop_token stop) {
  BoundedQueue<HotkeyEvent>& queue = tap_.GetEventChannel();
  while (!stop.stop_requested()) {
    auto ev = queue.Pop(stop);
    if (!ev || stop.stop_requested()) break;
    if (ev->type != HotkeyEventType::kRelease) {
      PressObserver observer;
      {
        std::lock_guard lock(observer_mu_);
        observer = on_key_down_;
      }
      if (observer) observer(ev->seen);
    }
    if (recording_.load() && ev->type != HotkeyEventType::kRelease) {
      logging::Debug("hotkey ignored while a shortcut is recorded", {{"type", HotkeyEventTypeText(ev->type)}});
      continue;
    }
    switch (ev->type) {
      case HotkeyEventType::kPress:
        handler_.HandleKeyDown("main");
        break;
      case HotkeyEventType::kRelease:
        handler_.HandleKeyUp("main");
        break;
      case HotkeyEventType::kHandsFreeToggle:
        toggles_.Post([this] { handler_.HandleHandsFreeToggle(); });
        break;
    }
  }
  logging::Info("hotkey event loop stopped");
}

Status HotkeyService::StartRecordingWithEmitter(EventSink* emitter) {
  std::lock_guard lock(recording_mu_);
  if (is_recording_) return Fail("recording already in progress");
  std::unique_ptr<KeyRecorder> recorder = recorder_factory_ ? recorder_factory_(emitter) : nullptr;
  if (!recorder) return Fail("failed to start recorder: no key recorder on this system");
  if (auto st = recorder->Start(); !st) return FailWrap("failed to start recorder", st.error());
  recorder_ = std::move(recorder);
  is_recording_ = true;
  recording_ = true;
  return Ok();
}

void HotkeyService::StopRecording() {
  std::lock_guard lock(recording_mu_);
  if (!is_recording_ || !recorder_) return;
  (void)recorder_->Stop();
  recorder_.reset();
  is_recording_ = false;
  recording_ = false;
}

bool HotkeyService::IsRecording() {
  std::lock_guard lock(recording_mu_);
  return is_recording_;
}

std::shared_ptr<RecordedEventQueue> HotkeyService::GetRecordingChannel() {
  std::lock_guard lock(recording_mu_);
  return recorder_ ? recorder_->Events() : nullptr;
}

}  // namespace velto::hotkey
