// The recognition of a closed stretch with a scripted recogniser: its words committed, a
// recognition whose words cannot account for its speech recognised again in parts split at its
// pauses, and what is committed when it is abandoned or fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dictation/quiet.h"
#include "dictation/stretch.h"

namespace velto::dictation {
namespace {

constexpr std::size_t kRate = kSampleRate;

// Answers by the length of the samples it is given: `whole` for the whole stretch, `part` for
// shorter ones; every call is noted with its prompt.
class ScriptedRecogniser : public Recogniser {
 public:
  std::function<Result<Recognition>(std::span<const float>)> answer;
  std::vector<std::pair<std::size_t, std::string>> calls;

  // The voice-activity model's speech; none: no model.
  std::function<std::vector<transcription::Span>(std::span<const float>)> voice;

  Result<Recognition> RecognizeWords(std::span<const float> samples, WordsRequest request) override {
    calls.emplace_back(samples.size(), request.prompt);
    if (request.abandon && request.abandon()) return Fail(ErrorKind::kCancelled, "recognition abandoned");
    return answer(samples);
  }
  std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float> samples) override {
    if (!voice) return std::nullopt;
    return voice(samples);
  }
};

std::vector<Word> Words(const std::string& text, double start = 0.2, double step = 0.4) {
  std::vector<Word> out;
  std::size_t from = 0;
  double t = start;
  while (from < text.size()) {
    std::size_t space = text.find(' ', from);
    if (space == std::string::npos) space = text.size();
    out.push_back({text.substr(from, space - from), t, t + step - 0.1});
    t += step;
    from = space + 1;
  }
  return out;
}

std::string Texts(const std::vector<Word>& words) { return JoinWords(words); }

// A stretch of 6 s: three sentences of 1.6 s of speech with pauses of 0.4 s between them.
const std::vector<Pause> kPauses = {{0.0, 0.2}, {1.8, 2.2}, {3.8, 4.2}, {5.8, 6.0}};
const std::vector<float> kStretch(6 * kRate, 0.1f);

TEST(StretchTest, ARecognitionThatLeftOutSpeechIsRecognisedAgainInParts) {
  struct Case {
    const char* name;
    std::string whole;  // what the recognition of the whole stretch wrote
    std::string committed;
    std::size_t calls;
  };
  const Case cases[] = {
      {"every sentence written", "one two three four five six seven eight nine ten eleven twelve",
       "one two three four five six seven eight nine ten eleven twelve", 1},
      {"the last two sentences left out", "one two three four", "one two three four | five six seven eight | nine ten eleven twelve", 4},
      {"no word for the speech", "", "one two three four | five six seven eight | nine ten eleven twelve", 4},
      {"only non-speech tokens", "[BLANK_AUDIO]", "one two three four | five six seven eight | nine ten eleven twelve", 4},
  };
  const std::vector<std::string> parts = {"one two three four", "five six seven eight", "nine ten eleven twelve"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser recogniser;
    std::size_t part = 0;
    recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
      if (samples.size() == kStretch.size()) return Recognition{c.whole, "en", Words(c.whole), kPauses, true};
      const std::string text = part < parts.size() ? parts[part++] : "";
      return Recognition{text, "en", Words(text), {{0.0, 0.2}}, true};
    };
    CommitPolicy policy;
    policy.Commit(Words("before"));
    const StretchResult r = RecogniseStretch(recogniser, policy, kStretch, {});
    ASSERT_EQ(r.outcome, StretchResult::Outcome::kCommitted);
    std::string expected = c.committed;
    for (std::size_t at; (at = expected.find(" | ")) != std::string::npos;) expected.replace(at, 3, " ");
    EXPECT_EQ(Texts(r.words), expected);
    EXPECT_EQ(policy.CommittedText(), "before " + expected);
    ASSERT_EQ(recogniser.calls.size(), c.calls);
    if (c.calls == 4) {
      // Split in the middles of the pauses between the sentences; each part's prompt is the
      // committed text before it.
      EXPECT_EQ(recogniser.calls[1].first, 2 * kRate);
      EXPECT_EQ(recogniser.calls[2].first, 2 * kRate);
      EXPECT_EQ(recogniser.calls[3].first, 2 * kRate);
      EXPECT_EQ(recogniser.calls[1].second, "before");
      EXPECT_EQ(recogniser.calls[3].second, "before one two three four five six seven eight");
    }
  }
}

