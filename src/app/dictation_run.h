// One run of the dictation: its timings, its record (cancel token, running text, commit policy,
// the rolling loop's completion and hand-over slot, the capture's end, recording path, start
// time) and the values its stop hands to the post-processing pipeline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  milliseconds tick{1500};                     // the rolling loop drains the capture at every tick
  milliseconds capture_tail{400};              // capture goes on this long after the stop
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
// The longest a start waits for the previous dictation's capture to stop.
inline constexpr milliseconds kCaptureStopWait{5000};

// Shared by the dictation's start, its rolling loop, its stop and its pipeline.
// start, recording_path and overlay_generation are set before the loop starts and only read
// afterwards; the hand-over and the signal lock themselves.
struct DictationRun {
  shell::CancelToken cancel;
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

  // The samples the loop had not yet recognised when it ended, handed to the pipeline; one
  // hand-over at most, offered without waiting.
  BoundedQueue<std::vector<float>> handover{1};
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
