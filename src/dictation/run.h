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
#include <optional>
#include <string>
#include <vector>

#include "dictation/commit_policy.h"
#include "dictation/stretch.h"
#include "dictation/ports.h"
#include "dictation/quiet.h"
#include "util/concurrency/bounded_queue.h"
#include "util/concurrency/one_shot.h"

namespace velto::dictation {

using std::chrono::milliseconds;

// How much later than it was said a sample may reach the capture. Measured through PulseAudio and
// miniaudio: the last sample a playback put into the microphone's source reached the capture 26 to
// 100 ms before the playback reported its end (the source's own latency is reported as 0.5 ms); a
// sound card's source adds its fragment, 10 to 25 ms, and miniaudio's period 10 ms.
inline constexpr milliseconds kCaptureLatency{50};
// A microphone that delivers later than that (a wireless headset, a busy sound server, network
// audio: 100 ms to a second and more) is awaited after the release until its samples reach the
// moment of the release, at most this long.
inline constexpr milliseconds kLateCaptureLimit{2500};

// Whole milliseconds from `start` until now.
inline long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The dictation's delays and limits; tests shorten them.
struct DictationTimings {
  milliseconds tick{1500};                     // the rolling loop recognises the open stretch at every tick
  milliseconds poll{50};                       // and drains the capture this often, to hear the speaker pause
  // Capture goes on this long after the stop: what was said before the release reaches the
  // capture this much later (the capture's own latency).
  milliseconds capture_tail{kCaptureLatency};
  CutRules cuts{};                             // where the audio is cut into stretches
  milliseconds paste_timeout{2000};            // longest wait for the paste worker
  milliseconds hide_delay_polished{500};       // end of the polish path to hiding the overlay
  milliseconds hide_delay_plain{300};          // end of the plain path to hiding the overlay
  milliseconds message_shown{2500};            // a message in the overlay stays this long
  milliseconds shutdown_pipeline_wait{5000};   // shut-down waits this long for running pipelines
};

// The rolling loop recognises the open stretch for the live text once it holds at least this
// much audio (1 s).
inline constexpr std::size_t kMinRecognitionSamples = 16000;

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

// What the rolling loop hands to the pipeline when it ends: the audio after its last closed
// stretch (the open stretch), whether it begins in the overlap of a cut through speech, the
// recognition of its first `heard_samples` the loop made as the speaker stopped (nothing but
// quiet came after them while the loop ran), and the context it is heard after.
struct LoopRest {
  std::vector<float> samples;
  bool after_cut = false;
  std::optional<Recognition> heard;
  std::size_t heard_samples = 0;
  // The audio of the stretches closed last, heard before it, and how many of the last committed
  // words were said in it.
  std::vector<float> context;
  std::size_t context_words = 0;
  std::vector<ContextPart> context_parts;  // the stretches it is made of
};

// Shared by the dictation's start, its rolling loop, its stop and its pipeline.
// start and recording_path are set before the loop starts and only read afterwards; the hand-over, the signals and the running text lock themselves.
struct DictationRun {
  // Set by the stop: the loop ends at its next wait, and a recognition of the open stretch for
  // the live text is abandoned; one of a closed stretch runs on (its words are the text's).
  Signal cancel;
  // Abandons any recognition of the loop (a next dictation starts): the audio it heard stays in
  // the hand-over.
  Signal abandon;
  // The capture is drained by the loop (at its polls and while a recognition runs) until the
  // stop drains it last and sets `capture_stopped`: nothing captured after that reaches the
  // loop, so the audio keeps its order and a next dictation's speech never lands here.
  std::mutex capture_mu;
  bool capture_stopped = false;  // guarded by capture_mu
  // Set by the stop when its last drain brought sound: the speaker went on after the audio the
  // loop took, so a recognition the loop made as the speaker stopped cannot be the text and gives
  // way (the loop no longer sees the capture to tell).
  Signal sound_at_stop;
  // The loop's judgement of a quiet 10 ms frame (the highest QuietLevel of its audio so far);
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
  // Set once this run's capture and recording have stopped.
  Signal capture_done;
  // The samples of the capture tail, as soon as the tail is over (before the capture stops).
  OneShot<std::vector<float>> tail;

  // The audio the loop had not committed when it ended, handed to the pipeline; one hand-over
  // at most, offered without waiting.
  BoundedQueue<LoopRest> handover{1};
  Signal loop_done;  // the rolling loop has ended

  // The running text: the committed words, filtered, until the pipeline takes it.
  std::string Text();
  void SetText(std::string text);
  std::string TakeText();

 private:
  std::mutex text_mu_;       // a leaf; guards running_text_
  std::string running_text_;
};

}  // namespace velto::dictation
