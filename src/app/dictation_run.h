// One run of the dictation: its timings, its record (cancel token, running text, commit policy,
// the rolling loop's completion and hand-over slot, the capture's end, recording path, start
// time) and the values its stop hands to the post-processing pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/context.h"
#include "llm/types.h"
#include "shell/shell.h"
#include "util/concurrency/bounded_queue.h"
#include "transcription/commit_policy.h"
#include "util/concurrency/one_shot.h"
#include "util/error.h"

namespace velto::app {

using std::chrono::milliseconds;

// The dictation's delays and limits; tests shorten them.
struct DictationTimings {
  milliseconds tick{1500};                     // the rolling loop recognises its buffer at every tick
  milliseconds poll{100};                      // and drains the capture this often, to hear speech end
  milliseconds capture_tail{400};              // capture goes on this long after the stop
  milliseconds commit_context{3000};           // audio heard after a word before it is committed
  milliseconds loop_handover_wait{100};        // longest wait for the loop's unprocessed samples
  milliseconds clipboard_delay_polished{50};   // before the polished text is put on the clipboard
  milliseconds clipboard_delay_plain{200};     // before the plain text is put on the clipboard
  milliseconds paste_timeout{2000};            // longest wait for the paste worker
  milliseconds hide_delay_polished{500};       // end of the polish path to hiding the overlay
  milliseconds hide_delay_plain{300};          // end of the plain path to hiding the overlay
  milliseconds shutdown_pipeline_wait{5000};   // shut-down waits this long for running pipelines
};

inline constexpr std::size_t kSampleRate = 16000;
// The rolling loop recognises its buffer once it holds at least this much audio (1 s).
inline constexpr std::size_t kMinRecognitionSamples = 16000;
// Captured audio that ends in this much silence at the stop holds the whole utterance: the
// final pass starts at once, during the capture tail, and runs again only if the tail holds
// speech after all.
inline constexpr double kSpeechEndedSeconds = 0.3;
// The silence a recognition must have heard after the last word for its words to stand for the
// final pass: a word is not cut short by the end of its audio.
inline constexpr double kHeardEndSeconds = 0.2;
// How far the voice-activity model's speech may reach past the end of what a recognition heard
// (it pads the speech it finds).
inline constexpr double kSpeechOverhangSeconds = 0.1;
// How long the quiet stretch at the end of `samples` is, in seconds (0 when they end in sound);
// `level` is the loudness below which a 10 ms frame is quiet, and shorter stretches than
// `min_seconds` do not count.
inline double QuietAtEnd(std::span<const float> samples, float level, double min_seconds = 0.1) {
  const auto quiet = transcription::TrailingQuiet(samples, level, min_seconds);
  return quiet ? static_cast<double>(samples.size()) / kSampleRate - quiet->start : 0.0;
}

// The longest a start waits for the previous dictation's capture to stop.
inline constexpr milliseconds kCaptureStopWait{5000};

// What the rolling loop hands to the pipeline when it ends: the audio holding no committed word
// yet and, when it has one, the hypothesis of its last recognition over the first `covered`
// samples of that audio (its uncommitted words, or every word of a recognition that ended after
// the stop). When the rest of the audio is silent, those words are the final pass's result.
struct LoopRest {
  enum class Words { kNone, kPending, kHypothesis };
  std::vector<float> samples;
  Words kind = Words::kNone;
  std::vector<transcription::Word> words;  // kHypothesis only; kPending ones stay in the policy
  std::size_t covered = 0;
};

// Shared by the dictation's start, its rolling loop, its stop and its pipeline.
// start, recording_path and overlay_generation are set before the loop starts and only read
// afterwards; the hand-over and the signal lock themselves.
struct DictationRun {
  shell::CancelToken cancel;
  // Abandons the loop's running recognition. The stop leaves it running when it heard the end of
  // the speech (its buffer ends in silence and nothing but silence came since): its words are
  // then the final pass's.
  shell::CancelToken abandon;
  std::atomic<bool> running_heard_end{false};
  // The capture is drained by the loop (at its polls and while a recognition runs) until the
  // stop drains it last and sets `capture_stopped`: nothing captured after that reaches the
  // loop, so the audio keeps its order and a next dictation's speech never lands here.
  std::mutex capture_mu;
  bool capture_stopped = false;  // guarded by capture_mu
  // The loop's judgement of a quiet 10 ms frame (QuietLevel of the loudest buffer so far);
  // negative until it has one.
  std::atomic<float> quiet_level{-1.0f};
  std::chrono::steady_clock::time_point start;
  std::string recording_path;
  std::uint64_t overlay_generation = 0;  // counts dictation starts: a newer one owns the overlay
  std::string running_text;              // guarded by Dictation::mu_
  // What the rolling loop committed: the loop's alone until it ends, then the final pass's.
  transcription::CommitPolicy policy;
  // Cancelled by the next dictation's start: the capture tail after the stop ends at once.
  shell::CancelToken tail_cut;
  // Set once this run's capture and recording have stopped; then the samples of the tail.
  Signal capture_done;
  OneShot<std::vector<float>> tail;

  // The audio the loop had not committed when it ended, handed to the pipeline; one hand-over
  // at most, offered without waiting.
  BoundedQueue<LoopRest> handover{1};
  Signal loop_done;  // the rolling loop has ended
};

// What the stop hands to the pipeline, taken whole at the stop.
struct PipelineInput {
  std::shared_ptr<DictationRun> run;
  std::vector<float> stop_samples;  // captured since the loop's last drain, up to the stop
  std::string recording_path;
  std::chrono::steady_clock::time_point stop_time;
  double audio_duration = 0;  // seconds
  bool overlay_visible = false;
  bool polish_enabled = false;
  std::string language;
  context::AppContext last_context;
  std::string category;       // the effective category
  std::string context_fault;  // non-empty: building the context failed with this
};

// The texts the pipeline joined, with the refinement context and the step timings.
struct PipelineTexts {
  std::string running;     // the words the rolling loop committed, filtered
  std::string final_text;  // the final pass over the audio after the last committed word
  llm::FormatContext context;
  std::chrono::steady_clock::time_point pipeline_start;
  long long loop_drain_ms = 0;
  long long flush_ms = 0;
  long long whisper_ms = 0;
};

// The final pass's result.
struct FinalPassResult {
  std::string text;  // filtered
  std::string language;
  long long duration_ms = 0;
};

// The refinement's result.
struct PolishOutcome {
  llm::FormatResult result;
  std::optional<Error> error;
  long long duration_ms = 0;
};

}  // namespace velto::app
