// The yardsticks of the dictation tests and benchmarks: the words a text lost against one
// recognition pass, phrases written twice, and the human-speech dictations composed from the
// fixture cache's recordings (skipped without them).
#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <string>
#include <vector>

#include "support/human_speech.h"
#include "support/wer.h"

namespace velto::testing {
namespace {

// Each case lists the runs of consecutive reference words the hypothesis lost; words written in
// place of others count as misheard, not lost, and a one-word loss is not listed by default.
TEST(MissingRunsTest, ListsEachLostRunOfConsecutiveWords) {
  struct Case {
    const char* name;
    const char* reference;
    const char* hypothesis;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"nothing lost", "Jump the fence and hurry up the bank.", "jump the fence, and hurry up the bank", {}},
      {"misheard words are no loss", "hurry up the bank sunday is", "hurry up the sun the sun is", {}},
      {"a lost phrase in the middle", "Mend the coat before you go out. The child almost hurt the small dog.",
       "Mend the coat. The child almost hurt the small dog.", {"before you go out"}},
      {"two lost phrases, a short loss left out",
       "one war is enough what joy there is in living far from the town in the quiet",
       "one war is enough in living far the town", {"what joy there is", "in the quiet"}},
      {"the end lost", "he was not an ill disposed young man", "he was not an", {"ill disposed young man"}},
      {"nothing written", "he might even have", "", {"he might even have"}},
      {"a misheard word among lost ones leaves shorter losses", "a b c d e f", "a b x f", {}},
  };
  // The longest expected run is measured in normalised words, so "ill disposed young man" counts
  // 4; LongestMissingRun is checked only where some run is expected.
  for (const Case& c : cases) {
    EXPECT_EQ(MissingRuns(c.reference, c.hypothesis), c.runs) << c.name;
    std::size_t longest = 0;
    for (const auto& r : c.runs) longest = std::max(longest, NormalizedWords(r).size());
    if (!c.runs.empty()) {
      EXPECT_EQ(LongestMissingRun(c.reference, c.hypothesis), static_cast<int>(longest)) << c.name;
    }
  }
  // The third argument is the shortest run that is listed: with 3, "b c d e" (4 words) is listed;
  // with 2, the two-word loss "c d" is listed too.
  EXPECT_EQ(MissingRuns("a b c d e f", "a f", 3), (std::vector<std::string>{"b c d e"}));
  EXPECT_EQ(MissingRuns("a b c d e f", "a b e f", 2), (std::vector<std::string>{"c d"}));
}

// A break is named by the words on both sides of it, as the hypothesis wrote them, e.g. "cleaning.
// Because"; a break both texts have, or a stop after the last word, is not named, and neither is a
// sentence the reference begins without a stop.
TEST(ExtraSentenceBreaksTest, NamesSentencesBrokenWhereOnePassGoesOnAndFragments) {
  struct Case {
    const char* name;
    const char* reference;
    const char* hypothesis;
    std::vector<std::string> breaks;
  };
  const Case cases[] = {
      {"the same sentences", "Also pick up the dry cleaning, because the shop closes early.",
       "Also pick up the dry cleaning, because the shop closes early.", {}},
      {"broken at a cut", "Also pick up the dry cleaning because the shop closes early.",
       "Also pick up the dry cleaning. Because the shop closes early.", {"cleaning. Because"}},
      {"a break one pass has too", "He was not. An ill-disposed man.", "He was not. An ill-disposed man.", {}},
      {"a question", "Is it you who called", "Is it you? Who called", {"you? Who"}},
      {"a fragment and an ellipsis", "At that high level the air is pure, but he cares.",
       "At that high level the air is pe... pure, but... cares.", {"pe... pure,", "but... cares."}},
      {"the last word's full stop", "and that is all", "and that is all.", {}},
      {"one pass writes no stops but begins a sentence", "but it cares This is me", "but it cares. This is me", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtraSentenceBreaks(c.reference, c.hypothesis), c.breaks) << c.name;
  }
}

// Both spellings give the same normalised words, so a text that mixes them the other way has a
// word error rate of exactly 0.
TEST(NormalizedWordsTest, AlrightAndAllRightAreTheSameWords) {
  EXPECT_EQ(NormalizedWords("Alright, thanks."), NormalizedWords("all right thanks"));
  EXPECT_EQ(WordErrorRate("Alright, so this is it. All right, thanks.", "All right, so this is it. Alright thanks"), 0.0);
}

// A phrase is listed when the hypothesis writes it more often than the reference says it; the same
// text on both sides gives an empty list.
TEST(RepeatedPhraseListTest, NamesPhrasesWrittenMoreOftenThanSaid) {
  const std::string said = "Mend the coat before you go out. Tear a thin sheet from the yellow pad.";
  EXPECT_TRUE(RepeatedPhraseList(said, said).empty());
  const auto twice = RepeatedPhraseList(said, "Mend the coat before you go out. Mend the coat before you go out.");
  ASSERT_FALSE(twice.empty());
  // The first entry names the phrase in normalised words with both counts; RepeatedPhrases is the
  // number of entries in that list.
  EXPECT_EQ(twice.front(), "mend the coat (written 2 times, said 1)");
  EXPECT_EQ(RepeatedPhrases(said, "Mend the coat before you go out. Mend the coat before you go out."),
            static_cast<int>(twice.size()));
  // An empty list reads "none"; otherwise each phrase is quoted and the phrases are joined by " |
  // ".
  EXPECT_EQ(ListOrNone({}), "none");
  EXPECT_EQ(ListOrNone({"a b c", "d e f"}), "\"a b c\" | \"d e f\"");
}

class HumanSpeechCorpusTest : public ::testing::Test {
 protected:
  // The corpus tests need both the human speech directory and its NOTICE.md; without either, each
  // test is skipped rather than failed.
  void SetUp() override {
    if (HumanSpeechDir().empty() || !std::filesystem::exists(HumanSpeechDir() / "NOTICE.md")) {
      GTEST_SKIP() << "no human speech in the fixture cache; run ./scripts/in-root scripts/fixtures";
    }
  }
};

// Every recording must compose to the same samples and transcript on a second call, with its
// speech length inside its set's range.
TEST_F(HumanSpeechCorpusTest, DictationsAndSentencesAreComposedTheSameEveryTime) {
  struct Range {
    const std::vector<HumanRecording>* set;
    double min_seconds, max_seconds;
  };
  // Seconds from the first word to the end of the last.
  for (const Range& range : {Range{&HumanDictations(), 28, 89}, Range{&HumanSentences(), 2, 5}}) {
    for (const HumanRecording& r : *range.set) {
      auto first = ComposeSpeech(r);
      ASSERT_TRUE(first.has_value()) << r.name << ": " << first.error().message();
      // At 16000 samples a second the 4800 lead samples are the 0.3 s before the first word, so a
      // speech_end of 484800 gives 30 s of speech.
      const double seconds = static_cast<double>(first->speech_end - 4800) / 16000;
      EXPECT_GE(seconds, range.min_seconds) << r.name;
      EXPECT_LE(seconds, range.max_seconds) << r.name;
      // The last word ends half a second before the end, the first begins after 0.3 s of silence,
      // or of the noise alone at its loudness.
      EXPECT_EQ(first->samples.size() - first->speech_end, 8000u) << r.name;
      // A noise_db of 0 means no noise was mixed in: the lead and the 8000 trailing samples must
      // then be exactly zero.
      if (r.noise_db == 0) {
        for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(first->samples[i], 0.0f) << r.name;
        for (std::size_t i = first->speech_end; i < first->samples.size(); ++i) ASSERT_EQ(first->samples[i], 0.0f);
      } else {
        double sum = 0;
        for (float x : first->samples) sum += static_cast<double>(x) * x;
        // Mean power of the whole recording in decibels; a mean square of 0.001 gives -30 dB,
        // which must lie above the noise level.
        const double db = 10 * std::log10(sum / static_cast<double>(first->samples.size()));
        EXPECT_GT(db, r.noise_db) << r.name << ": speech over the noise";
        double lead = 0;
        for (std::size_t i = 0; i < 4800; ++i) lead += static_cast<double>(first->samples[i]) * first->samples[i];
        // The lead holds only noise, so its power may lie up to 12 dB under noise_db but not
        // lower.
        EXPECT_GT(10 * std::log10(lead / 4800), r.noise_db - 12) << r.name << ": the noise before the speech";
      }
      // At least one normalised word for each whole second of speech, e.g. 30 words for 30.4 s.
      EXPECT_GE(NormalizedWords(first->transcript).size(), static_cast<std::size_t>(seconds)) << r.name;
      auto second = ComposeSpeech(r);
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(first->samples, second->samples) << r.name;
      EXPECT_EQ(first->transcript, second->transcript) << r.name;
    }
  }
}

// A recording whose file cannot be read makes ComposeSpeech return an error whose message names
// the file it was reading.
TEST_F(HumanSpeechCorpusTest, AMissingRecordingIsAnError) {
  const HumanRecording missing{"missing", "", {{{"no-such-recording.wav", 0, 1, "nothing"}, 0}}};
  auto composed = ComposeSpeech(missing);
  ASSERT_FALSE(composed.has_value());
  EXPECT_NE(composed.error().message().find("reading no-such-recording.wav"), std::string::npos)
      << composed.error().message();
}

}  // namespace
}  // namespace velto::testing