// A recognition that stops writing before the speech ends (its last word ends more than a moment
// before speech that goes on) has the rest recognised on its own, from the pause after its last
// word, with the words before it as the prompt; a first word of the rest that is the last word
// again is written once. Not when the voice-activity model hears no speech in the rest: loud
// audio (a breath, a cough, a noise) the recogniser heard with the stretch and wrote nothing for.
TEST(StretchTest, SpeechAfterTheLastWordIsRecognisedOnItsOwn) {
  enum Voice { kNoModel, kHeard, kNoneHeard };
  struct Case {
    const char* name;
    std::string rest;  // what the recognition of the rest wrote
    std::string committed;
    Voice voice = kNoModel;
  };
  const Case cases[] = {
      {"the rest written", "nine ten eleven twelve", "one two three four five six seven eight nine ten eleven twelve"},
      {"the last word again", "eight nine ten eleven twelve",
       "one two three four five six seven eight nine ten eleven twelve"},
      {"nothing more", "", "one two three four five six seven eight"},
      {"speech the voice model hears", "nine ten eleven twelve",
       "one two three four five six seven eight nine ten eleven twelve", kHeard},
      {"loud, no speech the voice model hears", "nine ten eleven twelve", "one two three four five six seven eight",
       kNoneHeard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser recogniser;
    if (c.voice != kNoModel) {
      recogniser.voice = [&](std::span<const float>) {
        return c.voice == kHeard ? std::vector<transcription::Span>{{0.3, 1.9}} : std::vector<transcription::Span>{};
      };
    }
    recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
      // The whole stretch's last word, "eight", ends at 3.3 s; speech goes on from 4.2 s to 5.8 s.
      if (samples.size() == kStretch.size()) {
        const std::string whole = "one two three four five six seven eight";
        return Recognition{whole, "en", Words(whole), kPauses, true};
      }
      return Recognition{c.rest, "en", Words(c.rest), {{0.0, 0.2}}, true};
    };
    CommitPolicy policy;
    policy.Commit(Words("before"));
    const StretchResult r = RecogniseStretch(recogniser, policy, kStretch, {});
    ASSERT_EQ(r.outcome, StretchResult::Outcome::kCommitted);
    EXPECT_EQ(Texts(r.words), c.committed);
    if (c.voice == kNoneHeard) {
      EXPECT_EQ(recogniser.calls.size(), 1u);
      continue;
    }
    ASSERT_EQ(recogniser.calls.size(), 2u);
    EXPECT_EQ(recogniser.calls[1].first, kStretch.size() - 38 * kRate / 10) << "from the pause after the last word";
    EXPECT_EQ(recogniser.calls[1].second, "before one two three four five six seven eight");
  }
}

// The parts are taken only when they hold more words; a stretch without speech (the voice model
// heard none) is not checked; the speaker's own rate, once known, is what counts.
TEST(StretchTest, ThePartsAreTakenOnlyWhenTheyWriteMore) {
  ScriptedRecogniser recogniser;
  recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
    if (samples.size() == kStretch.size()) return Recognition{"one two", "en", Words("one two"), kPauses, true};
    return Recognition{"", "en", {}, {{0.0, 2.0}}, false};
  };
  CommitPolicy policy;
  StretchResult r = RecogniseStretch(recogniser, policy, kStretch, {});
  EXPECT_EQ(Texts(r.words), "one two");
  EXPECT_FALSE(r.again);
  EXPECT_EQ(recogniser.calls.size(), 4u);

  ScriptedRecogniser silent;
  silent.answer = [&](std::span<const float>) -> Result<Recognition> {
    return Recognition{"", "en", {}, {{0.0, 6.0}}, false};
  };
  EXPECT_TRUE(RecogniseStretch(silent, policy, kStretch, {}).words.empty());
  EXPECT_EQ(silent.calls.size(), 1u);

  // A slow speaker: a word a second of speech, known from 20 words; five words in 4.8 s of speech
  // are no fault.
  ScriptedRecogniser slow;
  slow.answer = [&](std::span<const float>) -> Result<Recognition> {
    return Recognition{"a b c d e", "en", Words("a b c d e", 0.2, 1.15), kPauses, true};
  };
  CommitPolicy known;
  known.NoteRate(20, 20.0);
  EXPECT_EQ(Texts(RecogniseStretch(slow, known, kStretch, {}).words), "a b c d e");
  EXPECT_EQ(slow.calls.size(), 1u);
}

