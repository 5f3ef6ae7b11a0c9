/*
 * Produces 16 kHz mono test audio as floats in -1 to 1. SpeakSamples has espeak-ng write a WAV,
 * has sox turn it into raw little-endian 16-bit samples, and decodes those bytes. NoiseSamples
 * builds each Noise kind one sample at a time from its own fixed-seed generator, so the same kind
 * and length always give the same buffer. NoiseName gives each kind a readable label.
 */
#include "support/speech.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "support/pulse_env.h"
#include "support/test_support.h"

namespace velto::testing {

std::vector<float> SpeakSamples(const std::string& text, const std::filesystem::path& dir, int words_per_minute,
                                const std::string& voice) {
  const std::filesystem::path wav = dir / "speech.wav";
  const std::filesystem::path raw = dir / "speech-16k.raw";
  // `--` ends the options, so the text is spoken as words even when it begins with a dash.
  if (RunCommand({"espeak-ng", "-v", voice, "-s", std::to_string(words_per_minute), "-w", wav.string(), "--", text}) != 0) {
    return {};
  }
  if (RunCommand({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                  "-L", raw.string()}) != 0) {
    return {};
  }
  const std::string bytes = ReadAll(raw);
  // Halving the byte count drops an odd trailing byte; each remaining pair is little-endian, as
  // sox was told with -L.
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    // The pair is joined, read as signed and divided by 32768: bytes 0x00 0x40 give 16384 and 0.5,
    // and bytes 0x00 0x80 give -32768 and -1.0.
    samples[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
  }
  return samples;
}

const char* NoiseName(Noise kind) {
  switch (kind) {
    case Noise::kSilence: return "silence";
    case Noise::kFaintWhiteNoise: return "faint white noise";
    case Noise::kHum: return "hum";
    case Noise::kClicks: return "clicks";
    case Noise::kRumble: return "rumble";
  }
  // Reached only for a value that is none of the named enumerators.
  return "?";
}

std::vector<float> NoiseSamples(Noise kind, double seconds) {
  constexpr double kRate = 16000;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(n, 0.0f);
  // Each call seeds its own generator the same way, so the output depends only on the kind and the
  // length.
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double two_pi = 2 * std::numbers::pi;
  double walk = 0, mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    switch (kind) {
      case Noise::kSilence:
        break;
      case Noise::kFaintWhiteNoise:
        v = 0.003 * gauss(random);
        break;
      case Noise::kHum:
        v = 0.1 * std::sin(two_pi * 50 * t) + 0.05 * std::sin(two_pi * 100 * t) + 0.03 * std::sin(two_pi * 150 * t);
        break;
      case Noise::kClicks: {
        // kRate / 4 is 4000 samples, so a click starts every quarter second. Its first 80 samples
        // (5 ms) are nonzero, falling by a factor of e every 10 samples, with a random sign on
        // each sample.
        const std::size_t since = i % static_cast<std::size_t>(kRate / 4);
        if (since < 80) v = 0.6 * std::exp(-static_cast<double>(since) / 10.0) * (gauss(random) > 0 ? 1 : -1);
        break;
      }
      case Noise::kRumble:
        // A random walk less its slow drift (a leaky mean over 50 ms): low, uneven noise.
        walk += gauss(random);
        mean += (walk - mean) / 800;
        v = 0.0012 * (walk - mean);
        break;
    }
    // The clamp keeps rare Gaussian outliers and a far-wandering rumble inside the float range.
    out[i] = static_cast<float>(std::clamp(v, -1.0, 1.0));
  }
  return out;
}

}  // namespace velto::testing
