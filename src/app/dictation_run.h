// One run of the dictation: its timings, its record (cancel token, running text, the rolling
// loop's completion and hand-over slot, recording path, start time) and the values its stop hands
// to the post-processing pipeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "llm/types.h"
#include "shell/shell.h"
#include "util/error.h"

namespace velto::app {

using std::chrono::milliseconds;

// The dictation's delays and limits; tests shorten them.
struct DictationTimings {
  milliseconds tick{1500};                     // the rolling loop drains the capture at every tick
  milliseconds loop_handover_wait{100};        // longest wait for the loop's unprocessed samples
  milliseconds clipboard_delay_polished{50};   // before the polished text is put on the clipboard
  milliseconds clipboard_delay_plain{200};     // before the plain text is put on the clipboard
  milliseconds paste_timeout{2000};            // longest wait for the paste worker
  milliseconds hide_delay_polished{500};       // end of the polish path to hiding the overlay
  milliseconds hide_delay_plain{300};          // end of the plain path to hiding the overlay
  milliseconds shutdown_pipeline_wait{5000};   // shut-down waits this long for running pipelines
};

inline constexpr std::size_t kWindowThreshold = 32000;  // 2 s at 16 kHz
inline constexpr std::size_t kOverlapTail = 32000;      // 2 s

// Shared by the dictation's start, its rolling loop, its stop and its pipeline.
struct DictationRun {
  shell::CancelToken cancel;
  std::chrono::steady_clock::time_point start;
  std::string recording_path;
  std::uint64_t overlay_generation = 0;  // counts dictation starts: a newer one owns the overlay
  std::string running_text;              // guarded by Dictation's state lock

  // Offers the loop's unprocessed samples without waiting; false when the slot is full.
  bool OfferHandover(std::vector<float> samples) {
    std::lock_guard lock(mu_);
    if (handover_) return false;
    handover_ = std::move(samples);
    cv_.notify_all();
    return true;
  }
  // Takes the hand-over, waiting at most `timeout` for it.
  std::optional<std::vector<float>> TakeHandover(milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return handover_.has_value(); });
    std::optional<std::vector<float>> out = std::move(handover_);
    handover_.reset();
    return out;
  }
  void MarkLoopDone() {
    std::lock_guard lock(mu_);
    loop_done_ = true;
    cv_.notify_all();
  }
  void WaitLoopDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return loop_done_; });
  }

 private:
  std::mutex mu_;  // guards handover_ and loop_done_; a leaf lock
  std::condition_variable cv_;
  std::optional<std::vector<float>> handover_;
  bool loop_done_ = false;
};

// What the stop hands to the pipeline, taken whole at the stop.
struct PipelineInput {
  std::shared_ptr<DictationRun> run;
  std::vector<float> stop_samples;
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
  std::string running;  // the running text of the rolling windows
  std::string final_text;  // the final pass over the samples no window transcribed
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
