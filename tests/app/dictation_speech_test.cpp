// A spoken dictation on the real recogniser with the whisper base weights (from the fixture
// cache; skipped without them): what is said from the moment the key goes down is in the text,
// also when the idle unload had released the model and loading it again takes a while. It runs
// alone: the recogniser takes every core it is given.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/dictation_fixture.h"
#include "app/wiring.h"
#include "support/speech.h"
#include "support/wer.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using shell::FakeShell;
using testing::AppAccess;
using testing::DictationFixture;
using testing::RealTimeSpeech;

// The real recogniser, whose released model takes `delay` to load again (as a large one does).
class SlowReload : public ForwardingRecognition {
 public:
  SlowReload(std::unique_ptr<RecognitionPort> inner, std::chrono::milliseconds delay)
      : ForwardingRecognition(std::move(inner)), delay_(delay) {}
  Status SetLanguage(const std::string& language) override {
    if (released) std::this_thread::sleep_for(delay_);
    return ForwardingRecognition::SetLanguage(language);
  }
  std::atomic<bool> released{false};

 private:
  std::chrono::milliseconds delay_;
};

class DictationSpeechTest : public DictationFixture {};

TEST_F(DictationSpeechTest, SpeechFromTheKeyPressIsTranscribedAfterAnIdleUnload) {
  const fs::path weights = velto::testing::FixtureCache() / "whisper" / "ggml-base.bin";
  if (velto::testing::FixtureCache().empty() || !fs::exists(weights)) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  const std::string sentence = "Please call me back when you have finished reading the letter from your brother.";
  std::vector<float> spoken = velto::testing::SpeakSamples(sentence, home_.path());
  ASSERT_GT(spoken.size(), 48000u) << "espeak-ng or sox failed";
  const std::size_t said = spoken.size();
  fs::path models = home_.path() / ".local/share/velto/models";
  fs::create_directories(models);
  fs::create_symlink(weights, models / "ggml-base.bin");
  fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                models / "ggml-silero-v6.2.0.bin");
  velto::testing::WriteAll(home_.path() / ".velto" / "settings.json",
                           R"({"languages": ["English"], "activeWhisperModel": "base"})");
  timings_ = dictation::DictationTimings{};
  RealTimeSpeech* microphone = nullptr;
  SlowReload* recogniser = nullptr;
  adjust_ = [&](AppDeps& d) {
    recognition_ = nullptr;
    audio_ = nullptr;
    auto r = std::make_unique<SlowReload>(NewRecognitionPort(), std::chrono::milliseconds(1500));
    recogniser = r.get();
    d.recognition = std::move(r);
    auto m = std::make_unique<RealTimeSpeech>(std::move(spoken));
    microphone = m.get();
    d.audio = std::move(m);
  };
  MakeStarted();
  ASSERT_TRUE(app_->dictation().IsReady()) << log_.Text();
  AppAccess::SetPolishEnabled(*app_, false);
  AppAccess::Core(*app_).Deps().recognition->SetUnloadTimeout("immediately");
  ASSERT_TRUE(WaitEvent("model-unloaded"));
  recogniser->released = true;

  microphone->Begin();
  app_->dictation().OnHotkeyPressed();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  // Let go half a second after the last word.
  while (microphone->Said() < said + 8000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app_->dictation().OnHotkeyReleased();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !HistoryEntries().empty(); }, std::chrono::seconds(300)));
  const std::string text = HistoryEntries()[0].Original;
  EXPECT_LE(velto::testing::WordErrorRate(sentence, text), 0.25) << "heard: " << text;
  EXPECT_TRUE(text.starts_with("Please call me")) << "heard: " << text;
  EXPECT_EQ(CountEvents("model-loading"), 1);
}

}  // namespace
}  // namespace velto::app
