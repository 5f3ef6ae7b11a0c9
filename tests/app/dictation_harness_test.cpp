// A half-minute dictation through velto-web-harness with the real whisper base weights and the
// voice-activity model, as a user makes it: the hold key goes down, the harness feeds an
// espeak-ng paragraph to capture in real time, the key comes up. The history entry must hold
// the paragraph about as well as one plain whisper pass over the same audio does, every phrase
// once and no non-speech token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include <ggml-backend.h>
#include <whisper.h>

#include "app/operations_generated.h"
#include "audio/wav.h"
#include "shell/x11_session.h"
#include "support/harness_bridge.h"
#include "support/pulse_env.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "util/json.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kParagraph =
    "Our small team has spent the last month moving the old customer database to the new servers. "
    "The first week went slowly, because many records were stored twice and some of the names were "
    "written in different ways. After we cleaned the data, the copy itself took only one night. "
    "Since then the system has been faster, and the people in the office say that searching for an "
    "order now takes a few seconds instead of a minute. We still have to move the old reports, but "
    "that work can wait until the spring. Thank you all for your patience during the move.";
// The dictation may miss a few more words than one pass over the whole audio (bench_dictation
// measures the difference on a corpus: about 0.01-0.03), never a sentence (about 0.08 here).
constexpr double kMaxExtraWordErrorRate = 0.06;
constexpr double kMaxWordErrorRate = 0.15;

// One plain pass of whisper over the samples: the library's defaults, greedy, English.
std::string OnePass(const fs::path& weights, const std::vector<float>& samples) {
  ggml_backend_load_all();
  whisper_context* ctx = whisper_init_from_file_with_params(weights.c_str(), whisper_context_default_params());
  if (ctx == nullptr) return "(the weights did not load)";
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.language = "en";
  p.n_threads = 4;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  std::string text;
  if (whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size())) == 0) {
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
  }
  whisper_free(ctx);
  return text;
}

// Continuous speech with few pauses: with slow recognitions the rolling buffer may fill up
// before they agree on words before a pause, and be restarted.
constexpr const char* kRunOn =
    "The old bridge in the middle of the city was built many generations ago, when the river was still used to "
    "carry wood and grain to the markets. For a long time it was the only way to cross the water, and the people "
    "who lived on the other side had to pay a small fee every time they walked over it. Later, when the railway "
    "arrived, the city grew quickly and new bridges were built further down the river. The old bridge became "
    "quiet, and for many years nobody took care of it. The stones began to crack, and some people wanted to tear "
    "it down. In the end a group of people from the street collected money to repair it, and today it is one of "
    "the most popular places in the city.";

// On every processor, and on two (run under taskset), where each rolling recognition takes
// longer than the loop's tick: whatever the loop commits, and wherever it cuts, the dictation
// must hold every phrase one pass over the same audio finds.
struct Processors {
  const char* name;
  const char* taskset;  // the processors allowed to the harness; empty: all
  const char* paragraph;
};
class DictationThroughHarness : public ::testing::TestWithParam<Processors> {};

