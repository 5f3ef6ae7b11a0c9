#include "support/speech.h"

#include <cstdint>

#include "support/pulse_env.h"
#include "support/test_support.h"

namespace velto::testing {

std::vector<float> SpeakSamples(const std::string& text, const std::filesystem::path& dir, int words_per_minute,
                                const std::string& voice) {
  const std::filesystem::path wav = dir / "speech.wav";
  const std::filesystem::path raw = dir / "speech-16k.raw";
  if (RunCommand({"espeak-ng", "-v", voice, "-s", std::to_string(words_per_minute), "-w", wav.string(), "--", text}) != 0) {
    return {};
  }
  if (RunCommand({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                  "-L", raw.string()}) != 0) {
    return {};
  }
  const std::string bytes = ReadAll(raw);
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
  }
  return samples;
}

}  // namespace velto::testing
