#include "testing/scripted_capture.h"

#include <cstring>
#include <vector>

namespace velto::audio {

struct ScriptedCaptureBackend::State {
  mutable std::mutex mu;  // also serialises Feed against Stop, like a device thread
  std::optional<std::string> fail_context, fail_open, fail_start;
  bool has_source = true;
  int live_contexts = 0;
  int live_devices = 0;
  std::optional<CaptureConfig> last_config;
  // The started device's callback; empty while none runs.
  CaptureDataCallback running;
  const void* running_owner = nullptr;
};

namespace {

using State = ScriptedCaptureBackend::State;

class ScriptedDevice final : public CaptureDevice {
 public:
  ScriptedDevice(std::shared_ptr<State> state, CaptureDataCallback callback)
      : state_(std::move(state)), callback_(std::move(callback)) {}
  ~ScriptedDevice() override {
    std::lock_guard lock(state_->mu);
    if (state_->running_owner == this) {
      state_->running = nullptr;
      state_->running_owner = nullptr;
    }
    --state_->live_devices;
  }

  Status Start() override {
    std::lock_guard lock(state_->mu);
    if (auto cause = std::exchange(state_->fail_start, std::nullopt)) return Fail(*cause);
    state_->running = callback_;
    state_->running_owner = this;
    return Ok();
  }

  void Stop() override {
    std::lock_guard lock(state_->mu);
    if (state_->running_owner == this) {
      state_->running = nullptr;
      state_->running_owner = nullptr;
    }
  }

 private:
  std::shared_ptr<State> state_;
  CaptureDataCallback callback_;
};

class ScriptedContext final : public CaptureContext {
 public:
  explicit ScriptedContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ScriptedContext() override {
    std::lock_guard lock(state_->mu);
    --state_->live_contexts;
  }

  Result<std::unique_ptr<CaptureDevice>> OpenDevice(const CaptureConfig& config,
                                                    CaptureDataCallback callback) override {
    std::lock_guard lock(state_->mu);
    state_->last_config = config;
    if (auto cause = std::exchange(state_->fail_open, std::nullopt)) return Fail(*cause);
    ++state_->live_devices;
    return std::unique_ptr<CaptureDevice>(std::make_unique<ScriptedDevice>(state_, std::move(callback)));
  }

  Result<bool> HasCaptureSource() override {
    std::lock_guard lock(state_->mu);
    return state_->has_source;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

ScriptedCaptureBackend::ScriptedCaptureBackend() : state_(std::make_shared<State>()) {}

Result<std::unique_ptr<CaptureContext>> ScriptedCaptureBackend::CreateContext() {
  std::lock_guard lock(state_->mu);
  if (auto cause = std::exchange(state_->fail_context, std::nullopt)) return Fail(*cause);
  ++state_->live_contexts;
  return std::unique_ptr<CaptureContext>(std::make_unique<ScriptedContext>(state_));
}

void ScriptedCaptureBackend::FailNextContext(std::string cause) {
  std::lock_guard lock(state_->mu);
  state_->fail_context = std::move(cause);
}

void ScriptedCaptureBackend::FailNextOpen(std::string cause) {
  std::lock_guard lock(state_->mu);
  state_->fail_open = std::move(cause);
}

void ScriptedCaptureBackend::FailNextStart(std::string cause) {
  std::lock_guard lock(state_->mu);
  state_->fail_start = std::move(cause);
}

void ScriptedCaptureBackend::SetCaptureSource(bool present) {
  std::lock_guard lock(state_->mu);
  state_->has_source = present;
}

bool ScriptedCaptureBackend::Feed(const uint8_t* input, size_t input_bytes, uint32_t frame_count) {
  std::lock_guard lock(state_->mu);
  if (!state_->running) return false;
  state_->running(input, input_bytes, frame_count);
  return true;
}

bool ScriptedCaptureBackend::FeedSamples(std::span<const float> samples) {
  std::vector<uint8_t> bytes(samples.size() * 4);
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return Feed(bytes.data(), bytes.size(), static_cast<uint32_t>(samples.size()));
}

bool ScriptedCaptureBackend::started() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->running);
}

int ScriptedCaptureBackend::live_contexts() const {
  std::lock_guard lock(state_->mu);
  return state_->live_contexts;
}

int ScriptedCaptureBackend::live_devices() const {
  std::lock_guard lock(state_->mu);
  return state_->live_devices;
}

std::optional<CaptureConfig> ScriptedCaptureBackend::last_config() const {
  std::lock_guard lock(state_->mu);
  return state_->last_config;
}

}  // namespace velto::audio
