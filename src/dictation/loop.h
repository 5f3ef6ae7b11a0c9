// The rolling loop of one dictation: it drains the capture at every poll and, at every tick and
// whenever the speaker stops, recognises the audio after the last committed word (its buffer)
// with the committed text as the prompt, commits what two recognitions agree on, restarts a
// buffer that has grown too long, and hands what it has not committed to the stop's pipeline.
#pragma once

#include "dictation/run.h"

namespace velto::dictation {

// Runs the loop of `run` until the stop cancels it (or stops its capture); the committed words,
// filtered, go to the run's running text. Returns after the hand-over, with `loop_done` set.
void RunRollingLoop(DictationRun& run, const Services& services);

}  // namespace velto::dictation
