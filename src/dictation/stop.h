// The stop of a dictation: the last drain of the capture, the capture tail after the release,
// the loop's hand-over, and the final pass: one recognition of the open stretch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dictation/run.h"

namespace velto::dictation {

// Audio that ends in this much quiet at the release holds the whole utterance: the speaker had
// finished, and what the capture still brings is not awaited.
inline constexpr double kFinishedAtReleaseSeconds = 0.2;

// The stop's last drain of the loop's capture: the samples captured since the loop's last drain;
// nothing captured later reaches the loop.
std::vector<float> DrainAtStop(DictationRun& run, Capture& capture);

// Lets capture run for the tail after the stop (what was said before the release reaches the
// capture that much later), and on while a capture that delivers late has not yet brought the
// moment of the release (at most kLateCaptureLimit; not when it brings nothing for half a second,
// or half a second of quiet), unless it is cut; sets `tail` to the samples captured meanwhile
// (the final pass need not wait for the capture to stop), then stops the recording and the
// capture and sets `capture_done`; returns those samples.
std::vector<float> EndCapture(DictationRun& run, Capture& capture, milliseconds tail,
                              std::chrono::steady_clock::time_point stop_time);

// What the loop left of a stopped run, once it has ended: the audio it had not closed (with
// `stop_samples`, taken at the stop, after it), and the running text.
struct StoppedLoop {
  LoopRest rest;
  std::string running_text;
  long long handover_wait_ms = 0;  // the wait for the loop's end
};
StoppedLoop AwaitLoop(DictationRun& run, std::vector<float> stop_samples);

// The final text of a stopped run.
struct FinalPassResult {
  std::string text;  // filtered
  std::string language;
  long long duration_ms = 0;
  // The running text again, filtered, when the final pass changed how its last word is written
  // (it heard the sentence go on after it).
  std::optional<std::string> running_text;
};
// The open stretch (`rest`'s samples, with the capture tail when the speech went on up to the
// release) recognised once after the loop's context, as a closed stretch is; nothing when it
// holds no speech. Where the tail is awaited, the stretch is recognised meanwhile without it, and
// that recognition is the text unless the tail brings sound. A rest longer than 18 s (the loop
// fell behind, or a stretch cut through speech gave way at the stop) is cut as the loop cuts,
// each piece heard after the one before. Waits until the recogniser is ready for the run.
FinalPassResult FinishText(DictationRun& run, const Services& services, LoopRest rest);

}  // namespace velto::dictation