// A stretch that begins with the last committed words, or ends with a phrase of three or more
// words of the prompt: recognised again without the prompt, it tells a repeat said again (kept)
// from one the recogniser copied from the prompt (left out). A phrase of the prompt followed by
// more than a second of audio (the speaker said it again and stopped) is kept without that.
TEST(StretchTest, ARepeatOfThePromptIsKeptOnlyWhenItWasSaidAgain) {
  struct Case {
    const char* name;
    const char* before;  // the committed words
    const char* with_prompt;
    const char* without_prompt;
    const char* committed;
    std::size_t calls;
    double quiet_after = 0;  // seconds of quiet after the words
  };
  const char* kSign = "Will you sign this paper for me? No.";
  const char* kVideo = "I did not say it in the Original video. Here is a long pause.";
  const Case cases[] = {
      {"start: said again", kSign, "No. I will not sign it", "No, I will not sign it", "No. I will not sign it", 2},
      {"start: copied from the prompt", kSign, "No. I will not sign it", "I will not sign it", "I will not sign it", 2},
      {"start: no repeat", kSign, "I will not sign it", "", "I will not sign it", 1},
      {"end: copied from the prompt", kVideo, "So this is the corpus, hopefully the original video.",
       "So this is the corpus, hopefully", "So this is the corpus, hopefully", 2},
      {"end: said again, heard a little otherwise", kVideo, "We all watched the original video.",
       "We all watched the original videos.", "We all watched the original video.", 2},
      {"end: two words of the prompt", kVideo, "It was the original take.", "", "It was the original take.", 1},
      {"end: no phrase of the prompt", kVideo, "Hopefully the recording levels are okay.", "",
       "Hopefully the recording levels are okay.", 1},
      {"end: said again, then a pause", kVideo, "We all watched the original video.", "",
       "We all watched the original video.", 1, 1.2},
      {"end: copied, a pause too short to tell", kVideo, "So this is the corpus, hopefully the original video.",
       "So this is the corpus, hopefully", "So this is the corpus, hopefully", 2, 0.6},
  };
  // And a word loudness hears before the speech the voice model found (one too short for it):
  // said again, without a second recognition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser recogniser;
    // As long as its words (none of its speech goes unwritten), quiet where the voice model hears none.
    const std::size_t spoken = (Words(c.with_prompt).size() * 2 + 2) * kRate / 5;
    std::vector<float> stretch(spoken + static_cast<std::size_t>(c.quiet_after * kRate), 0.1f);
    std::fill(stretch.begin(), stretch.begin() + kRate / 5, 0.0f);
    std::fill(stretch.begin() + static_cast<std::ptrdiff_t>(spoken), stretch.end(), 0.0f);
    const double seconds = static_cast<double>(stretch.size()) / kRate;
    recogniser.answer = [&](std::span<const float>) -> Result<Recognition> {
      const std::string text = recogniser.calls.back().second.empty() ? c.without_prompt : c.with_prompt;
      std::vector<Pause> pauses = {{0.0, 0.2}};
      if (c.quiet_after > 0) pauses.push_back({seconds - c.quiet_after, seconds});
      return Recognition{text, "en", Words(text), pauses, true};
    };
    CommitPolicy policy;
    policy.Commit(Words(c.before));
    EXPECT_EQ(Texts(RecogniseStretch(recogniser, policy, stretch, {}).words), c.committed);
    EXPECT_EQ(recogniser.calls.size(), c.calls);
  }
  ScriptedRecogniser missed;
  missed.answer = [&](std::span<const float>) -> Result<Recognition> {
    return Recognition{"No. Stop", "en", Words("No. Stop"), {{0.0, 0.6}, {1.0, 3.0}}, true};
  };
  CommitPolicy policy;
  policy.Commit(Words("No."));
  std::vector<float> stretch(3 * kRate, 0.1f);
  std::fill(stretch.begin(), stretch.begin() + kRate / 5, 0.0f);
  EXPECT_EQ(Texts(RecogniseStretch(missed, policy, stretch, {}).words), "No. Stop");
  EXPECT_EQ(missed.calls.size(), 1u);
}

