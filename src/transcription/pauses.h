// Pauses in 16 kHz audio: from its loudness, or around the stretches of speech the
// voice-activity model found.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "transcription/recognition.h"

namespace velto::transcription {

// The loudness (root mean square of a 10 ms frame) below which a frame of these 16 kHz samples
// is quiet: a tenth of the loudness of their loud frames (the 90th percentile), at least 1e-4.
float QuietLevel(std::span<const float> samples);

// Pauses in 16 kHz samples from their loudness, for when no voice-activity model is present:
// stretches of at least `min_seconds` whose 10 ms frames stay below `level` (QuietLevel of the
// samples themselves when not given; a caller that knows the speaker's loudness from earlier
// audio passes its own, so that samples holding no speech are judged against it).
std::vector<Pause> QuietStretches(std::span<const float> samples, double min_seconds = 0.1,
                                  std::optional<float> level = std::nullopt);

// The pauses around and between stretches of speech in a buffer of `buffer_seconds`.
std::vector<Pause> PausesAround(const std::vector<Span>& speech, double buffer_seconds, double min_seconds = 0.08);

}  // namespace velto::transcription
