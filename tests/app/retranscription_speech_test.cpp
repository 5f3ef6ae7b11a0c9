// Retranscription with the real recogniser and the whisper base weights (from the fixture cache)
// on recordings written by the project's WAV writer: a synthetic sentence with and without the
// language model, dictations of human speech of 29 to 138 s judged against one plain whisper pass
// over the same recording, and human speech within one window judged against what was said. It
// runs alone: the recogniser takes every core it is given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/retranscription_fixture.h"
#include "app/wiring.h"
#include "one_pass.h"
#include "support/human_speech.h"
#include "support/speech.h"
#include "support/wer.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

class RetranscribeSpeechTest : public testing::RetranscribeTest {
 protected:
  // The whisper base weights from the fixture cache.
  static fs::path Weights() { return velto::testing::FixtureCache() / "whisper" / "ggml-base.bin"; }
  static bool HaveWeights() { return !velto::testing::FixtureCache().empty() && fs::exists(Weights()); }

  // App with the real recogniser on the base weights, chosen in the settings; with the
  // voice-activity model beside them when `voice_model`.
  void StartWithTheBaseWeights(bool voice_model) {
    fs::path models = home_.path() / ".local/share/velto/models";
    fs::create_directories(models);
    fs::create_symlink(Weights(), models / "ggml-base.bin");
    if (voice_model) {
      fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                    models / "ggml-silero-v6.2.0.bin");
    }
    velto::testing::WriteAll(home_.path() / ".velto" / "settings.json",
                             R"({"languages": ["English"], "activeWhisperModel": "base"})");
    adjust_ = [this](AppDeps& d) {
      recognition_ = nullptr;
      d.recognition = NewRecognitionPort();
    };
    MakeStarted();
    ASSERT_TRUE(app_->dictation().IsReady()) << log_.Text();
  }

  // The threads the last recognition ran on, from the recogniser's log ("detected language ...
  // threads=N"); 0 when it logged none. How the recogniser's work is split among threads changes
  // its text a little (on this machine a pass on 2 threads wrote 0.04 more errors than on 3 to 8),
  // and the recogniser takes the processors other programs leave: one pass on the same threads
  // is the reference.
  int LastRecognitionThreads() {
    const std::string log = log_.Text();
    const std::size_t line = log.rfind("msg=\"detected language\"");
    if (line == std::string::npos) return 0;
    const std::size_t end = log.find('\n', line);
    const std::size_t at = log.find(" threads=", line);
    if (at == std::string::npos || at > end) return 0;
    return std::atoi(log.c_str() + at + 9);
  }
};

TEST_F(RetranscribeSpeechTest, RealRecognitionOfARecordingWithTheBaseWeights) {
  if (!HaveWeights()) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  const std::string sentence = "Please call me back when you have finished reading the letter from your brother.";
  std::vector<float> spoken = velto::testing::SpeakSamples(sentence, home_.path());
  ASSERT_GT(spoken.size(), 48000u) << "espeak-ng or sox failed";
  ASSERT_NO_FATAL_FAILURE(StartWithTheBaseWeights(false));

  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "language model installed" : "no language model");
    llm_->installed = installed;
    llm_->Set("Refined.", "");
    auto e = Store(spoken, "English");
    EXPECT_EQ(Retranscribe(e.ID), "Retranscription complete");
    auto after = Stored(e.ID);
    WERResult wer = CalculateWER(sentence, after.Original);
    EXPECT_LE(wer.wer, 0.25) << "heard: " << after.Original;
    EXPECT_EQ(after.WordCount, history::CountWords(after.Original));
    EXPECT_EQ(after.Polished, installed ? "Refined." : "");
  }
}

