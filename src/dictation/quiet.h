// Quiet in a dictation's 16 kHz audio, judged by loudness: where it ends in quiet, whether it
// is silent, and where the audio is cut into stretches that are recognised on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "transcription/recognition.h"

namespace velto::dictation {

inline constexpr std::size_t kSampleRate = 16000;

// Where a dictation's audio is cut. Every duration in seconds.
struct CutRules {
  // A quiet stretch this long after speech is a pause of the speaker: the speech before it is a
  // closed stretch.
  double pause = 0.45;
  // ... once it holds this much audio: a shorter stretch is heard badly on its own (the recogniser
  // and the voice-activity model miss words without the audio around them).
  double least = 3.0;
  // Once the stretch holds `shortest`, a shorter pause closes it too: a long open stretch costs
  // the wait after the release, and the recogniser leaves out more of a long one.
  double later_pause = 0.25;
  // Speech that goes on without such a pause is cut once the stretch is this long ...
  double longest = 12.0;
  // ... in the longest quiet stretch, or else the quietest `window`, between `shortest` and
  // `longest` ...
  double shortest = 6.0;
  double window = 0.1;
  // ... and the next stretch begins `overlap` before that cut (a word on the cut is heard whole
  // by both sides, and written once). None: the stretch after the cut is heard after the audio
  // before it (its context), which hears the word on the cut whole.
  double overlap = 0.0;
  // Quiet kept after the speech of a closed stretch; the rest of the pause begins the next.
  double keep = 0.2;
  // The least loud audio before a pause that makes a stretch worth recognising.
  double least_speech = 0.1;
};

// One cut of a buffer: the first `close` samples are a stretch recognised on its own, and the
// buffer goes on from sample `next` (at most `close`: before it when a cut through speech,
// `forced`, overlaps).
struct Cut {
  std::size_t close = 0;
  std::size_t next = 0;
  bool forced = false;
};

// The cut of `buffer` (16 kHz samples, `level` the loudness below which a 10 ms frame is quiet):
// after the last speech that a pause of the speaker follows within `rules.longest`, or else
// through speech once the buffer is longer than that. None while the speech goes on (or the
// buffer holds none). With `at_end` the audio is complete: its end closes what it holds.
std::optional<Cut> FindCut(std::span<const float> buffer, float level, const CutRules& rules, bool at_end = false);

// The last quiet stretch of the samples (QuietStretches at `level`) when it reaches their end
// (to within a frame); none when they end in sound.
std::optional<transcription::Pause> TrailingQuiet(std::span<const float> samples, float level,
                                                  double min_seconds = 0.1);

// How long the quiet stretch at the end of `samples` is, in seconds (0 when they end in sound);
// `level` is the loudness below which a 10 ms frame is quiet, and shorter stretches than
// `min_seconds` do not count.
double QuietAtEnd(std::span<const float> samples, float level, double min_seconds = 0.1);

// Whether every whole 10 ms frame of `samples` is below `level` (true for less than a frame).
bool Silent(std::span<const float> samples, float level);

}  // namespace velto::dictation