// A recogniser may finish a stretch whose audio ends mid-sentence with words of its own; it puts
// them where the audio ends, without times of their own. They are kept only when the stretch,
// recognised again without the prompt, writes most of them near its end too, or when the speech
// after the last word with a time of its own is long enough to have said them.
TEST(StretchTest, WordsWrittenAfterTheAudioEndedAreKeptOnlyWhenSaidAgain) {
  struct Case {
    const char* name;
    const char* with_prompt;
    std::size_t pinned;  // its last words without a time of their own, at the end of the audio
    const char* without_prompt;
    const char* committed;
    std::size_t calls;
    double speech_after = 0;  // seconds of speech after the last word with its time; 0: that word runs to the end
  };
  const Case cases[] = {
      {"invented", "So this is the corpus, hopefully the review will be good.", 3,
       "So this is the corpus, hopefully the race will continue.", "So this is the corpus, hopefully the", 2},
      {"said, its times collapsed", "He might even have been made amiable himself.", 2,
       "He might even have been made amiable himself.", "He might even have been made amiable himself.", 2},
      {"the last word has its time", "Hopefully the recording levels are okay.", 0, "",
       "Hopefully the recording levels are okay.", 1},
      {"the second recognition fails", "So this is the corpus, hopefully the review will be good.", 3, nullptr,
       "So this is the corpus, hopefully the review will be good.", 2},
      {"said, its times collapsed, its speech after the last timed word", "I did not say it in the original video.",
       4, nullptr, "I did not say it in the original video.", 1, 1.2},
      {"invented, too little speech for them", "So this is the corpus, hopefully the review will be good.", 4,
       "So this is the corpus, hopefully the race will continue.", "So this is the corpus, hopefully the", 2, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = Words(c.with_prompt).size();
    const double seconds = c.speech_after > 0 ? Words(c.with_prompt)[n - c.pinned - 1].end + c.speech_after
                                              : 0.4 * static_cast<double>(n - c.pinned + 1);
    std::vector<float> stretch(static_cast<std::size_t>(seconds * kRate), 0.1f);
    std::fill(stretch.begin(), stretch.begin() + kRate / 5, 0.0f);
    ScriptedRecogniser recogniser;
    recogniser.answer = [&](std::span<const float>) -> Result<Recognition> {
      if (!recogniser.calls.back().second.empty()) {
        std::vector<Word> words = Words(c.with_prompt);
        // The word before the pinned ones runs to the end of the audio, or speech follows it.
        if (c.pinned > 0 && c.speech_after == 0) words[n - c.pinned - 1].end = seconds;
        for (std::size_t i = n - c.pinned; i < n; ++i) words[i].start = words[i].end = seconds;
        return Recognition{c.with_prompt, "en", words, {{0.0, 0.2}}, true};
      }
      if (c.without_prompt == nullptr) return Fail("whisper_full failed");
      return Recognition{c.without_prompt, "en", Words(c.without_prompt), {{0.0, 0.2}}, true};
    };
    CommitPolicy policy;
    policy.Commit(Words("It was recorded twice."));
    EXPECT_EQ(Texts(RecogniseStretch(recogniser, policy, stretch, {}).words), c.committed);
    EXPECT_EQ(recogniser.calls.size(), c.calls);
  }
}

// The parts of a stretch recognised again, and the speech after its last word recognised on its
// own, are checked as a whole stretch is: one that ends with a phrase of its prompt keeps it only
// when, recognised without the prompt, it writes it too ("Thanks. So" + "this is me" said a
// sentence before, through the desktop path).
TEST(StretchTest, APartOrTheRestThatEndsWithAPhraseOfItsPromptKeepsItOnlyWhenSaidAgain) {
  struct Case {
    const char* name;
    const char* last_without_prompt;  // the last part recognised without the prompt
    const char* committed;
  };
  const Case cases[] = {
      {"copied from the prompt", "nine ten thanks so", "one two three four five six seven eight nine ten thanks so"},
      {"said again", "nine ten thanks so this is me",
       "one two three four five six seven eight nine ten thanks so this is me"},
  };
  const std::vector<std::string> parts = {"one two three four", "five six seven eight", "nine ten thanks so this is me"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser recogniser;
    std::size_t part = 0;
    recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
      if (samples.size() == kStretch.size()) return Recognition{"", "en", {}, kPauses, true};
      const std::string text = recogniser.calls.back().second.empty() ? c.last_without_prompt : parts.at(part++);
      return Recognition{text, "en", Words(text), {{0.0, 0.2}}, true};
    };
    CommitPolicy policy;
    policy.Commit(Words("this is me talking slowly"));
    const StretchResult r = RecogniseStretch(recogniser, policy, kStretch, {});
    ASSERT_EQ(r.outcome, StretchResult::Outcome::kCommitted);
    EXPECT_EQ(Texts(r.words), c.committed);
    // The whole stretch, its three parts, the last part once more without the prompt.
    ASSERT_EQ(recogniser.calls.size(), 5u);
    EXPECT_EQ(recogniser.calls[4].second, "");
  }
  const Case rests[] = {
      {"the rest: copied from the prompt", "thanks so", "one two three four five six seven eight thanks so"},
      {"the rest: said again", "thanks so this is me", "one two three four five six seven eight thanks so this is me"},
  };
  for (const auto& c : rests) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser recogniser;
    recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
      // The whole stretch's last word ends at 3.3 s; speech goes on from 4.2 s to 5.8 s.
      const std::string whole = "one two three four five six seven eight";
      if (samples.size() == kStretch.size()) return Recognition{whole, "en", Words(whole), kPauses, true};
      const std::string text = recogniser.calls.back().second.empty() ? c.last_without_prompt : "thanks so this is me";
      return Recognition{text, "en", Words(text), {{0.0, 0.2}}, true};
    };
    CommitPolicy policy;
    policy.Commit(Words("this is me talking slowly"));
    EXPECT_EQ(Texts(RecogniseStretch(recogniser, policy, kStretch, {}).words), c.committed);
    // The whole stretch, the rest, the rest once more without the prompt.
    ASSERT_EQ(recogniser.calls.size(), 3u);
    EXPECT_EQ(recogniser.calls[2].second, "");
  }
}

