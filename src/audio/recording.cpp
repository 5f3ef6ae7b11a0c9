// The session recording of AudioService: every captured block goes to a WAV file.
#include "audio/recording_run.h"
#include "logging/log.h"

namespace velto::audio {

Status AudioService::StartRecording(const std::filesystem::path& path) {
  std::lock_guard lock(recording_mutex_);
  if (is_recording_) return Fail("already recording");
  auto writer = NewWAVWriter(path, sample_rate_);
  if (!writer) return FailWrap("failed to create WAV writer", writer.error());
  writer->set_max_data_size_for_testing(max_recording_bytes_.load());

  auto run = std::make_unique<RecordingRun>();
  run->writer.emplace(std::move(*writer));
  run->thread = std::thread(&AudioService::RecordingLoop, run.get());
  recording_ = std::move(run);
  is_recording_ = true;
  logging::Info("Started recording", {{"filename", path}});
  return Ok();
}

void AudioService::RecordingLoop(RecordingRun* run) {
  while (auto block = run->queue.Pop()) {
    if (!run->writer) continue;
    if (auto st = run->writer->WriteSamples(*block); !st) {
      logging::Error("Error writing audio samples", {{"error", st.error()}});
      run->result = FailWrap("failed to write recording", st.error());
      break;  // later blocks are never written
    }
  }
  if (run->writer) {
    if (auto st = run->writer->Close(); !st) {
      logging::Error("Error finishing recording", {{"error", st.error()}});
      if (run->result) run->result = FailWrap("failed to finish recording", st.error());
    }
    run->writer.reset();
  }
}

Status AudioService::StopRecording() {
  std::unique_ptr<RecordingRun> run;
  {
    std::lock_guard lock(recording_mutex_);
    if (!is_recording_) return Ok();
    recording_->queue.Close();
    is_recording_ = false;
    run = std::move(recording_);
  }
  run->thread.join();
  logging::Info("Recording stopped");
  return run->result;
}

}  // namespace velto::audio
