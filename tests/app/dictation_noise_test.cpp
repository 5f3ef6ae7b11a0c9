// Dictations of silence and noise with the real recogniser and the whisper base weights, with and
// without the voice-activity model file: nothing is pasted and nothing is stored. A spoken
// sentence after the noise still is, so the silence is not just a dead microphone path.
#include <filesystem>
#include <thread>

#include "app/dictation_fixture.h"
#include "app/wiring.h"
#include "support/speech.h"
#include "support/wer.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppAccess;
using testing::DictationFixture;
using velto::testing::Noise;

constexpr const char* kSentence = "Please call me back when you have finished reading the letter.";

class DictationNoiseTest : public DictationFixture {
 protected:
  void SetUp() override {
    weights_ = velto::testing::FixtureCache() / "whisper" / "ggml-base.bin";
    if (velto::testing::FixtureCache().empty() || !fs::exists(weights_)) {
      GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
    }
    models_ = home_.path() / ".local/share/velto/models";
    fs::create_directories(models_);
    fs::create_symlink(weights_, models_ / "ggml-base.bin");
    velto::testing::WriteAll(home_.path() / ".velto" / "settings.json",
                             R"({"languages": ["English"], "activeWhisperModel": "base"})");
    // The product's timings, but for the pauses before the hide.
    timings_ = dictation::DictationTimings{.hide_delay_polished = 20ms, .hide_delay_plain = 20ms};
    adjust_ = [this](AppDeps& d) {
      recognition_ = nullptr;
      // Where nothing listens: a missing voice-activity model is not fetched from anywhere.
      d.recognition = NewRecognitionPort("http://127.0.0.1:1");
    };
  }

  // Holds the key while `audio` arrives: in blocks of 100 ms as the microphone delivers them, or
  // all at once (as after a stall), then lets go and waits for the dictation to end.
  void Dictate(const std::vector<float>& audio, bool at_once = false) {
    // The last dictation's delayed hide of the overlay has landed (one landing after the press
    // would take the overlay from this one).
    shell::FakeShell::WaitUntil([&] { return !app_->windows().OverlayVisible(); });
    app_->dictation().OnHotkeyPressed();
    if (at_once) {
      audio_->FeedSamples(audio);
      std::this_thread::sleep_for(2s);
    } else {
      for (std::size_t at = 0; at < audio.size(); at += 1600) {
        audio_->FeedSamples({audio.begin() + static_cast<std::ptrdiff_t>(at),
                             audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + 1600))});
        std::this_thread::sleep_for(100ms);
      }
    }
    app_->dictation().OnHotkeyReleased();
    // The microphone goes on hearing what it heard last during the capture tail.
    audio_->FeedSamples({audio.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(audio.size(), 8000)), audio.end()});
    ASSERT_TRUE(app_->dictation().WaitForPipelines(120s));
  }

  std::vector<std::string> Pastes() {
    std::vector<std::string> out;
    for (const auto& line : journal_->Lines()) {
      if (line.rfind("paste: ", 0) == 0) out.push_back(line.substr(7));
    }
    return out;
  }

  // Silence and each noise, then half a minute of silence at once (the buffer is cut at its
  // restart length and the part before the cut recognised alone): nothing pasted or stored. Then
  // speech after hum is.
  void NothingButSpeechIsPasted(bool vad) {
    std::vector<float> spoken = velto::testing::SpeakSamples(kSentence, home_.path());
    ASSERT_GT(spoken.size(), 32000u) << "espeak-ng or sox failed";
    if (vad) {
      fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                    models_ / "ggml-silero-v6.2.0.bin");
    }
    MakeStarted();
    ASSERT_TRUE(app_->dictation().IsReady()) << log_.Text();
    ASSERT_TRUE(Logged(vad ? "msg=\"set VAD\" enabled=true" : "msg=\"set VAD\" enabled=false")) << log_.Text();
    AppAccess::SetPolishEnabled(*app_, false);  // the words as recognised are pasted

    for (Noise kind : velto::testing::kNoises) {
      SCOPED_TRACE(velto::testing::NoiseName(kind));
      Dictate(velto::testing::NoiseSamples(kind, 4.0));
      EXPECT_TRUE(Pastes().empty()) << Pastes().front();
      EXPECT_TRUE(HistoryEntries().empty()) << HistoryEntries().front().Original;
    }
    Dictate(velto::testing::NoiseSamples(Noise::kSilence, 26.0), /*at_once=*/true);
    EXPECT_TRUE(Pastes().empty()) << Pastes().front();
    EXPECT_TRUE(HistoryEntries().empty()) << HistoryEntries().front().Original;

    std::vector<float> speech = velto::testing::NoiseSamples(Noise::kHum, 2.0);
    speech.insert(speech.end(), spoken.begin(), spoken.end());
    Dictate(speech);
    ASSERT_EQ(Pastes().size(), 1u);
    EXPECT_LE(velto::testing::WordErrorRate(kSentence, Pastes().front()), 0.25) << Pastes().front();
    EXPECT_EQ(HistoryEntries().size(), 1u);
  }

  fs::path weights_;
  fs::path models_;
};

TEST_F(DictationNoiseTest, WithTheVoiceModelNothingButSpeechIsPasted) { NothingButSpeechIsPasted(true); }

TEST_F(DictationNoiseTest, WithoutTheVoiceModelNothingButSpeechIsPasted) { NothingButSpeechIsPasted(false); }

}  // namespace
}  // namespace velto::app
