// The pauses of audio: from its loudness, and around the speech the voice-activity model found.
#include <gtest/gtest.h>

#include <cmath>

#include "transcription/pauses.h"

namespace velto::transcription {
namespace {

// 16 kHz samples: `seconds` of a loud tone, or of silence, or of faint noise.
void Append(std::vector<float>& s, double seconds, float amplitude) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(amplitude * static_cast<float>(std::sin(static_cast<double>(s.size()) * 0.2)));
  }
}

TEST(PausesTest, QuietStretchesAreThePausesOfTheAudio) {
  std::vector<float> s;
  Append(s, 0.5, 0.3f);
  Append(s, 0.2, 0.0f);   // a pause
  Append(s, 0.5, 0.3f);
  Append(s, 0.05, 0.0f);  // too short: inside a word
  Append(s, 0.3, 0.3f);
  Append(s, 0.3, 0.01f);  // faint noise between words is quiet too
  Append(s, 0.4, 0.25f);
  const auto pauses = QuietStretches(s);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_NEAR(pauses[0].start, 0.5, 0.011);
  EXPECT_NEAR(pauses[0].end, 0.7, 0.011);
  EXPECT_NEAR(pauses[1].start, 1.55, 0.011);
  EXPECT_NEAR(pauses[1].end, 1.85, 0.011);

  std::vector<float> silence;
  Append(silence, 1.0, 0.0f);
  ASSERT_EQ(QuietStretches(silence).size(), 1u);
  EXPECT_NEAR(QuietStretches(silence)[0].end, 1.0, 1e-9);
  EXPECT_TRUE(QuietStretches({}).empty());
}

TEST(PausesTest, PausesAroundSpeechAreTheGapsBetweenItsSpans) {
  const std::vector<Span> speech{{0.3, 1.0}, {1.05, 2.0}, {2.5, 3.8}};
  const auto pauses = PausesAround(speech, 4.0);
  ASSERT_EQ(pauses.size(), 3u);  // the 0.05 s gap is too short; 3.8 to 4.0 is a pause
  EXPECT_DOUBLE_EQ(pauses[0].start, 0.0);
  EXPECT_DOUBLE_EQ(pauses[0].end, 0.3);
  EXPECT_DOUBLE_EQ(pauses[1].start, 2.0);
  EXPECT_DOUBLE_EQ(pauses[1].end, 2.5);
  EXPECT_DOUBLE_EQ(pauses[2].start, 3.8);
  EXPECT_DOUBLE_EQ(pauses[2].end, 4.0);
  EXPECT_EQ(PausesAround({}, 2.0).size(), 1u);
}

}  // namespace
}  // namespace velto::transcription
