// Spoken test audio: a sentence said by espeak-ng, as the recognition service takes it.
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

}  // namespace velto::testing
