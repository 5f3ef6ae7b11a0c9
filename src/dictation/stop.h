// The stop of a dictation: the last drain of the capture, the capture tail after the release,
// the loop's hand-over, and the final text of what the loop had not committed (its last
// recognition's words when it heard the end of the speech, otherwise a final pass).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dictation/run.h"

namespace velto::dictation {

// After the release, audio that ends in this much quiet (the capture tail counted as it comes)
// holds the whole utterance: the speaker has finished.
inline constexpr double kFinishedAtReleaseSeconds = 0.2;

// The stop's last drain of the loop's capture: the samples captured since the loop's last drain;
// nothing captured later reaches the loop. A recognition under way goes on only when it heard the
// end of the speech and nothing but silence came after it; otherwise it is abandoned.
std::vector<float> DrainAtStop(DictationRun& run, Capture& capture);

// Lets capture run until the tail after the stop has passed, is cut, or ends in quiet
// (kFinishedAtReleaseSeconds, once it is past what the capture may still bring of what was said
// before the release), then stops the recording and the capture and sets `capture_done`; the
// samples captured meanwhile. They are also handed on in `tail_pieces` as they come, which is
// closed at the end.
std::vector<float> EndCapture(DictationRun& run, Capture& capture, milliseconds tail,
                              std::chrono::steady_clock::time_point stop_time);

// What the loop left of a stopped run, once it has ended: the audio it had not committed (with
// `stop_samples`, taken at the stop, after it), its last words, and the running text.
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
  bool abandoned = false;  // the recognition gave way to one that hears the capture tail too
};
// The audio after the run's last committed word: `rest`'s samples, then the capture tail. The
// words of the loop's last recognition when it heard the end of the speech and nothing but
// silence came after it; otherwise a final pass over the samples with the committed text as the
// prompt. It starts at the release, while the tail is captured, and stands when the tail is
// silent; when the audio up to the release did not end in quiet it gives way as soon as sound
// comes in the tail, and the next starts once the audio, with the tail as it comes, ends in
// kFinishedAtReleaseSeconds of quiet, standing when the rest of the tail is silent (recognised
// again with the whole tail otherwise); when the tail never falls quiet, it hears the whole tail.
// Waits until the recogniser is ready for the run.
FinalPassResult FinishText(DictationRun& run, const Services& services, LoopRest rest);

}  // namespace velto::dictation
