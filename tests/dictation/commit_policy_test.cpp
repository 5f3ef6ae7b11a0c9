// The commit policy of a dictation's stretches with scripted recognitions:
// repeats of the committed words, the overlap of a cut through speech, non-speech tokens, the
// speaker's rate and the prompt.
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

std::string Texts(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// A stretch that begins with the last committed words again: how many of them, and what is
// committed when they are dropped.
TEST(CommitPolicyTest, ARepeatOfTheLastCommittedWordsIsFoundAndDroppedOnRequest) {
  struct Case {
    const char* next;
    std::size_t repeat;
  };
  const Case cases[] = {
      {"the letter from your brother", 2}, {"Letter. From your brother", 1}, {"from your brother", 0},
      {"[Music] letter from you", 1},      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    CommitPolicy policy;
    policy.Commit(Hyp("reading the letter"));
    EXPECT_EQ(policy.RepeatAtStart(Hyp(c.next)), c.repeat);
  }
  CommitPolicy policy;
  policy.Commit(Hyp("reading the letter"));
  EXPECT_EQ(Texts(policy.Commit(Hyp("[Music] the letter from your brother"), false, 2)), "from your brother");
  EXPECT_EQ(policy.CommittedText(), "reading the letter from your brother");
}

// After a cut through speech the next stretch begins in the overlap: a word on the cut that both
// sides wrote (a letter apart counts) is taken once; a word only the next side wrote is kept.
TEST(CommitPolicyTest, AWordOnACutThroughSpeechIsTakenOnce) {
  struct Case {
    const char* name;
    const char* next;
    bool after_cut;
    const char* kept;
  };
  const Case cases[] = {
      {"written by both sides", "garden and the house", true, "and the house"},
      {"written by both, a letter apart", "gardens and the house", true, "and the house"},
      {"two words written by both", "the garden and the house", true, "and the house"},
      {"written only by the next side", "and the house", true, "and the house"},
      {"not after a cut", "garden and the house", false, "garden and the house"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    policy.Commit(Hyp("we walked through the garden"));
    EXPECT_EQ(Texts(policy.Commit(Hyp(c.next), c.after_cut)), c.kept);
  }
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
  CommitPolicy policy;
  EXPECT_EQ(Texts(policy.Commit(Hyp("see you [Music]"))), "see you");
  EXPECT_EQ(Texts(policy.Commit(Hyp("soon, my friend. [BLANK_AUDIO]"))), "soon, my friend.");
  EXPECT_EQ(policy.CommittedText(), "see you soon, my friend.");
  EXPECT_TRUE(CommitPolicy().Commit({}).empty());
}

TEST(CommitPolicyTest, TheSpeakersRateIsKnownAfterTwentyWords) {
  CommitPolicy policy;
  policy.NoteRate(10, 4.0);
  EXPECT_EQ(policy.Rate(2.0), 2.0);
  policy.NoteRate(20, 6.0);
  EXPECT_DOUBLE_EQ(policy.Rate(2.0), 3.0);
  policy.NoteRate(5, 0.0);  // no speech: nothing to learn
  EXPECT_DOUBLE_EQ(policy.Rate(2.0), 3.0);
}

TEST(CommitPolicyTest, ThePromptIsTheEndOfTheCommittedTextFromAWordOn) {
  CommitPolicyOptions o;
  o.prompt_bytes = 12;
  CommitPolicy policy(o);
  EXPECT_EQ(policy.Prompt(), "");
  policy.Commit(Hyp("alpha beta gamma delta"));
  ASSERT_EQ(policy.CommittedText(), "alpha beta gamma delta");
  EXPECT_EQ(policy.Prompt(), "gamma delta");  // 11 bytes; "beta gamma delta" would be 16
}

}  // namespace
}  // namespace velto::dictation
