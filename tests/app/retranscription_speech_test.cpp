// Retranscription with the real recogniser and the whisper base weights (from the fixture cache)
// on a recording written by the project's WAV writer, with and without the language model. It
// runs alone: the recogniser takes every core it is given.
#include <filesystem>

#include "app/retranscription_fixture.h"
#include "app/wiring.h"
#include "support/speech.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::RetranscribeTest;

TEST_F(RetranscribeTest, RealRecognitionOfARecordingWithTheBaseWeights) {
  const fs::path weights = velto::testing::FixtureCache() / "whisper" / "ggml-base.bin";
  if (velto::testing::FixtureCache().empty() || !fs::exists(weights)) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  const std::string sentence = "Please call me back when you have finished reading the letter from your brother.";
  std::vector<float> spoken = velto::testing::SpeakSamples(sentence, home_.path());
  ASSERT_GT(spoken.size(), 48000u) << "espeak-ng or sox failed";
  fs::path models = home_.path() / ".local/share/velto/models";
  fs::create_directories(models);
  fs::create_symlink(weights, models / "ggml-base.bin");
  velto::testing::WriteAll(home_.path() / ".velto" / "settings.json",
                           R"({"languages": ["English"], "activeWhisperModel": "base"})");
  adjust_ = [this](AppDeps& d) {
    recognition_ = nullptr;
    d.recognition = NewRecognitionPort();
  };
  MakeStarted();
  ASSERT_TRUE(app_->dictation().IsReady()) << log_.Text();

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

}  // namespace
}  // namespace velto::app
