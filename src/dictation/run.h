// One run of the dictation: its timings, its record (cancel token, running text, commit policy,
// the rolling loop's completion and hand-over slot, the capture's end, recording path, start
// time) and what the loop and the stop use (the capture, the recogniser, the user's filters).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/commit_policy.h"
#include "dictation/ports.h"
#include "dictation/quiet.h"
#include "util/concurrency/bounded_queue.h"
#include "util/concurrency/one_shot.h"

namespace velto::dictation {

using std::chrono::milliseconds;

// Whole milliseconds from `start` until now.
inline long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The dictation's delays and limits; tests shorten them.
struct DictationTimings {
  milliseconds tick{1500};                     // the rolling loop recognises its buffer at every tick
  milliseconds poll{100};                      // and drains the capture this often, to hear speech end
  milliseconds capture_tail{400};              // capture goes on this long after the stop
  milliseconds commit_context{3000};           // audio heard after a word before it is committed
  milliseconds paste_timeout{2000};            // longest wait for the paste worker
  milliseconds hide_delay_polished{500};       // end of the polish path to hiding the overlay
  milliseconds hide_delay_plain{300};          // end of the plain path to hiding the overlay
  milliseconds message_shown{2500};            // a message in the overlay stays this long
  milliseconds shutdown_pipeline_wait{5000};   // shut-down waits this long for running pipelines
};

// The rolling loop recognises its buffer once it holds at least this much audio (1 s).
inline constexpr std::size_t kMinRecognitionSamples = 16000;
// How far the voice-activity model's speech may reach past the end of what a recognition heard
// (it pads the speech it finds).
inline constexpr double kSpeechOverhangSeconds = 0.1;

// The longest a start waits for the previous dictation's capture to stop.
inline constexpr milliseconds kCaptureStopWait{5000};

// What the loop and the stop use: the capture, the recogniser, and the filters and custom words
// of the user's settings, which every committed word goes through.
struct Services {
  Capture* capture = nullptr;
  Recogniser* recogniser = nullptr;
  std::function<std::string(const std::string&)> filter;
  DictationTimings timings;
};

// What the rolling loop hands to the pipeline when it ends: the audio holding no committed word
// yet and, when it has one, the hypothesis of its last recognition over the first `covered`
// samples of that audio (its uncommitted words, or every word of a recognition that ended after
// the stop). When the rest of the audio is silent, those words are the final pass's result.
struct LoopRest {
  enum class Words { kNone, kPending, kHypothesis };
  std::vector<float> samples;
  Words kind = Words::kNone;
  std::vector<Word> words;  // kHypothesis only; kPending ones stay in the policy
  std::vector<Pause> pauses;  // kHypothesis only: the pauses that recognition found
  std::size_t covered = 0;
};

// Shared by the dictation's start, its rolling loop, its stop and its pipeline.
// start and recording_path are set before the loop starts and only read afterwards; the hand-over, the signals and the running text lock themselves.
struct DictationRun {
  Signal cancel;  // set by the stop: the loop ends at its next wait
  // Abandons the loop's running recognition. The stop leaves it running when it heard the end of
  // the speech (its buffer ends in silence and nothing but silence came since): its words are
  // then the final pass's.
  Signal abandon;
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
  // Counts dictation starts: a newer one owns the overlay. A hotkey that shows the overlay again
  // while this run goes on gives it the new one.
  std::atomic<std::uint64_t> overlay_generation{0};
  // A hotkey showed the overlay for this run: its text is pasted and stored, whatever a delayed
  // hide of an earlier dictation did to the overlay meanwhile. Guarded by the owner's lock.
  bool shown_by_hotkey = false;
  // Capture runs from the start; the recogniser is readied beside it (the language set, a model
  // the idle unload released loaded again). The loop recognises, and the stop's final pass
  // runs, only once this is set; the audio captured meanwhile waits in the loop's buffer.
  Signal recogniser_ready;
  // What the rolling loop committed: the loop's alone until it ends, then the final pass's.
  CommitPolicy policy;
  // Cancelled by the next dictation's start: the capture tail after the stop ends at once.
  Signal tail_cut;
  // Set once this run's capture and recording have stopped; then the samples of the tail.
  Signal capture_done;
  OneShot<std::vector<float>> tail;
  // The same samples as they are captured, in pieces; closed once the capture has stopped.
  BoundedQueue<std::vector<float>> tail_pieces{64};

  // The audio the loop had not committed when it ended, handed to the pipeline; one hand-over
  // at most, offered without waiting.
  BoundedQueue<LoopRest> handover{1};
  Signal loop_done;  // the rolling loop has ended

  // The running text: the committed words, filtered, until the pipeline takes it.
  void AppendText(const std::string& filtered);
  std::string Text();
  void SetText(std::string text);
  std::string TakeText();

 private:
  std::mutex text_mu_;       // a leaf; guards running_text_
  std::string running_text_;
};

}  // namespace velto::dictation
