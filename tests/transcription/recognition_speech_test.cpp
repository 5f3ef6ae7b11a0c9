// Real speech through the service: an espeak-ng sentence transcribed by the whisper base
// weights that scripts/fixtures converts into the fixture cache (skipped without them).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "audio/wav.h"
#include "support/human_speech.h"
#include "support/speech.h"
#include "transcription/graph_abort.h"
#include "transcription/pauses.h"
#include "transcription/recognition_service.h"
#include "transcription/recognition_test_util.h"
#include "transcription/whisper_engine.h"

namespace velto::transcription {
namespace {

namespace fs = std::filesystem;
using testutil::ModelDir;
using testutil::RecordingSink;

constexpr const char* kSentence = "Please call me back when you have finished reading the letter from your brother.";
constexpr const char* kSecondSentence = "The weather will be warm and sunny tomorrow afternoon.";
// The synthetic voice costs a word or two; more than a quarter of the words wrong is a fault.
constexpr double kMaxWordErrorRate = 0.25;

class RecognitionSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cache = testing::FixtureCache();
    weights_ = cache.empty() ? fs::path() : cache / "whisper" / "ggml-base.bin";
    if (weights_.empty() || !fs::exists(weights_)) {
      GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
    }
    fs::create_symlink(weights_, dir_.user_dir() / "ggml-base.bin");
    samples_ = testutil::Speak(dir_.root(), kSentence);
    ASSERT_GT(samples_.size(), 48000u) << "espeak-ng or sox failed";
  }

  // The service over the test's models, without a hub or the warm-up recognition.
  RecognitionServiceOptions QuietOptions() {
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = testutil::kDeadHub;
    o.warm_up = false;
    return o;
  }

  fs::path weights_;
  ModelDir dir_;
  std::vector<float> samples_;
  std::vector<float> second_;  // kSecondSentence, where a test speaks it
};

// A recognition abandoned while the recogniser computes lets go between two steps of that
// computation, inside the encoder (most of a recognition's time), not once the encoder is done;
// the service recognises again right after.
TEST_F(RecognitionSpeechTest, AnAbandonedRecognitionLetsGoInsideTheEncoder) {
  ASSERT_TRUE(GraphAbortAvailable()) << "whisper.cpp's graphs do not pass through this program";
  RecognitionService svc(QuietOptions());
  ASSERT_TRUE(svc.SwitchModel("base"));
  ASSERT_TRUE(svc.SetLanguage("English"));
  // Asked between the recogniser's stages only, the check would be asked a few times before the
  // encoder's graph had run to its end; between the nodes of its graphs, hundreds of times.
  std::atomic<int> asked{0};
  RecognitionRequest abandoned;
  abandoned.words = true;
  abandoned.abandon = [&] { return ++asked > 50; };
  const GraphAbortCounts before = GraphAbortCountsSoFar();
  auto result = svc.Recognize(samples_, abandoned);
  const GraphAbortCounts after = GraphAbortCountsSoFar();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::kCancelled)) << result.error().message();
  EXPECT_EQ(after.aborted, before.aborted + 1) << "stopped inside a graph";
  EXPECT_LE(after.graphs - before.graphs, 2u) << "the audio's conversion and the encoder: no decoding began";
  EXPECT_LT(asked.load(), 60) << "asked again and again after it said yes";

  RecognitionRequest again;
  again.words = true;
  auto heard = svc.Recognize(samples_, again);
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_LE(testutil::WordErrorRate(kSentence, heard->text), kMaxWordErrorRate) << heard->text;
}