TEST_P(DictationThroughHarness, AHalfMinuteParagraphComesOutOnceAndWhole) {
  const fs::path weights = FixtureCache() / "whisper" / "ggml-base.bin";
  if (FixtureCache().empty() || !fs::exists(weights)) {
    GTEST_SKIP() << "the whisper base weights are missing (run scripts/fixtures)";
  }
  TempDir dir;
  const fs::path wav = dir.path() / "paragraph.wav";
  std::string err;
  const std::string said = GetParam().paragraph;
  ASSERT_TRUE(MakeSpeechWav(said, wav, 16000, &err)) << err;
  const double seconds = static_cast<double>(fs::file_size(wav) - 44) / 32000.0;
  ASSERT_GT(seconds, 25.0);
  ASSERT_LT(seconds, 60.0);

  const fs::path home = dir.path() / "home";
  const fs::path models = home / ".local" / "share" / "velto" / "models";
  fs::create_directories(home / ".velto");
  fs::create_directories(models);
  WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
  // "original" keeps the words as recognised: the polish needs no language model.
  WriteAll(home / ".velto" / "settings.json",
           R"({"languages": ["English"], "activePresetOverride": "original", "activeWhisperModel": "base"})");
  fs::create_symlink(weights, models / "ggml-base.bin");
  fs::copy_file(SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"), models / "ggml-silero-v6.2.0.bin");

  std::vector<std::string> command = {VELTO_HARNESS_EXE, "--home", home.string(), "--port", "0", "--audio", wav.string()};
  if (*GetParam().taskset != '\0') command.insert(command.begin(), {"taskset", "-c", GetParam().taskset});
  Child harness = Spawn(command, {}, dir.path() / "harness.out");
  std::string url;
  ASSERT_TRUE(WaitFor([&] {
    std::smatch m;
    const std::string out = ReadAll(harness.output);
    static const std::regex re(R"(VELTO_HARNESS_URL=(\S+))");
    if (!std::regex_search(out, m, re)) return false;
    url = m[1];
    return true;
  }, 120s)) << ReadAll(harness.output);
  Bridge bridge(url);
  ASSERT_TRUE(bridge.ok()) << url;
  ASSERT_TRUE(WaitFor([&] { return bridge.Call(app::op::kIsReady) == Json(true); }, 120s)) << ReadAll(harness.output);

  // Hold the key for as long as the paragraph lasts (the harness speaks from the start of the
  // capture, in real time), then let go. The hotkeys answer once the start-up registered them.
  ASSERT_TRUE(WaitFor([&] { return bridge.Control(Json{{"hotkey", "press"}}) == 200; }, 120s))
      << ReadAll(harness.output);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.3));
  ASSERT_EQ(bridge.Control(Json{{"hotkey", "release"}}), 200);

  Json entries;
  ASSERT_TRUE(WaitFor([&] {
    entries = bridge.Call(app::op::kGetTranscriptionHistory);
    return entries.is_array() && !entries.empty();
  }, 300s)) << ReadAll(harness.output);
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  const std::string text = entries[0]["original"].get<std::string>();
  auto samples = audio::ReadWAV(wav);
  ASSERT_TRUE(samples.has_value());
  const std::string reference = OnePass(weights, *samples);
  const double wer = WordErrorRate(said, text);
  const double wer_pass = WordErrorRate(said, reference);
  std::printf("dictated (%.1f s): %s\none pass: %s\nword error rate: %.3f (one pass %.3f)\n", seconds, text.c_str(),
              reference.c_str(), wer, wer_pass);
  const std::string log = ReadAll(home / ".velto" / "logs" / "velto.log");
  std::printf("rolling buffer restarts: %s\n", log.find("rolling buffer restarted") != std::string::npos ? "yes" : "none");
  EXPECT_LE(wer, wer_pass + kMaxExtraWordErrorRate) << text << "\none pass: " << reference;
  EXPECT_LE(wer, kMaxWordErrorRate) << text;
  // A misheard word is a recogniser's slip; a phrase the one pass has and the dictation lacks
  // was lost on the way.
  EXPECT_LE(LongestMissingRun(reference, text), 2) << text << "\none pass: " << reference;
  EXPECT_EQ(RepeatedPhrases(said, text), 0) << text;
  EXPECT_EQ(NonSpeechTokens(text), 0) << text;
  kill(harness.pid, SIGTERM);
  EXPECT_EQ(WaitExit(harness, 60s), 0) << ReadAll(harness.output);
}

INSTANTIATE_TEST_SUITE_P(Processors, DictationThroughHarness,
                         ::testing::Values(Processors{"all", "", kParagraph}, Processors{"two", "0-1", kRunOn}),
                         [](const ::testing::TestParamInfo<Processors>& info) { return info.param.name; });

}  // namespace
}  // namespace velto::testing