// A stretch heard after its context (the stretch before it, 2 s, whose words are committed): the
// recognition of both is made with the text before the context as the prompt; the context's
// words are found at its start and left out, and the last committed word becomes the word written
// there once what followed it was heard. When the context's words cannot be found by their text,
// they are the words written in the context's time; when no word is left for the stretch's
// speech, the stretch is recognised on its own.
TEST(StretchTest, AStretchHeardAfterItsContextCommitsOnlyItsOwnWords) {
  struct Case {
    const char* name;
    std::string cut;        // the context's last word as its own recognition wrote it, at the cut
    std::string heard;      // what the recognition of the context and the stretch wrote
    std::string committed;  // the stretch's words
    std::string text;       // all committed text afterwards
    std::size_t calls;
  };
  const Case cases[] = {
      {"a sentence going on across the cut", "cleaning.", "pick up the dry cleaning because the shop closes early",
       "because the shop closes early", "remember to pick up the dry cleaning because the shop closes early", 1},
      {"a word the cut split, heard whole", "clea...", "pick up the dry cleaning before the shop closes",
       "before the shop closes", "remember to pick up the dry cleaning before the shop closes", 1},
      {"words of the context an earlier recognition missed, before it", "cleaning.",
       "you know pick up the dry cleaning. Because the shop closes", "Because the shop closes",
       "remember to pick up the dry cleaning. Because the shop closes", 1},
      {"the context written otherwise: its words by their time", "cleaning.",
       "the weather is fine today and the sea is calm", "and the sea is calm",
       "remember to pick up the dry cleaning. and the sea is calm", 1},
      {"nothing after the context: heard alone", "cleaning.", "pick up the dry cleaning.", "alone we go",
       "remember to pick up the dry cleaning. alone we go", 2},
  };
  const std::vector<float> context(2 * kRate, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitPolicy policy;
    policy.Commit(Words("remember to"));
    policy.Commit(Words("pick up the dry " + c.cut));
    ScriptedRecogniser recogniser;
    recogniser.answer = [&](std::span<const float> samples) -> Result<Recognition> {
      // After the context's 2 s, speech from 2.2 s to 4.6 s of the window.
      if (samples.size() > kStretch.size()) {
        return Recognition{c.heard, "en", Words(c.heard), {{2.0, 2.2}, {4.6, 8.0}}, true};
      }
      return Recognition{"alone we go", "en", Words("alone we go", 0.2, 1.8), {{0.0, 0.2}, {5.8, 6.0}}, true};
    };
    StretchRequest request;
    request.context = {context, 5, {}};
    const StretchResult r = RecogniseStretch(recogniser, policy, kStretch, request);
    EXPECT_EQ(Texts(r.words), c.committed);
    EXPECT_EQ(policy.CommittedText(), c.text);
    ASSERT_EQ(recogniser.calls.size(), c.calls);
    EXPECT_EQ(recogniser.calls[0].first, context.size() + kStretch.size()) << "the context and the stretch";
    EXPECT_EQ(recogniser.calls[0].second, "remember to") << "the text before the context";
    if (c.calls > 1) {
      EXPECT_EQ(recogniser.calls[1].first, kStretch.size());
    }
  }
}

