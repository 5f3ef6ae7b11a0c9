// The rolling loop of one dictation: it drains the capture at every poll, cuts the audio where
// the speaker paused (or, in speech that goes on without a pause, in its quietest moment) and
// recognises each closed stretch on its own with the committed text as the prompt, committing its
// words; at every tick it recognises the open stretch for the live text. What it has not closed
// goes to the stop's pipeline.
#pragma once

#include "dictation/run.h"

namespace velto::dictation {

// Runs the loop of `run` until the stop cancels it (or stops its capture); the committed words,
// filtered, go to the run's running text. Returns after the hand-over, with `loop_done` set.
void RunRollingLoop(DictationRun& run, const Services& services);

}  // namespace velto::dictation
