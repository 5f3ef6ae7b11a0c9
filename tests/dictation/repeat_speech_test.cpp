// Words said twice across a cut between two stretches, through the real whisper base weights
// and the voice-activity model (skipped without the weights). The rolling loop's cuts are made
// without its clock, so that the same audio always meets the same buffers: the buffer grows by
// a poll of audio at a time, every stretch the speaker closed with a pause is recognised after the
// stretch before it with the committed text as the prompt, and at the end the open stretch is.
// The text must hold the repeat as often as one pass over the whole audio does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dictation/quiet.h"
#include "dictation/stretch.h"
#include "transcription/pauses.h"
#include "support/speech.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "transcription/model_catalog.h"
#include "transcription/recognition_service.h"

namespace velto::dictation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kPoll = kRate / 10;

// The recognition service as the dictation uses it.
class ServiceRecogniser : public Recogniser {
 public:
  explicit ServiceRecogniser(transcription::RecognitionService& service) : service_(service) {}
  Result<Recognition> RecognizeWords(std::span<const float> samples, WordsRequest request) override {
    transcription::RecognitionRequest r;
    r.words = true;
    r.prompt = request.prompt;
    return service_.Recognize(samples, r);
  }

 private:
  transcription::RecognitionService& service_;
};

class RepeatSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cache = velto::testing::FixtureCache();
    const fs::path weights = cache.empty() ? fs::path() : cache / "whisper" / "ggml-base.bin";
    if (weights.empty() || !fs::exists(weights)) {
      GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
    }
    const fs::path models = dir_.path() / "models";
    fs::create_directories(models);
    fs::create_symlink(weights, models / "ggml-base.bin");
    fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                  models / transcription::ModelFileName(transcription::kVadModelName));
    transcription::RecognitionServiceOptions o;
    o.places = transcription::ModelPlaces{models, {}};
    o.model_hub = "http://127.0.0.1:1";
    service_ = std::make_unique<transcription::RecognitionService>(o);
    ASSERT_TRUE(service_->SwitchModel("base"));
    ASSERT_TRUE(service_->SetLanguage("English"));
  }

  // The sentences said one after the other, 0.3 s of silence before the first and 1.2 s after
  // each.
  std::vector<float> Say(const std::vector<std::string>& sentences) {
    std::vector<float> out(kRate * 3 / 10, 0.0f);
    for (const auto& s : sentences) {
      std::vector<float> spoken = velto::testing::SpeakSamples(s, dir_.path());
      if (spoken.empty()) return {};
      out.insert(out.end(), spoken.begin(), spoken.end());
      out.resize(out.size() + kRate * 6 / 5, 0.0f);
    }
    return out;
  }

  transcription::Recognition Recognize(std::span<const float> samples, const std::string& prompt) {
    transcription::RecognitionRequest request;
    request.words = true;
    request.prompt = prompt;
    auto r = service_->Recognize(samples, request);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : transcription::Recognition{};
  }

  // The dictation's text; `cuts`: the committed text at every cut of the buffer.
  std::string Dictate(const std::vector<float>& audio, std::vector<std::string>& cuts) {
    ServiceRecogniser recogniser(*service_);
    CommitPolicy policy;
    CutRules rules;
    rules.least = 1.0;  // a cut after each of these short sentences
    const float level = transcription::QuietLevel(audio);
    std::vector<float> buffer, context;
    std::size_t context_words = 0;
    std::string text;
    // Each stretch is heard after the one before it, as the loop hears it.
    auto take = [&](std::span<const float> stretch) {
      StretchRequest request;
      request.context = {context, context_words, {}};
      const StretchResult r = RecogniseStretch(recogniser, policy, stretch, request);
      EXPECT_EQ(r.outcome, StretchResult::Outcome::kCommitted);
      context.assign(stretch.begin(), stretch.end());
      context_words = r.words.size();
      if (r.words.empty()) return;
      text += (text.empty() ? "" : " ") + JoinWords(r.words);
      cuts.push_back(policy.CommittedText());
    };
    for (std::size_t at = 0; at < audio.size(); at += kPoll) {
      buffer.insert(buffer.end(), audio.begin() + at, audio.begin() + std::min(audio.size(), at + kPoll));
      if (auto cut = FindCut(buffer, level, rules)) {
        take(std::span<const float>(buffer).first(cut->close));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut->next));
      }
    }
    if (!Silent(buffer, level)) take(buffer);
    return text;
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<transcription::RecognitionService> service_;
};

int Count(const std::string& text, const std::string& word) {
  const auto words = velto::testing::NormalizedWords(text);
  return static_cast<int>(std::count(words.begin(), words.end(), word));
}

TEST_F(RepeatSpeechTest, AWordSaidAgainAfterTheCutIsKept) {
  struct Case {
    std::vector<std::string> sentences;
    const char* first;  // the text up to the cut, which ends in the word said again
    const char* word;
    int said;
  };
  const Case cases[] = {
      {{"Will you sign this paper for me? No.", "No. I will not sign it today, and I will not sign it tomorrow."},
       "will you sign this paper for me no", "no", 2},
      {{"I told you to stop.", "Stop. Stop talking and listen to me for a moment."}, "i told you to stop", "stop", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::vector<float> audio = Say(c.sentences);
    ASSERT_FALSE(audio.empty()) << "espeak-ng or sox failed";
    const std::string once = Recognize(audio, "").text;
    ASSERT_EQ(Count(once, c.word), c.said) << "one pass: " << once;
    std::vector<std::string> cuts;
    const std::string text = Dictate(audio, cuts);
    const auto first = std::find_if(cuts.begin(), cuts.end(), [&](const std::string& t) {
      const auto words = velto::testing::NormalizedWords(t);
      return !words.empty() && words.back() == c.word;
    });
    ASSERT_NE(first, cuts.end()) << "no cut after the first \"" << c.word << "\": " << text;
    EXPECT_EQ(velto::testing::NormalizedWords(*first), velto::testing::NormalizedWords(c.first));
    EXPECT_EQ(Count(text, c.word), c.said) << "dictation: " << text << "\none pass:  " << once;
  }
}

}  // namespace
}  // namespace velto::dictation
