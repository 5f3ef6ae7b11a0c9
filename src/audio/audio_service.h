// Microphone capture: 16 kHz mono 32-bit float samples from the default input device, a
// loudness level at most once per 533 captured samples, and the session recording to a WAV file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture_backend.h"
#include "audio/wav.h"
#include "util/concurrency/bounded_queue.h"
#include "util/error.h"

namespace velto::audio {

// Receives one level from 0 to 1. Runs on the service's level thread; it must not call back into
// the service.
using AudioLevelCallback = std::function<void(float level)>;

// Start's error (of the kind kNotFound) when there is no capture source.
inline constexpr std::string_view kNoMicrophone = "no microphone found";

class AudioService {
 public:
  static constexpr uint32_t kSampleRate = 16000;
  static constexpr size_t kInitialBufferCapacity = 80000;  // 5 s
  static constexpr uint64_t kLevelUpdateInterval = 533;
  static constexpr size_t kLevelQueueCapacity = 10;
  static constexpr size_t kRecordingQueueCapacity = 100;

  // The default back end is the real microphone through miniaudio.
  explicit AudioService(std::shared_ptr<CaptureBackend> backend = NewMiniaudioBackend());
  ~AudioService();
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  // Set once at start-up, before any capture.
  void SetAudioLevelCallback(AudioLevelCallback callback);

  // Opens the default capture device and starts capture and the level thread.
  // Errors: "audio service is already running", "failed to initialize audio context: ...",
  // kNoMicrophone,
  // "failed to initialize capture device: ...", "failed to start capture device: ...".
  Status Start();

  // Takes every sample captured since the last call; none when there are none.
  std::optional<std::vector<float>> GetSamples();

  // The moment the running capture started plus the length of every sample it delivered since:
  // where the device's samples reach by the clock (behind it when the device delivers late).
  // None when no capture runs.
  std::optional<std::chrono::steady_clock::time_point> DeliveredUntil() const;

  // Stops a running recording, then capture; samples not yet taken are discarded. Never fails.
  Status Stop();

  bool IsRunning() const;
  uint32_t GetSampleRate() const { return sample_rate_; }

  // Writes every captured block to a new WAV file at `path` (created 0600) until StopRecording.
  // Capture need not run yet. Errors: "already recording", "failed to create WAV writer: ...".
  Status StartRecording(const std::filesystem::path& path);

  // Stops the recording and returns once the file is complete. Answers the recording's first
  // failure (a failed write or the failed finishing of the file), or no error; no error when no
  // recording runs.
  Status StopRecording();

  // Tests: the largest sample data a recording may hold (kMaxWAVDataSize otherwise).
  void set_max_recording_bytes_for_testing(uint64_t max) { max_recording_bytes_ = max; }

 private:
  struct RecordingRun;

  void OnAudioData(const uint8_t* input, size_t input_bytes, uint32_t frame_count);
  void LevelLoop(std::stop_token stop);
  static void RecordingLoop(RecordingRun* run);

  const std::shared_ptr<CaptureBackend> backend_;

  // Lock order: mutex_, then recording_mutex_ (only tried, never waited for, by the capture
  // callback); the queues' locks are leaves. Neither is held while a thread is joined or the
  // device is stopped.
  // Guarded by mutex_.
  mutable std::shared_mutex mutex_;
  std::stop_source level_stop_;  // asks the run's level thread to end
  std::unique_ptr<CaptureDevice> device_;
  std::unique_ptr<CaptureContext> audio_context_;
  const uint32_t sample_rate_ = kSampleRate;
  std::vector<float> buffer_;
  bool is_running_ = false;
  std::chrono::steady_clock::time_point started_at_;  // when the device was started
  uint64_t delivered_frames_ = 0;                     // since then
  bool has_level_callback_ = false;
  uint64_t level_sample_counter_ = 0;
  const uint64_t level_update_interval_ = kLevelUpdateInterval;
  std::thread level_thread_;

  // Read by the level thread without mutex_.
  std::atomic<std::shared_ptr<const AudioLevelCallback>> on_audio_level_;
  BoundedQueue<float> level_chan_{kLevelQueueCapacity};

  // The session recording, guarded by recording_mutex_.
  std::mutex recording_mutex_;
  bool is_recording_ = false;
  std::unique_ptr<RecordingRun> recording_;
  std::atomic<uint64_t> max_recording_bytes_{kMaxWAVDataSize};
};

}  // namespace velto::audio
