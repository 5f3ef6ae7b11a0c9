/*
 * Tests MayHoldSpeech, the loudness gate in front of recognition. Steady or impulsive noise at
 * several lengths, empty input and input under 100 ms must be rejected. Synthesised speech must
 * pass when soft, very short, mixed with noise, or preceded by a long silence. Mixed builds the
 * noisy mixtures.
 */
#include "transcription/speech_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/speech.h"
#include "support/test_support.h"

namespace velto::transcription {
namespace {

using testing::Noise;
using testing::NoiseSamples;

// The result has the longer input's length: a is zero-padded first, then b scaled by b_gain is
// added sample by sample.
std::vector<float> Mixed(std::vector<float> a, const std::vector<float>& b, float b_gain = 1.0f) {
  if (a.size() < b.size()) a.resize(b.size(), 0.0f);
  for (std::size_t i = 0; i < b.size(); ++i) a[i] += b_gain * b[i];
  return a;
}

TEST(MayHoldSpeech, NoiseWithoutSpeechIsNot) {
  for (Noise kind : {Noise::kSilence, Noise::kFaintWhiteNoise, Noise::kHum, Noise::kClicks}) {
    for (double seconds : {1.0, 4.0, 26.0}) {
      EXPECT_FALSE(MayHoldSpeech(NoiseSamples(kind, seconds))) << testing::NoiseName(kind) << ", " << seconds << " s";
    }
  }
  // Rumble rises and falls like speech: loudness alone lets it through (the recogniser's own
  // judgement stops it).
  EXPECT_TRUE(MayHoldSpeech(NoiseSamples(Noise::kRumble, 4.0)));
  EXPECT_FALSE(MayHoldSpeech({}));
  // 1500 samples at 16 kHz is about 94 ms, so even a constant loud signal this short is rejected.
  EXPECT_FALSE(MayHoldSpeech(std::vector<float>(1500, 0.5f)));  // under 100 ms
}

TEST(MayHoldSpeech, SpeechIs) {
  testing::TempDir dir;
  std::vector<float> speech = testing::SpeakSamples("No. Please call me back when you have read the letter.", dir.path());
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  struct Case {
    const char* what;
    std::vector<float> samples;
  };
  std::vector<float> soft = speech;
  for (float& s : soft) s *= 0.05f;  // 26 dB softer
  // 16000 * 6 / 10 = 9600 samples, the first 0.6 s.
  std::vector<float> no(speech.begin(), speech.begin() + 16000 * 6 / 10);  // "No." and a moment after it
  std::vector<float> late(16000 * 20, 0.0f);
  late.insert(late.end(), speech.begin(), speech.end());
  const std::vector<Case> cases = {
      {"speech", speech},
      {"soft speech", soft},
      {"the word 'No.'", no},
      {"speech in white noise", Mixed(speech, NoiseSamples(Noise::kFaintWhiteNoise, 8.0), 6.0f)},
      {"speech over hum", Mixed(speech, NoiseSamples(Noise::kHum, 8.0))},
      {"speech over clicks", Mixed(speech, NoiseSamples(Noise::kClicks, 8.0))},
      {"speech after 20 s of silence", late},
  };
  for (const auto& c : cases) EXPECT_TRUE(MayHoldSpeech(c.samples)) << c.what;
}

}  // namespace
}  // namespace velto::transcription