// Recognitions asked from different threads all compute on one thread of the process, the
// voice-activity model's too: ggml keeps a team of OpenMP threads for each thread that computes,
// and a second team beside the first made every step of a recognition wait for a wake-up (a
// dictation's last recognition took several times as long as the same recognition alone).
TEST_F(RecognitionSpeechTest, RecognitionsFromEveryThreadComputeOnOne) {
  dir_.InstallVad();
  RecognitionService svc(QuietOptions());
  ASSERT_TRUE(svc.SwitchModel("base"));
  ASSERT_TRUE(svc.SetLanguage("English"));
  std::mutex mu;
  std::set<std::thread::id> computing;  // the threads the check is asked on, between two steps
  auto recognise = [&] {
    RecognitionRequest r;
    r.words = true;
    r.abandon = [&] {
      std::lock_guard lock(mu);
      computing.insert(std::this_thread::get_id());
      return false;
    };
    auto heard = svc.Recognize(samples_, r);
    ASSERT_TRUE(heard) << heard.error().message();
    EXPECT_LE(testutil::WordErrorRate(kSentence, heard->text), kMaxWordErrorRate) << heard->text;
    ASSERT_TRUE(svc.SpeechIn(samples_));
  };
  recognise();
  std::thread other(recognise);
  const std::thread::id other_id = other.get_id();
  other.join();
  std::thread third(recognise);
  third.join();
  ASSERT_EQ(computing.size(), 1u) << "recognitions computed on " << computing.size() << " threads";
  EXPECT_NE(*computing.begin(), std::this_thread::get_id());
  EXPECT_NE(*computing.begin(), other_id);
  // Anything else that computes with the library joins the same thread.
  std::thread::id joined;
  RunLibraryComputation([&] { joined = std::this_thread::get_id(); });
  EXPECT_EQ(joined, *computing.begin());
}

