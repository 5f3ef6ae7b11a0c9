#include "hotkey/recorder.h"

#include "hotkey/keys.h"
#include "logging/log.h"

namespace velto::hotkey {

Json RecordedKeyEventJson(const RecordedKeyEvent& e) {
  Json j = Json::object();
  j["modifiers"] = e.modifiers.empty() ? Json(nullptr) : Json(e.modifiers);
  j["key"] = e.key;
  j["keyCode"] = e.key_code;
  j["isKeyDown"] = e.is_key_down;
  j["hotkeyString"] = e.hotkey_string;
  j["isComplete"] = e.is_complete;
  return j;
}

ListeningKeyRecorder::ListeningKeyRecorder(KeyListener& listener) : listener_(listener) {}

ListeningKeyRecorder::~ListeningKeyRecorder() {
  (void)Stop();
  worker_.Shutdown();
}

void ListeningKeyRecorder::SetEmitter(EventSink* emitter) {
  std::lock_guard lock(mu_);
  emitter_ = emitter;
}

Status ListeningKeyRecorder::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Fail("recorder already running");
  held_key_.clear();
  last_valid_hotkey_.clear();
  events_->Clear();
  // The listener's thread only hands the report on; naming and emitting happen on the worker.
  auto st = listener_.Start([this](int code, std::uint64_t flags, bool down) {
    worker_.Post([this, code, flags, down] { HandleKeyEvent(code, flags, down); });
  });
  if (!st) {
    return FailWrap("failed to create recorder event tap (check accessibility permissions)",
                    st.error());
  }
  running_ = true;
  logging::Info("native hotkey recorder started");
  return Ok();
}

Status ListeningKeyRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return Ok();
    running_ = false;
  }
  listener_.Stop();
  logging::Info("native hotkey recorder stopped");
  return Ok();
}

void ListeningKeyRecorder::HandleKeyEvent(int key_code, std::uint64_t flags, bool is_down) {
  RecordedKeyEvent ev;
  EventSink* emitter = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    std::string name = KeyNameForCode(key_code).value_or("Key" + std::to_string(key_code));
    const bool modifier_key = IsModifierKey(key_code);
    if (!modifier_key) {
      if (is_down) {
        held_key_ = name;
      } else {
        held_key_.clear();
      }
    }
    if (flags & kControlBit) ev.modifiers.push_back("Ctrl");
    if (flags & kShiftBit) ev.modifiers.push_back("Shift");
    if (flags & kAlternateBit) ev.modifiers.push_back("Alt");
    if (flags & kCommandBit) ev.modifiers.push_back("Cmd");
    ev.key = modifier_key ? "" : name;
    ev.key_code = key_code;
    ev.is_key_down = is_down;
    std::string combo;
    for (const auto& mod : ev.modifiers) {
      if (!combo.empty()) combo += "+";
      combo += mod;
    }
    if (!ev.key.empty()) combo += combo.empty() ? ev.key : "+" + ev.key;
    if (is_down && !ev.modifiers.empty()) last_valid_hotkey_ = combo;
    ev.is_complete = !is_down && (flags & kModifierMask) == 0 && held_key_.empty();
    if (ev.is_complete) {
      ev.hotkey_string = last_valid_hotkey_.empty() ? combo : last_valid_hotkey_;
      last_valid_hotkey_.clear();
    } else {
      ev.hotkey_string = combo;
    }
    emitter = emitter_;
  }
  // Handled one at a time on the worker, so emitting outside the lock keeps the order.
  if (emitter != nullptr) emitter->Emit("hotkey:recording:event", RecordedKeyEventJson(ev));
  if (!events_->TryPush(ev) && emitter == nullptr) {
    logging::Warn("recorder event channel full, dropping event");
  }
}

}  // namespace velto::hotkey
