// A half-minute dictation through velto-web-harness with the real whisper base weights and the
// voice-activity model: the harness feeds an espeak-ng paragraph to capture in real time while
// the dictation runs, started and stopped through the page bridge; the history entry must hold
// the paragraph, every phrase once and no non-speech token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/operations_generated.h"
#include "shell/x11_session.h"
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
// One pass of whisper base over espeak-ng's voice gets nearly every word of such a paragraph;
// the dictation stays within a few words of it (bench_dictation measures this on a corpus).
constexpr double kMaxWordErrorRate = 0.1;

class Bridge {
 public:
  explicit Bridge(const std::string& url) {
    std::smatch m;
    const std::regex re(R"(^(http://127\.0\.0\.1:\d+)/\?token=(\w+)$)");
    if (std::regex_match(url, m, re)) {
      base_ = m[1];
      token_ = m[2];
    }
  }
  bool ok() const { return !token_.empty(); }
  // The result of one call, or null with the reason printed.
  Json Call(std::uint32_t id, Json args = Json::array()) {
    httplib::Client client(base_);
    client.set_read_timeout(120, 0);
    Json body = Json::object();
    body["id"] = id;
    body["args"] = std::move(args);
    auto res = client.Post("/__bridge/call", {{"X-Velto-Token", token_}}, DumpJson(body, -1), "application/json");
    if (!res || res->status != 200) return nullptr;
    auto doc = ParseJson(res->body);
    if (!doc || !doc->contains("result")) return nullptr;
    return (*doc)["result"];
  }

 private:
  std::string base_;
  std::string token_;
};

TEST(DictationThroughHarness, AHalfMinuteParagraphComesOutOnceAndWhole) {
  const fs::path weights = FixtureCache() / "whisper" / "ggml-base.bin";
  if (FixtureCache().empty() || !fs::exists(weights)) {
    GTEST_SKIP() << "the whisper base weights are missing (run scripts/fixtures)";
  }
  TempDir dir;
  const fs::path wav = dir.path() / "paragraph.wav";
  std::string err;
  ASSERT_TRUE(MakeSpeechWav(kParagraph, wav, 16000, &err)) << err;
  const double seconds = static_cast<double>(fs::file_size(wav) - 44) / 32000.0;
  ASSERT_GT(seconds, 25.0);
  ASSERT_LT(seconds, 40.0);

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

  Child harness = Spawn({VELTO_HARNESS_EXE, "--home", home.string(), "--port", "0", "--audio", wav.string()}, {},
                        dir.path() / "harness.out");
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

  ASSERT_EQ(bridge.Call(app::op::kStartTranscription, Json::array({"English"})), Json("Transcription started"));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the harness speaks in real time
  ASSERT_EQ(bridge.Call(app::op::kStopTranscription), Json("Transcription stopped"));

  Json entries;
  ASSERT_TRUE(WaitFor([&] {
    entries = bridge.Call(app::op::kGetTranscriptionHistory);
    return entries.is_array() && !entries.empty();
  }, 300s)) << ReadAll(harness.output);
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  const std::string text = entries[0]["original"].get<std::string>();
  const double wer = WordErrorRate(kParagraph, text);
  std::printf("dictated (%.1f s): %s\nword error rate: %.3f\n", seconds, text.c_str(), wer);
  EXPECT_LE(wer, kMaxWordErrorRate) << text;
  EXPECT_EQ(RepeatedPhrases(kParagraph, text), 0) << text;
  EXPECT_EQ(NonSpeechTokens(text), 0) << text;
  // The rolling recognitions committed most of it: only the end was left for the final pass.
  const std::string log = ReadAll(harness.output);
  EXPECT_NE(log.find("msg=\"backend accumulated text\""), std::string::npos) << log;

  kill(harness.pid, SIGTERM);
  EXPECT_EQ(WaitExit(harness, 60s), 0) << ReadAll(harness.output);
}

}  // namespace
}  // namespace velto::testing