// A stretch and its context are heard in one window: the context's oldest stretches are left out
// until it fits, and the words they gave go back into the prompt.
TEST(StretchTest, AContextIsHeardOnlyAsFarAsOneWindowHoldsItWithTheStretch) {
  const auto s = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
  const std::vector<float> audio(s(20), 0.1f);
  struct Case {
    const char* name;
    std::size_t context;
    std::vector<ContextPart> parts;
    std::size_t words;
    std::size_t stretch;
    std::size_t heard;  // samples of the context kept
    std::size_t heard_words;
  };
  const Case cases[] = {
      {"fits whole", s(10), {{s(4), 2}, {s(6), 3}}, 5, s(12), s(10), 5},
      {"the oldest stretch left out", s(18), {{s(6), 3}, {s(12), 4}}, 7, s(12), s(12), 4},
      {"the window exactly", s(18), {{s(6), 3}, {s(12), 4}}, 7, kHeardWindowSamples - s(18), s(18), 7},
      {"not even the last stretch fits", s(20), {{s(20), 6}}, 6, s(12), 0, 0},
      {"one stretch, parts unknown, too long", s(20), {}, 6, s(12), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StretchContext fitted = FitContext({std::span<const float>(audio).first(c.context), c.words, c.parts}, c.stretch);
    EXPECT_EQ(fitted.samples.size(), c.heard);
    EXPECT_EQ(fitted.words, c.heard_words);
    if (c.heard > 0) {
      EXPECT_EQ(fitted.samples.data() + fitted.samples.size(), audio.data() + c.context) << "its end";
    }
  }
  // Heard: the kept context and the stretch, the prompt the text before the kept context.
  CommitPolicy policy;
  policy.Commit(Words("one two three four five six seven"));
  ScriptedRecogniser recogniser;
  recogniser.answer = [&](std::span<const float>) -> Result<Recognition> {
    // The kept context's words in its 12 s, the stretch's in its first 2 s.
    std::vector<Word> words = Words("four five six seven", 2.0, 2.5);
    for (Word& w : Words("eight nine ten eleven", 12.0, 0.5)) words.push_back(w);
    return Recognition{"four five six seven eight nine ten eleven", "en", words, {{14.0, 24.0}}, true};
  };
  StretchRequest request;
  request.context = {std::span<const float>(audio).first(s(18)), 7, {{s(6), 3}, {s(12), 4}}};
  const std::vector<float> stretch(s(12), 0.1f);
  const StretchResult r = RecogniseStretch(recogniser, policy, stretch, request);
  ASSERT_FALSE(recogniser.calls.empty());
  EXPECT_EQ(recogniser.calls[0].first, s(24));
  EXPECT_EQ(recogniser.calls[0].second, "one two three");
  EXPECT_EQ(Texts(r.words), "eight nine ten eleven");
  EXPECT_EQ(recogniser.calls.size(), 1u);
}

TEST(StretchTest, NothingIsCommittedWhenTheRecognitionIsAbandonedOrFails) {
  CommitPolicy policy;
  ScriptedRecogniser abandoned;
  abandoned.answer = [](std::span<const float>) -> Result<Recognition> { return Recognition{}; };
  StretchRequest request;
  request.abandon = [] { return true; };
  EXPECT_EQ(RecogniseStretch(abandoned, policy, kStretch, request).outcome, StretchResult::Outcome::kAbandoned);
  ScriptedRecogniser failing;
  failing.answer = [](std::span<const float>) -> Result<Recognition> { return Fail("whisper_full failed"); };
  EXPECT_EQ(RecogniseStretch(failing, policy, kStretch, {}).outcome, StretchResult::Outcome::kFailed);
  EXPECT_EQ(policy.CommittedText(), "");
  // A recogniser without word times answers its text alone: its words are committed.
  ScriptedRecogniser text_only;
  text_only.answer = [](std::span<const float>) -> Result<Recognition> { return Recognition{"see you soon", "en"}; };
  EXPECT_EQ(Texts(RecogniseStretch(text_only, policy, std::vector<float>(kRate, 0.1f), {}).words), "see you soon");
}

}  // namespace
}  // namespace velto::dictation
