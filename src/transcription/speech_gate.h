// Whether audio may hold speech, judged by its loudness alone: for recognition without the
// voice-activity model, so that silence, a steady noise or hum, and isolated clicks are never
// handed to the recogniser, which writes words even into those.
#pragma once

#include <span>

namespace velto::transcription {

// True when some 100 ms in a row of these 16 kHz samples are louder (10 ms frames, root mean
// square) than about -70 dBFS and than one and a half times the samples' own floor (their
// quietest tenth of frames). Speech rises and falls with its syllables; silence, a steady noise
// or hum does not rise above its own floor, and a click is over within a frame or two.
bool MayHoldSpeech(std::span<const float> samples);

}  // namespace velto::transcription
