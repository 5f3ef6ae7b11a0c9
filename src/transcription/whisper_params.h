// The whisper.cpp parameters of one transcription, made from a decoding context's settings.
// Shared by the engine and the benchmark that compares the service with a direct call.
#pragma once

#include <whisper.h>

#include "transcription/whisper_engine.h"

namespace velto::transcription {

// The library's default greedy parameters with the settings applied, no text of earlier calls
// fed back, and the library's own printing off. The result points
// into `settings` (language, prompt, voice-activity model path, abandon check), which must
// outlive it.
whisper_full_params MakeWhisperParams(const DecoderSettings& settings);

}  // namespace velto::transcription
