// Dictations of human speech on the real dictation road: App with the real recogniser, the
// whisper base weights and the voice-activity model (from the fixture caches; skipped without
// them), the microphone delivering the recording in real time, the key released as the last word
// ends. Four recordings: 81 s of read and spontaneous speech of three speakers with their own
// pauses and pauses of 0.4-0.8 s; a speaker who opens loud and goes on more softly (29 s: the
// quiet level must follow the voice down, and no audio between two stretches is left out); and
// fast read speech whose last short phrase follows a 0.2 s pause ("... on the left. This is a
// long stop."); and a read sentence of 5 s, the whole dictation heard at the release. The text must lose no phrase (three or more consecutive words) that one plain
// whisper pass over the same audio wrote, end with the speaker's last word, and be about as
// good as that pass: its word error rate at most 0.03 above the pass's. Whisper hears a word or two differently from run to run in
// stretches cut at the same places (the threads it computes on change its sums): the same code
// gave 0.020 to 0.039 against the pass's 0.025 over four runs of the first, so a closer bound would
// fail at random; the benchmark (bench_dictation --human) judges the whole corpus. It runs alone:
// the recogniser takes every core it is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/dictation_fixture.h"
#include "app/wiring.h"
#include "one_pass.h"
#include "support/human_speech.h"
#include "support/wer.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using shell::FakeShell;
using testing::AppAccess;
using testing::DictationFixture;
using testing::RealTimeSpeech;

// A recording of the corpus, and how far above one pass's word error rate its text may come.
struct Dictated {
  const char* name;
  double margin;
};

class DictationHumanSpeechTest : public DictationFixture, public ::testing::WithParamInterface<Dictated> {};

TEST_P(DictationHumanSpeechTest, ADictationReleasedAsTheSpeechEndsKeepsEveryPhraseOfOnePass) {
  const fs::path weights = velto::testing::FixtureCache() / "whisper" / "ggml-base.bin";
  if (velto::testing::FixtureCache().empty() || !fs::exists(weights)) {
    GTEST_SKIP() << "whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures";
  }
  std::vector<velto::testing::HumanRecording> all = velto::testing::HumanDictations();
  all.insert(all.end(), velto::testing::HumanSentences().begin(), velto::testing::HumanSentences().end());
  const auto found =
      std::find_if(all.begin(), all.end(), [](const auto& r) { return std::string(r.name) == GetParam().name; });
  ASSERT_NE(found, all.end());
  const velto::testing::HumanRecording& recording = *found;
  auto composed = velto::testing::ComposeSpeech(recording);
  ASSERT_TRUE(composed.has_value()) << composed.error().message() << " (run ./scripts/in-root scripts/fixtures)";
  const std::vector<float> samples = composed->samples;
  const std::size_t speech_end = composed->speech_end;

  fs::path models = home_.path() / ".local/share/velto/models";
  fs::create_directories(models);
  fs::create_symlink(weights, models / "ggml-base.bin");
  fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                models / "ggml-silero-v6.2.0.bin");
  velto::testing::WriteAll(home_.path() / ".velto" / "settings.json",
                           R"({"languages": ["English"], "activeWhisperModel": "base"})");
  timings_ = dictation::DictationTimings{};
  RealTimeSpeech* microphone = nullptr;
  adjust_ = [&](AppDeps& d) {
    recognition_ = nullptr;
    audio_ = nullptr;
    d.recognition = NewRecognitionPort();
    auto m = std::make_unique<RealTimeSpeech>(composed->samples);
    microphone = m.get();
    d.audio = std::move(m);
  };
  MakeStarted();
  ASSERT_TRUE(app_->dictation().IsReady()) << log_.Text();
  AppAccess::SetPolishEnabled(*app_, false);

  microphone->Begin();
  app_->dictation().OnHotkeyPressed();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  while (microphone->Said() < speech_end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app_->dictation().OnHotkeyReleased();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !HistoryEntries().empty(); }, std::chrono::seconds(300)));
  const std::string text = HistoryEntries()[0].Original;
  app_->dictation().WaitForPipelines(std::chrono::seconds(60));
  // How the dictation went: where it cut the audio and what each recognition wrote.
  std::string course;
  {
    std::istringstream lines(log_.Text());
    for (std::string line; std::getline(lines, line);) {
      for (const char* mark : {"stretch", "recognised as", "final pass", "remaining audio", "accumulated text",
                               "loop stopped"}) {
        if (line.find(mark) != std::string::npos) {
          course += line + "\n";
          break;
        }
      }
    }
  }
  token_.Cancel();
  app_->ServiceShutdown();
  app_.reset();

  // One plain pass over what the microphone delivered up to the release.
  velto::bench::OnePass pass(weights, 4);
  ASSERT_TRUE(pass.Loaded());
  const std::string one_pass = pass.Run(std::vector<float>(samples.begin(), samples.begin() + speech_end));
  const std::string& said = composed->transcript;
  const double wer_dictation = velto::testing::WordErrorRate(said, text);
  const double wer_pass = velto::testing::WordErrorRate(said, one_pass);
  const auto lost = velto::testing::MissingRuns(one_pass, text);
  const std::string shown = "\ndictation: " + text + "\none pass:  " + one_pass + "\nlost: " +
                            velto::testing::ListOrNone(lost) + "\nrepeated: " +
                            velto::testing::ListOrNone(velto::testing::RepeatedPhraseList(said, text));
  std::printf("WER %.3f, one pass %.3f%s\n", wer_dictation, wer_pass, shown.c_str());
  EXPECT_LE(wer_dictation, wer_pass + GetParam().margin) << "WER " << wer_dictation << ", one pass " << wer_pass << shown;
  EXPECT_TRUE(lost.empty()) << shown;
  // The key went up as the last word ended: the text ends as the speaker did (the last word said
  // among the text's last four), a short last phrase after a short pause included, which the pass
  // itself may leave out.
  const auto said_words = velto::testing::NormalizedWords(said);
  const auto text_words = velto::testing::NormalizedWords(text);
  ASSERT_FALSE(said_words.empty());
  const std::vector<std::string> text_end(text_words.end() - std::min<std::ptrdiff_t>(4, std::ssize(text_words)),
                                          text_words.end());
  EXPECT_NE(std::find(text_end.begin(), text_end.end(), said_words.back()), text_end.end())
      << "the speaker ended with \"" << said_words.back() << "\"" << shown;
  std::printf("the dictation's course:\n%s", course.c_str());
}

// The opening and the soft take's first sentence are heard badly by one pass too (its word error
// rate is about 0.3, against 0.05 over the three takes joined whole), and how whisper hears this speaker's
// soft phrase beginnings ("And I'm saying", "Alright, thanks") varies by four or five of its 64
// words from run to run: there, what is judged is that no phrase of the pass is lost. The read
// sentence begins half a second into its recording: heard from just before its first word, whisper
// wrote only its second half.
INSTANTIATE_TEST_SUITE_P(Recordings, DictationHumanSpeechTest,
                         ::testing::Values(Dictated{"long", 0.03}, Dictated{"loud-then-soft-short", 0.1},
                                           Dictated{"fast-last-phrase", 0.03}, Dictated{"librispeech", 0.03}),
                         [](const ::testing::TestParamInfo<Dictated>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace velto::app
