/*
 * Captures mono float samples from a backend device, appending each callback's block to buffer_,
 * which GetSamples drains. Peak levels go through a channel to a separate level thread, so the
 * capture callback never runs the caller's level callback. mutex_ guards the run state, the buffer
 * and the frame counters. Start holds it while the device starts, so the callback's is_running_
 * check waits until the run is set up. During a recording, blocks are also queued to recording_
 * when recording_mutex_ can be taken without waiting. Stop ends the recording first, then tears
 * the device down outside the lock.
 */
#include "audio/audio_service.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/recording_run.h"
#include "logging/log.h"

namespace velto::audio {

AudioService::AudioService(std::shared_ptr<CaptureBackend> backend) : backend_(std::move(backend)) {
  buffer_.reserve(kInitialBufferCapacity);
}

AudioService::~AudioService() { (void)Stop(); }

void AudioService::SetAudioLevelCallback(AudioLevelCallback callback) {
  std::unique_lock lock(mutex_);
  has_level_callback_ = static_cast<bool>(callback);
  // The callback sits behind an atomic shared pointer so the level thread can load it without
  // mutex_; the flag lets the capture path skip level pushes when no callback is set.
  on_audio_level_.store(callback ? std::make_shared<const AudioLevelCallback>(std::move(callback)) : nullptr);
}

Status AudioService::Start() {
  std::unique_lock lock(mutex_);
  if (is_running_) return Fail("audio service is already running");

  logging::Info("Initializing audio context");
  auto context = backend_->CreateContext();
  if (!context) return FailWrap("failed to initialize audio context", context.error());
  // Without a source there is nothing to record (a device opened then would deliver silence,
  // or fail with a cause that says nothing to the user).
  if (auto present = (*context)->HasCaptureSource(); present && !*present) {
    return Fail(ErrorKind::kNotFound, std::string(kNoMicrophone));
  } else if (!present) {
    logging::Warn("cannot list the capture sources", {{"error", present.error()}});
  }

  logging::Info("Configuring audio device for capture");
  CaptureConfig config;
  config.sample_rate = sample_rate_;
  config.channels = 1;
  config.alsa_no_mmap = true;
  logging::Info("Audio config", {{"format", "F32"}, {"channels", 1}, {"samplerate", sample_rate_}});

  logging::Info("Creating capture device");
  auto device = (*context)->OpenDevice(
      config, [this](const uint8_t* input, size_t bytes, uint32_t frames) { OnAudioData(input, bytes, frames); });
  if (!device) return FailWrap("failed to initialize capture device", device.error());

  logging::Info("Starting audio capture device");
  // The callback checks is_running_ under mutex_, which this thread holds: nothing is captured
  // before the run is complete.
  started_at_ = std::chrono::steady_clock::now();
  // Reset together with started_at_, so DeliveredUntil counts from this run's start.
  delivered_frames_ = 0;
  if (auto st = (*device)->Start(); !st) {
    // On a failed start the device is released before its context.
    device->reset();
    context->reset();
    return FailWrap("failed to start capture device", st.error());
  }

  device_ = std::move(*device);
  audio_context_ = std::move(*context);
  // A fresh stop source each run, because the previous run's source has already been asked to
  // stop.
  level_stop_ = std::stop_source();
  is_running_ = true;
  level_thread_ = std::thread([this, stop = level_stop_.get_token()] { LevelLoop(stop); });
  logging::Info("Audio capture started successfully");
  return Ok();
}

void AudioService::OnAudioData(const uint8_t* input, size_t input_bytes, uint32_t frame_count) {
  std::unique_lock lock(mutex_);
  if (!is_running_ || input == nullptr || input_bytes == 0 || frame_count == 0) return;

  std::vector<float> block(frame_count, 0.0f);
  float peak = 0.0f;
  for (size_t i = 0; i < frame_count; ++i) {
    // Each frame reads 4 little-endian bytes; if the bytes run short, the rest of the block stays
    // 0.0, so 3 frames in 8 bytes give 0.0 as the third sample.
    if (4 * i + 4 > input_bytes) break;
    const uint8_t* p = input + 4 * i;
    const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    const float sample = std::bit_cast<float>(bits);
    block[i] = sample;
    if (std::fabs(sample) > peak) peak = std::fabs(sample);  // not-a-number never compares greater
  }

  delivered_frames_ += frame_count;
  level_sample_counter_ += frame_count;
  if (has_level_callback_ && level_sample_counter_ >= level_update_interval_) {
    // The level is doubled peak capped at 1: a peak of 0.3 sends 0.6, and a peak of 0.7 sends 1.0.
    level_chan_.TryPush(std::min(2.0f * peak, 1.0f));
    level_sample_counter_ = 0;
  }

  buffer_.insert(buffer_.end(), block.begin(), block.end());

  // When the recording lock is busy, this block goes only to buffer_ and is not queued for the
  // recording.
  std::unique_lock recording(recording_mutex_, std::try_to_lock);
  if (recording.owns_lock() && is_recording_ && recording_) recording_->queue.TryPush(std::move(block));
}

void AudioService::LevelLoop(std::stop_token stop) {
  logging::Info("levelLoop started");
  while (auto level = level_chan_.Pop(stop)) {
    if (auto callback = on_audio_level_.load()) (*callback)(*level);
  }
  logging::Info("Context done, exiting levelLoop");
}

std::optional<std::vector<float>> AudioService::GetSamples() {
  std::unique_lock lock(mutex_);
  // Empty gives nullopt rather than an empty vector; copying then clearing hands each sample out
  // only once.
  if (buffer_.empty()) return std::nullopt;
  std::vector<float> copy(buffer_.begin(), buffer_.end());
  buffer_.clear();
  return copy;
}

std::optional<std::chrono::steady_clock::time_point> AudioService::DeliveredUntil() const {
  std::shared_lock lock(mutex_);
  if (!is_running_) return std::nullopt;
  // Example: if sample_rate_ were 16000, 24000 delivered frames would give the start time plus 1.5
  // s.
  return started_at_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(delivered_frames_) / sample_rate_));
}

Status AudioService::Stop() {
  // The recording is stopped before mutex_ is taken; its failure is logged and the stop still goes
  // on.
  if (auto st = StopRecording(); !st) logging::Error("Recording failed", {{"error", st.error()}});

  std::unique_lock lock(mutex_);
  if (!is_running_) return Ok();
  level_stop_.request_stop();  // wakes the level thread's wait
  // Both changes happen under the lock, so any callback that runs after the unlock sees the run as
  // ended and appends nothing.
  is_running_ = false;
  std::thread level_thread = std::move(level_thread_);
  auto device = std::move(device_);
  auto context = std::move(audio_context_);
  lock.unlock();

  // Outside the lock: stopping waits for a running capture callback, which holds mutex_; the
  // level thread ends at once on the cancellation.
  if (level_thread.joinable()) level_thread.join();
  device->Stop();
  device.reset();
  context.reset();

  lock.lock();
  // Samples not yet fetched by GetSamples are discarded when capture stops.
  buffer_.clear();
  lock.unlock();
  logging::Info("Audio capture stopped");
  return Ok();
}

bool AudioService::IsRunning() const {
  std::shared_lock lock(mutex_);
  return is_running_;
}

}  // namespace velto::audio
