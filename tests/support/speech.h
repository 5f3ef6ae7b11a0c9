// Test audio as the recognition service takes it: a sentence said by espeak-ng, and the sounds
// a microphone picks up when nobody speaks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

// The samples (16 kHz, mono, -1 to 1) of `text` spoken by espeak-ng's `voice` ("en", "en-us",
// "en+f3", ...) at `words_per_minute`, resampled by sox; scratch files go to `dir`. Empty when
// either tool fails.
std::vector<float> SpeakSamples(const std::string& text, const std::filesystem::path& dir,
                                int words_per_minute = 150, const std::string& voice = "en");

// Audio without speech: digital silence, faint white noise (about -50 dBFS), mains hum (50 Hz
// and two harmonics), clicks (four a second, each over in 5 ms), and rumble (brown noise, which
// rises and falls like speech).
enum class Noise { kSilence, kFaintWhiteNoise, kHum, kClicks, kRumble };
inline constexpr Noise kNoises[] = {Noise::kSilence, Noise::kFaintWhiteNoise, Noise::kHum, Noise::kClicks,
                                    Noise::kRumble};
const char* NoiseName(Noise kind);
// `seconds` of that noise at 16 kHz, the same every time.
std::vector<float> NoiseSamples(Noise kind, double seconds);

}  // namespace velto::testing
