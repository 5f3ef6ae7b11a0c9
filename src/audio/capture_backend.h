// The capture device behind AudioService: the real one is miniaudio's default input device;
// tests drive the service through a scripted source with the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/error.h"

namespace velto::audio {

// What the service asks of the device: 32-bit float frames, converted by the back end from
// whatever the input device delivers.
struct CaptureConfig {
  uint32_t sample_rate = 16000;
  uint32_t channels = 1;
  bool alsa_no_mmap = true;  // only meaningful on the ALSA back end
};

// Called on the device's own thread with the raw input bytes and the frame count.
using CaptureDataCallback = std::function<void(const uint8_t* input, size_t input_bytes, uint32_t frame_count)>;

// An opened device. Destroying it closes it; Stop waits for a running data callback.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

// The audio library's context; it must outlive the devices opened on it.
class CaptureContext {
 public:
  virtual ~CaptureContext() = default;
  // Opens the default capture device with `callback` as its data callback.
  virtual Result<std::unique_ptr<CaptureDevice>> OpenDevice(const CaptureConfig& config,
                                                            CaptureDataCallback callback) = 0;
  // Whether there is anything to capture from: a source of the sound server (a microphone, or
  // another source such as a sink's monitor), or a sound card where no sound server runs.
  // Fails when the audio system cannot be asked.
  virtual Result<bool> HasCaptureSource() { return true; }
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<std::unique_ptr<CaptureContext>> CreateContext() = 0;
};

// miniaudio over its default back-end list (PulseAudio, ALSA, ...).
std::shared_ptr<CaptureBackend> NewMiniaudioBackend();

// Asks a new context of `backend` whether it has a capture source.
Result<bool> CaptureSourcePresent(CaptureBackend& backend);

}  // namespace velto::audio
