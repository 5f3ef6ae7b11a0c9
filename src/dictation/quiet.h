// Quiet in a dictation's 16 kHz audio, judged by loudness: where it ends in quiet, whether it
// is silent, whether the speaker has stopped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "transcription/recognition.h"

namespace velto::dictation {

inline constexpr std::size_t kSampleRate = 16000;
// Captured audio that ends in this much silence holds the whole utterance: the speaker stopped.
inline constexpr double kSpeechEndedSeconds = 0.3;
// The silence a recognition must have heard after the last word for its words to stand for the
// final pass: a word is not cut short by the end of its audio.
inline constexpr double kHeardEndSeconds = 0.2;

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

// Whether everything from sample `from` on is quiet.
bool QuietFrom(std::span<const float> samples, std::size_t from, float level);

// Whether speech came after the first `from` samples and has ended: the samples end in a pause
// of kSpeechEndedSeconds that begins after them.
bool SpeechEndedAfter(std::span<const float> samples, std::size_t from, float level);

// Whether a recognition of the first `covered` samples heard the end of the speech: quiet from
// kHeardEndSeconds before its end to the end of the samples.
bool HeardTheEnd(std::span<const float> samples, std::size_t covered, float level);

}  // namespace velto::dictation
