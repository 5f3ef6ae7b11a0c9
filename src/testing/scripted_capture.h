// A capture back end driven by the caller instead of a sound card: the test feeds raw input
// blocks as the device thread would, and can make each stage of opening the device fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/capture_backend.h"

namespace velto::audio {

class ScriptedCaptureBackend final : public CaptureBackend {
 public:
  ScriptedCaptureBackend();

  Result<std::unique_ptr<CaptureContext>> CreateContext() override;

  // The next context creation, device opening or device start fails with this cause.
  void FailNextContext(std::string cause);
  void FailNextOpen(std::string cause);
  void FailNextStart(std::string cause);
  // Whether a capture source exists (true at first); without one Start of the audio service
  // fails as on a machine without a microphone.
  void SetCaptureSource(bool present);

  // Delivers one input block to the started device's data callback, on the calling thread, as the
  // device thread would. Answers false (and delivers nothing) when no device is started.
  bool Feed(const uint8_t* input, size_t input_bytes, uint32_t frame_count);
  // Convenience: little-endian float frames, one channel.
  bool FeedSamples(std::span<const float> samples);

  bool started() const;
  // Contexts and devices created and not yet destroyed.
  int live_contexts() const;
  int live_devices() const;
  std::optional<CaptureConfig> last_config() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velto::audio
