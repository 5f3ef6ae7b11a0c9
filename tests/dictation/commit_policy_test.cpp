// The rolling recognition's commit policy with scripted hypotheses, word times and pauses:
// agreement of two hypotheses, disagreement, words at the cut, empty windows, non-speech tokens,
// and the restart of a full buffer.
#include <gtest/gtest.h>

#include <sstream>

#include "dictation/commit_policy.h"

namespace velto::dictation {
namespace {

// "please call me" with each word `step` seconds long, the first starting at `start`: word i
// lasts from start + i * step for step - 0.1 s, then 0.1 s of gap.
std::vector<Word> Hyp(const std::string& text, double start = 0.0, double step = 0.5) {
  std::vector<Word> out;
  std::istringstream in(text);
  std::string w;
  double t = start;
  while (in >> w) {
    out.push_back({w, t, t + step - 0.1});
    t += step;
  }
  return out;
}

// A pause in every gap between two words of `h`.
std::vector<Pause> EveryGap(const std::vector<Word>& h) {
  std::vector<Pause> out;
  for (std::size_t i = 0; i + 1 < h.size(); ++i) out.push_back({h[i].end, h[i + 1].start});
  return out;
}

// A pause in the gap after word `i` only.
std::vector<Pause> GapAfter(const std::vector<Word>& h, std::size_t i) { return {{h[i].end, h[i + 1].start}}; }

std::string Texts(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

TEST(CommitPolicyTest, CommitsWhatTwoHypothesesAgreeOnUpToThePauseAfterIt) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* committed;  // by the second hypothesis
  };
  const Case cases[] = {
      {"growing agreement", "please call me", "please call me back", "please call me"},
      {"disagreement after the first word", "the whether is", "the weather is nice", "the"},
      {"disagreement at the start", "bye me a", "buy me a coffee", ""},
      {"case and punctuation do not count", "Hello, world", "hello world again", "hello world"},
      {"the last word waits for what follows it", "good morning", "good morning", "good"},
      {"first hypothesis empty", "", "please call me", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    auto first = Hyp(c.first);
    CommitStep step = policy.Update(first, EveryGap(first), 3.0);
    EXPECT_TRUE(step.committed.empty()) << "one hypothesis alone commits nothing";
    EXPECT_EQ(step.cut, 0.0);
    auto second = Hyp(c.second);
    step = policy.Update(second, EveryGap(second), 4.5);
    EXPECT_EQ(Texts(step.committed), c.committed);
    EXPECT_EQ(policy.CommittedText(), c.committed);
    const std::size_t n = step.committed.size();
    // In the middle of the 0.1 s gap after the last committed word.
    EXPECT_DOUBLE_EQ(step.cut, n == 0 ? 0.0 : 0.5 * static_cast<double>(n) - 0.05);
  }
}

TEST(CommitPolicyTest, TheCutFallsOnlyInAPauseBetweenWords) {
  // the 0.0-0.4, new 0.5-0.9, kitchen 1.0-1.4, has 1.5-1.9, a 2.0-2.4, large 2.5-2.9,
  // window 3.0-3.4, so 3.5-3.9, we 4.0-4.4
  const auto h = Hyp("the new kitchen has a large window so we");
  struct Case {
    const char* name;
    std::vector<Pause> pauses;
    const char* committed;
    double cut;
  };
  const Case cases[] = {
      {"the last pause inside the agreement", {{1.4, 1.5}, {3.4, 3.5}}, "the new kitchen has a large window", 3.45},
      {"no pause: nothing is committed", {}, "", 0.0},
      {"silence before the first word follows no word", {{0.0, 0.2}}, "", 0.0},
      {"the word times are off by less than the tolerance", {{1.6, 1.68}}, "the new kitchen", 1.64},
      {"a pause between two boundaries belongs to the nearer one", {{1.2, 1.7}}, "the new kitchen", 1.45},
      {"a pause in the middle of a word is none", {{2.65, 2.75}}, "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    policy.Update(h, c.pauses, 5.0);
    CommitStep step = policy.Update(h, c.pauses, 5.0);
    EXPECT_EQ(Texts(step.committed), c.committed);
    EXPECT_NEAR(step.cut, c.cut, 1e-9);
  }
  // Word times far off: a pause farther than the tolerance from every boundary is not taken.
  const auto slow = Hyp("one two three four", 0.0, 1.0);  // boundaries at 0.95, 1.95, 2.95
  CommitPolicy policy;
  policy.Update(slow, {{1.4, 1.5}}, 4.0);
  EXPECT_TRUE(policy.Update(slow, {{1.4, 1.5}}, 4.0).committed.empty());
}

// "I called the doctor this morning." then a long pause and the next sentence. The recogniser
// placed "morning." after the pause, so the pause seems to lie between "this" and "morning.";
// cutting there would drop "morning." with the audio. Where the recogniser reports segments the
// cut falls only after a segment's last word.
TEST(CommitPolicyTest, ARecogniserWithSegmentsIsCutOnlyWhereOneEnds) {
  auto said = [](bool segments) {
    std::vector<Word> h = {{"I", 0.3, 0.4},        {"called", 0.5, 0.9}, {"the", 1.0, 1.1},
                           {"doctor", 1.2, 1.6},   {"this", 1.7, 2.0},   {"morning.", 3.9, 4.3},
                           {"She", 4.5, 4.7},      {"said", 4.8, 5.1},   {"the", 5.2, 5.3}};
    if (segments) {
      h[5].segment_end = true;
      h.back().segment_end = true;
    }
    return h;
  };
  const std::vector<Pause> pauses = {{2.1, 3.6}};  // the real pause, after "morning."
  struct Case {
    const char* name;
    bool segments;
    const char* committed;
  };
  const Case cases[] = {
      // Without segment ends the pause is taken for the one before "morning." (the old fault).
      {"words only", false, "I called the doctor this"},
      // The pause lies far from the boundary after "morning." as its times have it: nothing is
      // committed rather than a word lost.
      {"segments", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    policy.Update(said(c.segments), pauses, 5.5);
    CommitStep step = policy.Update(said(c.segments), pauses, 6.0);
    EXPECT_EQ(Texts(step.committed), c.committed);
  }
  // With the segment's end where the pause is, the whole sentence is committed and the cut falls
  // in the pause after it.
  CommitPolicy policy;
  auto h = said(true);
  h[5] = {"morning.", 1.7, 2.0, true};
  h[4] = {"this", 1.4, 1.6};
  policy.Update(h, pauses, 5.5);
  CommitStep step = policy.Update(h, pauses, 6.0);
  EXPECT_EQ(Texts(step.committed), "I called the doctor this morning.");
  EXPECT_GE(step.cut, 2.1);
  EXPECT_LE(step.cut, 3.6);
}

// "...to the markets." then a pause and "For a long time": the recogniser crowded the first
// words of the next segment into the pause, so the boundary between "For" and "a" seems as near
// to it as the one after "markets.". A pause next to a segment's end is that segment's.
TEST(CommitPolicyTest, APauseAtTheEndOfASegmentIsItsWhenTheNextWordsAreCrowdedIntoIt) {
  const std::vector<Word> h = {{"to", 7.96, 8.10},     {"the", 8.13, 8.35},  {"markets.", 8.39, 8.95, true},
                               {"For", 9.30, 9.31},    {"a", 9.31, 9.38},    {"long", 9.39, 9.80},
                               {"time", 9.85, 10.10},  {"it", 10.15, 10.30}, {"was", 10.35, 10.60, true}};
  const std::vector<Pause> pauses = {{9.21, 9.57}};
  CommitPolicy policy;
  policy.Update(h, pauses, 13.0);
  CommitStep step = policy.Update(h, pauses, 14.0);
  EXPECT_EQ(Texts(step.committed), "to the markets.");
  EXPECT_DOUBLE_EQ(step.cut, (9.21 + 9.57) / 2);
  // Inside one segment a pause between two boundaries still belongs to neither.
  std::vector<Word> one = h;
  one[2].segment_end = false;
  CommitPolicy plain;
  plain.Update(one, pauses, 13.0);
  EXPECT_TRUE(plain.Update(one, pauses, 14.0).committed.empty());
}

TEST(CommitPolicyTest, AWordFollowedByALongPauseIsCommittedWithoutASuccessor) {
  const auto h = Hyp("see you soon");  // the last word ends at 1.4 s
  struct Case {
    const char* name;
    std::vector<Pause> pauses;
    const char* committed;
    double cut;
  };
  const Case cases[] = {
      {"half a second of silence after it", {{0.4, 0.5}, {0.9, 1.0}, {1.4, 1.9}}, "see you soon", 1.65},
      {"too short a silence after it", {{0.4, 0.5}, {0.9, 1.0}, {1.4, 1.6}}, "see you", 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    policy.Update(h, c.pauses, 1.9);
    CommitStep step = policy.Update(h, c.pauses, 1.9);
    EXPECT_EQ(Texts(step.committed), c.committed);
    EXPECT_NEAR(step.cut, c.cut, 1e-9);
  }
}

// With a context, agreed words wait until a hypothesis heard that much audio after them; a
// full buffer's restart takes its words all the same.
TEST(CommitPolicyTest, AWordIsCommittedOnlyOnceEnoughAudioWasHeardAfterIt) {
  struct Case {
    double context;
    double start;           // of the words "I called the doctor", each 0.5 s
    double buffer_seconds;  // of the second, agreeing hypothesis
    const char* committed;
  };
  const Case cases[] = {
      {0.0, 0.0, 3.0, "I called the"},  // the last word waits for a pause after it
      {3.0, 0.0, 3.0, ""},
      {3.0, 0.0, 3.95, "I called"},
      {3.0, 0.0, 4.5, "I called the"},
      {3.0, 22.0, 24.0, "I called the"},  // a full buffer, restarted at its last pause
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "context " << c.context << " s, buffer " << c.buffer_seconds << " s");
    const auto h = Hyp("I called the doctor", c.start);
    CommitPolicy policy({.context_seconds = c.context});
    policy.Update(h, EveryGap(h), c.buffer_seconds - 0.5);
    CommitStep step = policy.Update(h, EveryGap(h), c.buffer_seconds);
    EXPECT_EQ(Texts(step.committed), c.committed);
  }

  // Two hypotheses that heard little after a sentence agree on a mishearing; it is not
  // committed, and the hypotheses that heard more decide.
  CommitPolicy policy({.context_seconds = 3.0});
  const auto misheard = Hyp("I called for not");
  EXPECT_TRUE(policy.Update(misheard, EveryGap(misheard), 2.5).committed.empty());
  EXPECT_TRUE(policy.Update(misheard, EveryGap(misheard), 3.0).committed.empty());
  const auto heard = Hyp("I called the doctor she said");
  EXPECT_EQ(Texts(policy.Update(heard, EveryGap(heard), 4.5).committed), "I called");
  // The buffer now starts in the pause after "called" (cut at 0.95 s).
  const auto more = Hyp("the doctor she said the results", 0.05);
  EXPECT_EQ(Texts(policy.Update(more, EveryGap(more), 5.05).committed), "the doctor she said");
  EXPECT_EQ(policy.CommittedText(), "I called the doctor she said");
}

TEST(CommitPolicyTest, TheCommittedTextKeepsTheNewestSpelling) {
  CommitPolicy policy;
  auto a = Hyp("hello world there");
  policy.Update(a, EveryGap(a), 2.0);
  auto b = Hyp("Hello, world. There");
  EXPECT_EQ(Texts(policy.Update(b, EveryGap(b), 2.0).committed), "Hello, world.");
}

TEST(CommitPolicyTest, AWordHeldAtTheCutIsCommittedByTheNextBuffer) {
  CommitPolicy policy;
  auto a = Hyp("please call me");
  policy.Update(a, EveryGap(a), 1.5);
  auto b = Hyp("please call me back");
  CommitStep step = policy.Update(b, EveryGap(b), 2.0);
  ASSERT_EQ(Texts(step.committed), "please call me");
  ASSERT_DOUBLE_EQ(step.cut, 1.45);
  // What is left of the buffer starts just before "back"; its times moved with the cut.
  ASSERT_EQ(policy.Pending().size(), 1u);
  EXPECT_NEAR(policy.Pending()[0].start, 0.05, 1e-9);
  auto c = Hyp("back when you", 0.05);
  step = policy.Update(c, EveryGap(c), 2.0);
  EXPECT_EQ(Texts(step.committed), "back");
  EXPECT_NEAR(step.cut, 0.50, 1e-9);
  EXPECT_EQ(policy.CommittedText(), "please call me back");
}

// A new buffer that begins with the last committed words again: left out when they were not
// said again (copied from the prompt, or written for the last sound of a word left before the
// cut): the hypothesis that committed them did not hear them next, and their audio holds no
// speech of its own. Kept when that hypothesis heard them next, or when they have speech of
// their own (the recogniser's times of a buffer's first words may be well off: real whisper
// timed a second "No," at 0.41-0.75 s and the following "I" at 0.75 s, while the voice-activity
// model heard silence up to 0.71 s, the word up to 1.15 s and a pause after it).
TEST(CommitPolicyTest, ARepeatOfTheLastCommittedWordsIsLeftOutUnlessItWasSaidAgain) {
  struct Case {
    const char* name;
    const char* committed;
    const char* heard_next;  // by the hypothesis that committed them, after the cut
    std::vector<Word> next;  // the first hypothesis over the buffer after the cut
    std::vector<Pause> pauses;
    const char* kept;
  };
  const std::vector<Word> brother = {{"from", 1.0, 1.3}, {"your", 1.4, 1.6}, {"brother", 1.7, 2.1}};
  auto after = [&](std::vector<Word> first) {
    first.insert(first.end(), brother.begin(), brother.end());
    return first;
  };
  const Case cases[] = {
      {"copied from the prompt into the quiet before the speech", "reading the letter", "from your",
       after({{"the", 0.0, 0.2}, {"letter", 0.2, 0.9}}), {{0.0, 0.95}}, "from your brother"},
      {"written for the last sound of a word left before the cut", "reading the letter", "from your",
       after({{"letter.", 0.0, 0.3}}), {{0.1, 0.95}}, "from your brother"},
      {"heard next by the hypothesis that committed them", "will you sign it? No.", "No. I",
       {{"No,", 0.41, 0.75}, {"I", 0.75, 0.83}, {"will", 0.83, 1.12}}, {{0.0, 0.71}, {1.15, 1.47}}, "No, I will"},
      {"said again after the pause", "reading the letter", "", after({{"The", 0.3, 0.5}, {"letter", 0.5, 0.9}}),
       {{0.0, 0.3}}, "The letter from your brother"},
      {"a short word said again", "will you sign it? No.", "",
       {{"No.", 0.35, 0.6}, {"I", 1.2, 1.3}, {"won't.", 1.3, 1.7}}, {{0.0, 0.35}, {0.6, 1.2}}, "No. I won't."},
      {"the whole hypothesis said again", "will you sign it? No.", "", {{"No.", 0.3, 0.6}}, {{0.0, 0.3}, {0.6, 2.0}},
       "No."},
      {"the whole hypothesis copied into silence", "will you sign it? No.", "", {{"No.", 0.0, 0.4}}, {{0.0, 2.0}}, ""},
      {"without pauses every sound is speech", "reading the letter", "from your",
       after({{"the", 0.1, 0.4}, {"letter", 0.5, 0.9}}), {}, "the letter from your brother"},
      {"no repeat", "reading the letter", "from your", brother, {{0.0, 0.95}}, "from your brother"},
      {"a repeat that starts late is speech", "reading the letter", "",
       {{"letter", 1.2, 1.6}, {"from", 1.7, 1.9}, {"your", 2.0, 2.2}}, {{0.0, 1.2}}, "letter from your"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two hypotheses agree on the committed words, a pause and what was heard next.
    std::vector<Word> heard = Hyp(c.committed);
    const double cut = heard.back().end + 0.5;
    for (const Word& w : Hyp(c.heard_next, heard.back().end + 1.0)) heard.push_back(w);
    const std::vector<Pause> gap = {{cut - 0.5, cut + 0.5}};
    const double seconds = heard.back().end + 1.0;
    CommitPolicy policy;
    policy.Update(heard, gap, seconds);
    ASSERT_EQ(Texts(policy.Update(heard, gap, seconds).committed), c.committed);
    ASSERT_EQ(Texts(policy.Pending()), c.heard_next);
    CommitPolicy stop = policy;  // the same words as a final pass
    policy.Update(c.next, c.pauses, 3.0);
    EXPECT_EQ(Texts(policy.Pending()), c.kept);
    EXPECT_EQ(Texts(stop.Finish(c.next, c.pauses)), c.kept);
  }
}

TEST(CommitPolicyTest, EmptyWindowsCommitNothing) {
  CommitPolicy policy;
  auto h = Hyp("one two three");
  policy.Update(h, EveryGap(h), 2.0);
  // Speech but no words (the recogniser heard nothing yet): the buffer stays whole and the
  // previous hypothesis is forgotten.
  CommitStep step = policy.Update({}, {}, 3.5);
  EXPECT_TRUE(step.committed.empty());
  EXPECT_EQ(step.cut, 0.0);
  EXPECT_TRUE(policy.Pending().empty());
  auto g = Hyp("one two three four");
  EXPECT_TRUE(policy.Update(g, EveryGap(g), 5.0).committed.empty());

  // No speech at all: the buffer is dropped but for its last second, whatever was recognised.
  CommitPolicy silent;
  step = silent.Update(Hyp("Thank you."), {{0.0, 6.0}}, 6.0, /*speech=*/false);
  EXPECT_TRUE(step.committed.empty());
  EXPECT_DOUBLE_EQ(step.cut, 5.0);
  EXPECT_TRUE(silent.Pending().empty());
  step = silent.Update({}, {}, 0.5, /*speech=*/false);
  EXPECT_EQ(step.cut, 0.0);
}

TEST(CommitPolicyTest, AFullBufferIsRestartedBeforeTheRecognisersWindowEnds) {
  const auto words = Hyp("a b c d e", 20.0);  // a 20.0-20.4, b 20.5-20.9, ... e 22.0-22.4
  struct Case {
    const char* name;
    std::vector<Word> hypothesis;  // the first over a 25 s buffer: nothing agreed yet
    std::vector<Pause> pauses;
    const char* committed;
    double cut;
  };
  const Case cases[] = {
      {"at the last pause, agreed or not", words, GapAfter(words, 1), "a b", 20.95},
      {"no pause: before the last word", words, {}, "a b c d", 21.95},
      {"no pause: before the last word that starts a second before the end", Hyp("a b c d e", 22.5), {}, "a b",
       23.45},
      {"only one word: dropped up to it", Hyp("word", 20.0), {}, "", 20.0},
      {"only one word at the very end", Hyp("word", 24.5), {}, "", 24.0},
      {"no word: all but the last second", {}, {}, "", 24.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    CommitStep step = policy.Update(c.hypothesis, c.pauses, 25.0);
    EXPECT_EQ(Texts(step.committed), c.committed);
    EXPECT_NEAR(step.cut, c.cut, 1e-9);
  }
  // Below the limit nothing is forced.
  CommitPolicy policy;
  EXPECT_TRUE(policy.Update(words, GapAfter(words, 1), 23.9).committed.empty());
}

// A full buffer with a pause is cut in its last pause that ends a second before the buffer does;
// the audio before the cut is then recognised alone and taken whole (Finish).
TEST(CommitPolicyTest, AFullBufferIsRestartedInItsLastPause) {
  struct Case {
    const char* name;
    std::vector<Pause> pauses;
    double cut;  // negative: none
  };
  const Case cases[] = {
      {"the last of several pauses", {{0.0, 0.3}, {8.0, 8.4}, {20.0, 20.2}}, 20.1},
      {"a pause too near the end is left", {{8.0, 8.4}, {24.2, 24.5}}, 8.2},
      {"silence before the first word is no pause between words", {{0.0, 0.5}}, -1},
      {"no pause", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    EXPECT_NEAR(policy.RestartCut(c.pauses, 25.0), c.cut, 1e-9);
  }
  // The part before the cut, recognised alone, must reach the cut's pause; a recogniser that
  // stopped after the first sentence leaves the rest in the buffer.
  const std::vector<Pause> pauses = {{0.0, 0.3}, {9.8, 11.0}, {20.0, 20.4}};
  struct Covered {
    const char* name;
    std::vector<Word> words;
    double cut;
  };
  const Covered covered[] = {
      {"words up to the cut", Hyp("a b c", 18.0), 20.2},
      {"the last word a little early", Hyp("a b c", 17.0), 20.2},
      {"stopped after the first sentence", Hyp("a b c", 8.0), 10.4},
      {"nothing written", {}, 20.2},
      {"stopped after the first sentence, its last word timed inside the pause",
       {{"a", 8.6, 9.0}, {"sentence.", 9.1, 10.3}}, 10.4},
  };
  for (const auto& c : covered) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    EXPECT_NEAR(policy.RestartCovered(c.words, pauses, 20.2), c.cut, 1e-9);
  }
  CommitPolicy policy;
  EXPECT_FALSE(policy.NeedsRestart(23.9));
  EXPECT_TRUE(policy.NeedsRestart(24.0));
  // Every word of the recognised part is committed, and a repeat of the committed end left out.
  policy.Finish(Hyp("the old bridge"), {});
  EXPECT_EQ(Texts(policy.Finish(Hyp("bridge in the middle", 0.2), {{0.0, 0.65}})), "in the middle");
  EXPECT_EQ(policy.CommittedText(), "the old bridge in the middle");
}

// After a restart the first hypothesis of the new buffer is checked against the hypothesis over
// the whole restarted buffer, which heard both sides of the cut: what the part's recognition left
// out before the cut is taken from it, and what both sides wrote of one word is taken once. Two
// recognitions of the same word may write it a letter apart: that is not a word left out.
TEST(CommitPolicyTest, TheSeamOfARestartLosesNothingAndDoublesNothing) {
  struct Case {
    const char* name;
    const char* taken;  // what the restart took of the part before the cut
    const char* whole;  // the hypothesis over the whole buffer
    const char* next;   // the new buffer's first hypothesis (taken whole by Finish here)
    const char* text;   // the committed text afterwards
  };
  const Case cases[] = {
      {"the parts meet", "one war is enough.", "one war is enough. What joy", "What joy there is",
       "one war is enough. What joy there is"},
      {"the part stopped short of the cut", "one war is", "one war is enough. What joy there is", "there is in living",
       "one war is enough. What joy there is in living"},
      {"the whole hypothesis heard two words after the cut", "one war is", "one war is enough. What joy",
       "What joy there", "one war is enough. What joy there"},
      {"the part wrote the first word after the cut", "walked over it later.", "walked over it. Later, when the",
       "Later, when the railway", "walked over it later. when the railway"},
      {"the whole hypothesis misheard the part's last word (as a real run did)", "right about the beans.",
       "right about the means. The tomatoes, however,", "The tomatoes, however, grew",
       "right about the beans. The tomatoes, however, grew"},
      {"said twice: both stay", "it was very", "it was very very good", "very good indeed",
       "it was very very good indeed"},
      {"the new words are not in the whole hypothesis: nothing changes", "one war is", "one war is enough.",
       "something else entirely", "one war is something else entirely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    const std::vector<Word> taken = policy.Finish(Hyp(c.taken), {});
    policy.MarkRestart(taken, Hyp(c.whole));
    policy.Finish(Hyp(c.next, 0.0), {});
    EXPECT_EQ(policy.CommittedText(), c.text);
  }
  // A first hypothesis of one word tells nothing: the next one closes the seam, as an Update.
  CommitPolicy policy;
  policy.MarkRestart(policy.Finish(Hyp("one war is"), {}), Hyp("one war is enough. What joy there is"));
  const auto first = Hyp("there");
  policy.Update(first, {}, 1.0);
  const auto second = Hyp("there is in");
  CommitStep step = policy.Update(second, EveryGap(second), 3.0);
  EXPECT_EQ(Texts(step.committed).substr(0, 16), "enough. What joy");
  EXPECT_EQ(policy.CommittedText().substr(0, 27), "one war is enough. What joy");
}

// Recognised alone, the part before a restart's cut as a real run wrote it: the recogniser
// stopped after "layout." (timed to end inside the pause after it) and skipped the next
// sentence; the buffer was cut after that sentence, which was lost.
TEST(CommitPolicyTest, ARestartKeepsTheSentenceTheRecogniserLeftOutAfterItsLastWord) {
  const std::vector<Pause> pauses = {{0.0, 0.58}, {4.86, 6.05}, {12.06, 12.51}, {17.76, 19.62}, {21.82, 22.02}};
  const std::vector<Word> words = {{"summary", 2.87, 3.55}, {"weeks.", 4.71, 5.86, true}, {"finished", 6.44, 7.02},
                                   {"well.", 11.83, 12.49},  {"People", 12.52, 12.89},     {"faster", 14.82, 15.27},
                                   {"cleaner", 17.40, 17.65}, {"layout.", 18.39, 19.28, true}};
  CommitPolicy policy;
  const CommitPolicy::RestartTake take = policy.TakeRestart(words, pauses, 21.92);
  EXPECT_NEAR(take.cut, (17.76 + 19.62) / 2, 1e-9);  // "There are still a few problems." stays
  EXPECT_EQ(take.words, words.size());
  EXPECT_LT(take.retry, 0);
}

// A recogniser may skip a whole stretch of speech and write what follows it. Nothing after the
// skipped speech is committed, and its audio is never dropped.
TEST(CommitPolicyTest, SpeechTheRecogniserSkippedIsNeverCutAway) {
  // Speech at 0.5-2.5 ("there are still a few problems"), 3.0-6.0 ("the page is slow ..."),
  // 6.5-8.0; pauses between.
  const std::vector<Pause> pauses = {{0.0, 0.5}, {2.5, 3.0}, {6.0, 6.5}, {8.0, 9.0}};
  const std::vector<Word> first = {{"there", 0.5, 0.8}, {"are", 0.8, 1.1}, {"problems.", 1.2, 2.4, true}};
  const std::vector<Word> second = {{"the", 3.0, 3.3}, {"page", 3.3, 3.8}, {"slow.", 4.0, 5.9, true}};
  const std::vector<Word> third = {{"we", 6.5, 6.8}, {"plan.", 6.8, 7.9, true}};
  auto join = [](std::initializer_list<const std::vector<Word>*> parts) {
    std::vector<Word> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Word> words;  // of the part up to 8.5 s, recognised alone
    double cut;
    std::size_t taken;
    double retry;  // negative: none
  };
  const Case cases[] = {
      {"everything written", join({&first, &second, &third}), 8.5, 8, -1},
      {"the middle sentence skipped", join({&first, &third}), 2.75, 3, -1},
      {"the first sentence skipped: it is recognised alone", join({&second, &third}), 0, 0, 2.75},
      {"a word's times a little off are no skip",
       {{"there", 0.5, 0.8}, {"are", 0.8, 1.1}, {"problems.", 1.2, 2.4, true}, {"the", 3.5, 3.8},
        {"page", 3.8, 4.2}, {"slow.", 4.6, 5.6, true}, {"we", 6.9, 7.0}, {"plan.", 7.0, 7.6, true}},
       8.5, 8, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    const CommitPolicy::RestartTake take = policy.TakeRestart(c.words, pauses, 8.5);
    EXPECT_NEAR(take.cut, c.cut, 1e-9);
    EXPECT_EQ(take.words, c.taken);
    EXPECT_NEAR(take.retry, c.retry, 1e-9);
  }
  // At a tick: two hypotheses agree on the second and third sentences, skipping the first; the
  // pause after "slow." would otherwise be cut.
  CommitPolicy policy;
  const std::vector<Word> skipping = join({&second, &third});
  EXPECT_TRUE(policy.Update(skipping, pauses, 9.0).committed.empty());
  const CommitStep step = policy.Update(skipping, pauses, 9.0);
  EXPECT_TRUE(step.committed.empty());
  EXPECT_EQ(step.cut, 0);
  // Once a hypothesis writes it, the words are committed as usual.
  const std::vector<Word> all = join({&first, &second, &third});
  policy.Update(all, pauses, 9.0);
  EXPECT_EQ(Texts(policy.Update(all, pauses, 9.0).committed), "there are problems. the page slow. we plan.");
}

TEST(CommitPolicyTest, NonSpeechTokensNeverReachTheText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[BLANK_AUDIO]", ""},
      {"hello [Music] world", "hello world"},
      {"hello [Music]. world", "hello world"},
      {"(upbeat music) we start", "we start"},
      {"(silence)", ""},
      {"*laughs* fine", "fine"},
      {"well - yes", "well yes"},
      {"\xE2\x99\xAA la", "la"},                                // a music note
      {"(never closed and more words", "closed and more words"},  // only the opener goes
      {"Thank you.", "Thank you."},                               // real words stay
      {"it's 5 o'clock", "it's 5 o'clock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(WithoutNonSpeech(Hyp(c.in))), c.out) << c.in;
  }
  // Through the policy: a non-speech token neither commits nor blocks the agreement.
  CommitPolicy policy;
  auto a = Hyp("[Music] hello there you");
  policy.Update(a, EveryGap(a), 3.0);
  auto b = Hyp("hello there you");
  EXPECT_EQ(Texts(policy.Update(b, EveryGap(b), 3.0).committed), "hello there");
}

TEST(CommitPolicyTest, FinishTakesEveryWordOfTheFinalPass) {
  CommitPolicy policy;
  auto a = Hyp("see you");
  policy.Update(a, EveryGap(a), 1.0);
  auto b = Hyp("see you soon");
  policy.Update(b, EveryGap(b), 1.5);
  ASSERT_EQ(policy.CommittedText(), "see you");
  EXPECT_EQ(Texts(policy.Finish(Hyp("soon, my friend. [BLANK_AUDIO]"), {})), "soon, my friend.");
  EXPECT_EQ(policy.CommittedText(), "see you soon, my friend.");
  EXPECT_TRUE(policy.Pending().empty());
  EXPECT_TRUE(CommitPolicy().Finish({}, {}).empty());
}

TEST(CommitPolicyTest, ThePromptIsTheEndOfTheCommittedTextFromAWordOn) {
  CommitPolicyOptions o;
  o.prompt_bytes = 12;
  CommitPolicy policy(o);
  EXPECT_EQ(policy.Prompt(), "");
  auto h = Hyp("alpha beta gamma delta epsilon");
  policy.Update(h, EveryGap(h), 3.0);
  policy.Update(h, EveryGap(h), 3.0);
  ASSERT_EQ(policy.CommittedText(), "alpha beta gamma delta");
  EXPECT_EQ(policy.Prompt(), "gamma delta");  // 11 bytes; "beta gamma delta" would be 16
}

}  // namespace
}  // namespace velto::dictation