TEST_F(RecognitionSpeechTest, TranscribesASpokenSentence) {
  for (bool vad : {true, false}) {
    SCOPED_TRACE(vad ? "voice-activity detection on" : "voice-activity detection off");
    if (vad) dir_.InstallVad();
    else fs::remove(dir_.user_dir() / "ggml-silero-v6.2.0.bin");
    RecordingSink sink;
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = testutil::kDeadHub;
    RecognitionService svc(o);
    svc.SetEventSink(&sink);
    ASSERT_TRUE(svc.SwitchModel("base"));
    ASSERT_EQ(svc.SettingsForTesting().value().vad, vad);

    ASSERT_TRUE(svc.SetLanguage("English"));
    auto result = svc.Process(samples_);
    ASSERT_TRUE(result) << result.error().message();
    const double wer = testutil::WordErrorRate(kSentence, result->text);
    EXPECT_LE(wer, kMaxWordErrorRate) << "heard: " << result->text;
    EXPECT_EQ(result->language, "en");

    svc.FlushEvents();
    const auto segments = sink.Named("transcription-segment");
    ASSERT_FALSE(segments.empty());
    std::string joined;
    for (const auto& s : segments) joined += s["text"].get<std::string>() + " ";
    EXPECT_LE(testutil::WordErrorRate(result->text, joined), 0.0) << joined;
    EXPECT_GE(segments.front()["start"].get<double>(), 0.0);
    const auto complete = sink.Named("transcription-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["text"], result->text);
    EXPECT_EQ(complete[0]["segments"], segments.size());

    // The voice-activity model hears a word said softly, which loudness alone takes for
    // silence: the sentence, half a second of silence, the sentence 26 dB softer, silence.
    std::vector<float> soft = samples_;
    const double loud_end = static_cast<double>(soft.size()) / 16000.0;
    soft.resize(soft.size() + 8000, 0.0f);
    for (float s : samples_) soft.push_back(s * 0.05f);
    soft.resize(soft.size() + 8000, 0.0f);
    auto found = svc.SpeechIn(soft);
    ASSERT_TRUE(found) << found.error().message();
    const auto& spans = *found;
    ASSERT_EQ(spans.has_value(), vad);
    if (vad) {
      ASSERT_EQ(spans->size(), 2u);
      const Span loud = (*spans)[0], quiet = (*spans)[1];
      EXPECT_LT(loud.start, 1.5);  // espeak-ng begins with a moment of silence
      EXPECT_NEAR(loud.end, loud_end, 1.5);
      EXPECT_GT(quiet.start, loud_end + 0.4);
      EXPECT_GT(quiet.end, loud_end + 0.5 + 0.5 * loud_end) << "the soft sentence is speech";
      EXPECT_LT(quiet.end, static_cast<double>(soft.size()) / 16000.0 - 0.2) << "the silence after it is not";
      // Loudness alone takes most of the soft sentence for silence.
      double silent = 0;
      for (const Pause& p : QuietStretches(soft)) {
        silent += std::max(0.0, std::min(p.end, quiet.end) - std::max(p.start, quiet.start));
      }
      EXPECT_GT(silent, 0.5 * (quiet.end - quiet.start));
    }

    // Detected when the language is left to the model.
    ASSERT_TRUE(svc.SetLanguage("Auto-detect"));
    result = svc.Process(samples_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->language, "en") << "heard: " << result->text;
  }
}

// Silence and noise never become text, with the voice-activity model and without it (then the
// loudness of the audio and the recogniser's own no-speech judgement decide), whether the words
// are asked for or not; the sentence still does, alone, after a stretch of noise and twice with
// noise between. The recogniser works in memory it made again after the warm-up let it go.
TEST_F(RecognitionSpeechTest, SilenceAndNoiseNeverBecomeText) {
  for (bool vad : {true, false}) {
    SCOPED_TRACE(vad ? "with the voice-activity model" : "without the voice-activity model");
    if (vad) dir_.InstallVad();
    else fs::remove(dir_.user_dir() / "ggml-silero-v6.2.0.bin");
    second_ = testutil::Speak(dir_.root(), kSecondSentence);
    ASSERT_GT(second_.size(), 32000u);
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = testutil::kDeadHub;
    RecognitionService svc(o);
    ASSERT_TRUE(svc.SwitchModel("base"));
    svc.WaitForWarmUpForTesting();
    ASSERT_EQ(svc.SettingsForTesting().value().vad, vad);
    ASSERT_TRUE(svc.SetLanguage("English"));
    const RecognitionRequest words{"", true, nullptr};
    for (testing::Noise kind : testing::kNoises) {
      SCOPED_TRACE(testing::NoiseName(kind));
      const std::vector<float> noise = testing::NoiseSamples(kind, 4.0);
      auto plain = svc.Process(noise);
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_EQ(plain->text, "");
      auto with_words = svc.Recognize(noise, words);
      ASSERT_TRUE(with_words) << with_words.error().message();
      EXPECT_EQ(with_words->text, "");
      EXPECT_TRUE(with_words->words.empty());
      EXPECT_FALSE(with_words->speech);
      // As a dictation of nothing but the noise asks: its frames are as loud as the "speaker".
      RecognitionRequest loud = words;
      loud.loud = QuietLevel(noise);
      auto judged = svc.Recognize(noise, loud);
      ASSERT_TRUE(judged) << judged.error().message();
      EXPECT_EQ(judged->text, "");
    }
    std::vector<float> after_hum = testing::NoiseSamples(testing::Noise::kHum, 2.0);
    after_hum.insert(after_hum.end(), samples_.begin(), samples_.end());
    for (const auto* audio : {&samples_, &after_hum}) {
      auto heard = svc.Recognize(*audio, words);
      ASSERT_TRUE(heard) << heard.error().message();
      EXPECT_TRUE(heard->speech);
      EXPECT_LE(testutil::WordErrorRate(kSentence, heard->text), kMaxWordErrorRate) << "heard: " << heard->text;
      auto plain = svc.Process(*audio);
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_LE(testutil::WordErrorRate(kSentence, plain->text), kMaxWordErrorRate) << "heard: " << plain->text;
    }
    std::vector<float> two = samples_;
    const std::vector<float> rumble = testing::NoiseSamples(testing::Noise::kRumble, 4.0);
    two.insert(two.end(), rumble.begin(), rumble.end());
    two.insert(two.end(), second_.begin(), second_.end());
    auto plain = svc.Process(two);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_LE(testutil::WordErrorRate(std::string(kSentence) + " " + kSecondSentence, plain->text), kMaxWordErrorRate)
        << "heard: " << plain->text;
  }
}

// A soft voice's first words escape the voice-activity model ("I have a cold" at the start of this
// recording of a speaker with a cold is heard as no speech, and the recogniser never hears it);
// given the speaker's loudness, the loud audio before the speech the model found is heard too.
TEST_F(RecognitionSpeechTest, LoudAudioBeforeTheSpeechTheVoiceModelFoundIsHeard) {
  const fs::path recording = testing::HumanSpeechDir() / "mfa-cold-corpus3.wav";
  if (testing::HumanSpeechDir().empty() || !fs::exists(recording)) {
    GTEST_SKIP() << "the human speech recordings are not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  auto all = audio::ReadWAV(recording);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_GE(all->size(), 12u * 16000u);
  const std::vector<float> clip(all->begin() + 64 * 1600, all->begin() + 120 * 1600);  // 6.4 s to 12 s
  dir_.InstallVad();
  RecognitionService svc(QuietOptions());
  ASSERT_TRUE(svc.SwitchModel("base"));
  ASSERT_TRUE(svc.SetLanguage("English"));
  RecognitionRequest request;
  request.words = true;
  auto model_alone = svc.Recognize(clip, request);
  ASSERT_TRUE(model_alone) << model_alone.error().message();
  request.loud = QuietLevel(clip);
  auto with_loudness = svc.Recognize(clip, request);
  ASSERT_TRUE(with_loudness) << with_loudness.error().message();
  const std::string said = "i have a cold so this probably sounds a lot different than the acoustic corpus";
  EXPECT_GT(testutil::WordErrorRate(said, model_alone->text), 0.2) << "the model alone: " << model_alone->text;
  EXPECT_LE(testutil::WordErrorRate(said, with_loudness->text), 0.1) << "with the loudness: " << with_loudness->text;
}

// The model lets go of the memory its transcriptions work in and makes it again for the next
// one: the same words, language and no-speech judgement as before the release, whether the
// memory was made ahead or by the transcription itself.
TEST_F(RecognitionSpeechTest, AReleasedModelRecognisesAsBefore) {
  auto engine = NewWhisperEngine();
  auto model = engine->Load(weights_);
  ASSERT_TRUE(model) << model.error().message();
  auto settings = (*model)->NewContext();
  ASSERT_TRUE(settings);
  settings->language = "en";
  settings->threads = 2;
  auto recognise = [&] {
    std::string text;
    auto st = (*model)->Transcribe(*settings, samples_, [&](const Segment& s) { text += s.text; });
    EXPECT_TRUE(st) << st.error().message();
    return text;
  };
  (*model)->ReleaseWorkingMemory();  // before any transcription: nothing to let go
  EXPECT_EQ((*model)->NoSpeechProbability(), 0) << "nothing to judge without a transcription";
  const std::string first = recognise();
  const double no_speech = (*model)->NoSpeechProbability();
  EXPECT_NE(first.find("letter from your brother"), std::string::npos) << first;
  (*model)->ReleaseWorkingMemory();
  (*model)->ReleaseWorkingMemory();
  EXPECT_EQ(recognise(), first);
  EXPECT_EQ((*model)->LastLanguage(), "en");
  EXPECT_DOUBLE_EQ((*model)->NoSpeechProbability(), no_speech);
  (*model)->ReleaseWorkingMemory();
  (*model)->PrepareWorkingMemory();
  (*model)->PrepareWorkingMemory();
  EXPECT_EQ(recognise(), first);
  EXPECT_DOUBLE_EQ((*model)->NoSpeechProbability(), no_speech);
}

}  // namespace
}  // namespace velto::transcription