// A recording longer than the recogniser's 30 s window is retranscribed as one pass over it
// writes it: window after window from where the recogniser stopped writing, so no sentence that
// runs over a window's end is lost. The dictations of human speech (read and spontaneous, their
// own pauses, a speaker who hardly pauses, a soft voice, noise, a fast talker), half of one (46 s)
// and two one after the other (138 s): each retranscription keeps every phrase of the pass and is
// at most 0.01 worse than it (the one of 29 s, within a window, is heard as the next test says).
TEST_F(RetranscribeSpeechTest, LongHumanDictationsAreWrittenAsOnePassWritesThem) {
  if (!HaveWeights()) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  struct Recording {
    std::string name;
    std::vector<float> samples;
    std::string said;
  };
  std::vector<Recording> recordings;
  const auto& dictations = velto::testing::HumanDictations();
  for (const auto& d : dictations) {
    auto composed = velto::testing::ComposeSpeech(d);
    ASSERT_TRUE(composed.has_value()) << composed.error().message() << " (run ./scripts/in-root scripts/fixtures)";
    recordings.push_back({d.name, std::move(composed->samples), std::move(composed->transcript)});
  }
  auto named = [&](std::string_view name) -> const Recording& {
    return *std::ranges::find_if(recordings, [&](const Recording& r) { return r.name == name; });
  };
  // The first half of the dictation without pauses; two dictations one after the other.
  velto::testing::HumanRecording half = *std::ranges::find_if(
      dictations, [](const velto::testing::HumanRecording& d) { return std::string_view(d.name) == "no-pauses"; });
  half.parts.resize(6);
  auto composed = velto::testing::ComposeSpeech(half);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  recordings.push_back({"no-pauses, first half", std::move(composed->samples), std::move(composed->transcript)});
  const Recording& first = named("long");
  const Recording& second = named("two-speakers");
  Recording both{"long, then two-speakers", first.samples, first.said + " " + second.said};
  both.samples.insert(both.samples.end(), second.samples.begin(), second.samples.end());
  recordings.push_back(std::move(both));

  ASSERT_NO_FATAL_FAILURE(StartWithTheBaseWeights(true));
  llm_->installed = false;

  velto::bench::OnePass pass(Weights(), 1);
  ASSERT_TRUE(pass.Loaded());
  for (const Recording& r : recordings) {
    const double seconds = static_cast<double>(r.samples.size()) / 16000.0;
    SCOPED_TRACE(r.name + ", " + std::to_string(seconds) + " s");
    ASSERT_LE(seconds, 140.0);
    auto e = Store(r.samples, "English");
    ASSERT_EQ(Retranscribe(e.ID), "Retranscription complete");
    const std::string text = Stored(e.ID).Original;
    const int threads = LastRecognitionThreads();
    ASSERT_GT(threads, 0) << log_.Text();
    pass.SetThreads(threads);
    const std::string one_pass = pass.Run(r.samples);
    const double wer = velto::testing::WordErrorRate(r.said, text);
    const double wer_pass = velto::testing::WordErrorRate(r.said, one_pass);
    const auto lost = velto::testing::MissingRuns(one_pass, text);
    const std::string shown = "\nretranscribed: " + text + "\none pass:      " + one_pass +
                              "\nlost: " + velto::testing::ListOrNone(lost);
    std::printf("%-26s %5.1f s  WER %.3f, one pass %.3f, %zu phrases of the pass lost (%d threads)\n", r.name.c_str(),
                seconds, wer, wer_pass, lost.size(), threads);
    std::fflush(stdout);
    EXPECT_LE(wer, wer_pass + 0.01) << shown;
    EXPECT_TRUE(lost.empty()) << shown;
    EXPECT_EQ(text.find("  "), std::string::npos) << shown;
  }
}

// A recording within the recogniser's 30 s window is heard as a dictation's plain recognition
// hears it: its speech alone, one segment. Human sentences, and a loud opening followed by a
// softer take (29 s), where one pass over the whole recording jumps over the soft voice's first
// sentence: each retranscription keeps every phrase the speaker said and is no worse than the
// pass.
TEST_F(RetranscribeSpeechTest, RecordingsWithinOneWindowLoseNoPhraseTheSpeakerSaid) {
  if (!HaveWeights()) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  std::vector<velto::testing::HumanRecording> recordings = velto::testing::HumanSentences();
  for (const auto& d : velto::testing::HumanDictations()) {
    if (std::string_view(d.name) == "loud-then-soft-short") recordings.push_back(d);
  }
  ASSERT_EQ(recordings.size(), velto::testing::HumanSentences().size() + 1);
  ASSERT_NO_FATAL_FAILURE(StartWithTheBaseWeights(true));
  llm_->installed = false;

  velto::bench::OnePass pass(Weights(), 1);
  ASSERT_TRUE(pass.Loaded());
  for (const auto& r : recordings) {
    auto composed = velto::testing::ComposeSpeech(r);
    ASSERT_TRUE(composed.has_value()) << composed.error().message() << " (run ./scripts/in-root scripts/fixtures)";
    const double seconds = static_cast<double>(composed->samples.size()) / 16000.0;
    SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(seconds) + " s");
    ASSERT_LE(seconds, 30.0);
    auto e = Store(composed->samples, "English");
    ASSERT_EQ(Retranscribe(e.ID), "Retranscription complete");
    const std::string text = Stored(e.ID).Original;
    const int threads = LastRecognitionThreads();
    ASSERT_GT(threads, 0) << log_.Text();
    pass.SetThreads(threads);
    const std::string one_pass = pass.Run(composed->samples);
    const std::string& said = composed->transcript;
    const double wer = velto::testing::WordErrorRate(said, text);
    const double wer_pass = velto::testing::WordErrorRate(said, one_pass);
    const auto lost = velto::testing::MissingRuns(said, text);
    const std::string shown = "\nsaid:          " + said + "\nretranscribed: " + text +
                              "\none pass:      " + one_pass + "\nlost: " + velto::testing::ListOrNone(lost);
    std::printf("%-26s %5.1f s  WER %.3f, one pass %.3f, %zu phrases said lost (%d threads)\n", r.name, seconds, wer,
                wer_pass, lost.size(), threads);
    std::fflush(stdout);
    EXPECT_LE(wer, wer_pass + 0.01) << shown;
    EXPECT_TRUE(lost.empty()) << shown;
  }
}

}  // namespace
}  // namespace velto::app
