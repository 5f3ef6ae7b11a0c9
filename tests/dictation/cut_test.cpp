// Where a dictation's audio is cut into stretches, on synthetic audio: speech is a loud tone,
// pauses are silence or a faint noise.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "dictation/quiet.h"

namespace velto::dictation {
namespace {

constexpr float kLevel = 0.01f;  // below this a 10 ms frame is quiet

// Audio of alternating speech and quiet: {speech seconds, quiet seconds, ...}.
std::vector<float> Audio(const std::vector<double>& parts, float quiet = 0.0f) {
  std::vector<float> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = static_cast<std::size_t>(std::lround(parts[i] * kSampleRate));
    for (std::size_t k = 0; k < n; ++k) {
      out.push_back(i % 2 == 0 ? 0.3f * static_cast<float>(std::sin(0.08 * static_cast<double>(k)))
                               : (k % 2 == 0 ? quiet : -quiet));
    }
  }
  return out;
}

double Seconds(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

TEST(CutTest, AStretchIsClosedWhereTheSpeakerPaused) {
  struct Case {
    const char* name;
    std::vector<double> parts;
    bool cut;
    double close;  // seconds; the next stretch begins there
  };
  const Case cases[] = {
      {"speech going on", {3.5}, false, 0},
      {"a pause too short", {3.5, 0.4, 1.0}, false, 0},
      {"a pause after the speech, still going on", {3.5, 0.5}, true, 3.7},
      {"a pause between two sentences", {3.5, 0.6, 1.0}, true, 3.7},
      {"the last of several pauses", {3.5, 0.5, 1.5, 0.5, 0.5}, true, 5.7},
      {"a pause before the stretch is long enough to be heard alone", {2.0, 0.6, 1.0}, false, 0},
      {"the first pause once it is", {2.0, 0.6, 1.0, 0.5, 1.0}, true, 3.8},
      {"clicks before a pause are no speech", {0.05, 2.95, 0.03, 0.6, 1.0}, false, 0},
      {"a short pause in a long stretch", {6.5, 0.3, 1.0}, true, 6.7},
      {"a short pause before it is long", {5.0, 0.3, 1.0}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = FindCut(Audio(c.parts), kLevel, CutRules{});
    ASSERT_EQ(cut.has_value(), c.cut);
    if (!cut) continue;
    EXPECT_NEAR(Seconds(cut->close), c.close, 0.011);
    EXPECT_EQ(cut->next, cut->close) << "the rest of the pause begins the next stretch";
    EXPECT_FALSE(cut->forced);
  }
  EXPECT_FALSE(FindCut(Audio({3.5, 0.5}), -1.0f, CutRules{})) << "no judgement of quiet yet";
}

// Speech that goes on without a pause of the speaker is cut before it grows long: in its longest
// short quiet stretch in the range, or else in its quietest moment. A pause after the longest
// stretch does not count.
TEST(CutTest, SpeechWithoutAPauseIsCutInItsQuietestMoment) {
  CutRules rules;
  {
    SCOPED_TRACE("a short gap between two words in the range");
    const auto cut = FindCut(Audio({7.0, 0.2, 3.0, 0.1, 3.0}), kLevel, rules);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->forced);
    EXPECT_NEAR(Seconds(cut->close), 7.1, 0.011);
    EXPECT_EQ(cut->next, cut->close);
  }
  {
    SCOPED_TRACE("no gap: the quietest window");
    std::vector<float> audio = Audio({13.0});
    const std::size_t soft = static_cast<std::size_t>(9.5 * kSampleRate);
    for (std::size_t k = soft; k < soft + kSampleRate / 10; ++k) audio[k] *= 0.2f;
    const auto cut = FindCut(audio, kLevel, rules);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->forced);
    EXPECT_NEAR(Seconds(cut->close), 9.55, 0.011);
    EXPECT_EQ(cut->next, cut->close);
  }
  {
    SCOPED_TRACE("the speaker's pause comes too late");
    const auto cut = FindCut(Audio({12.5, 0.5, 1.0}), kLevel, rules);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->forced);
    EXPECT_LE(Seconds(cut->close), rules.longest);
    EXPECT_GE(Seconds(cut->close), rules.shortest);
  }
  EXPECT_FALSE(FindCut(Audio({11.0}), kLevel, rules)) << "not long yet";
}

TEST(CutTest, AtTheEndTheRestIsOneStretchUnlessItIsLong) {
  const std::vector<float> short_rest = Audio({2.0, 0.5, 1.0, 0.2});
  const auto cut = FindCut(short_rest, kLevel, CutRules{}, /*at_end=*/true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->close, short_rest.size());
  const auto long_rest = FindCut(Audio({5.0, 0.5, 9.0}), kLevel, CutRules{}, /*at_end=*/true);
  ASSERT_TRUE(long_rest);
  EXPECT_NEAR(Seconds(long_rest->close), 5.2, 0.011);
}

// Every sample of a dictation belongs to exactly one stretch: the quiet before the speech, the
// pauses between stretches and a faint voice below the level all go to a stretch.
TEST(CutTest, NoAudioIsLeftOutBetweenStretches) {
  const std::vector<float> audio = Audio({0.0, 1.5, 3.5, 0.8, 4.0, 0.3, 9.0, 2.0, 1.0}, 0.002f);
  std::size_t at = 0, stretches = 0;
  while (at < audio.size()) {
    const std::span<const float> rest = std::span<const float>(audio).subspan(at);
    const auto cut = FindCut(rest, kLevel, CutRules{}, /*at_end=*/true);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->next, cut->close);
    ASSERT_GT(cut->close, 0u);
    at += cut->close;
    ++stretches;
  }
  EXPECT_EQ(at, audio.size());
  EXPECT_GE(stretches, 3u);
}

}  // namespace
}  // namespace velto::dictation
