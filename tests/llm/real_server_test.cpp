// The real thing: the build root's llama-server with a small ChatML model, started by the
// service through the install layout (the packaged program linked into the server directory,
// as the installation does on this system).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "llm/service.h"
#include "llm_test_util.h"

namespace velto::llm {
namespace {

namespace fs = std::filesystem;
using testing::FakeSettings;
using testing::RecordingSink;
using testing::WaitUntil;


class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path model = velto::testing::FixtureCache() / "llm" / "SmolLM2-135M-Instruct.Q4_1.gguf";
    if (!fs::exists("/usr/bin/llama-server") || !fs::exists(model)) {
      GTEST_SKIP() << "llama-server or the SmolLM2 fixture is missing (run scripts/fixtures)";
    }
    config_.llm_dir = home_.path() / "llm";
    config_.port = testing::FreePort();
    config_.health_timeout = std::chrono::seconds(120);
    config_.request_timeout = std::chrono::seconds(120);
    fs::create_directories(config_.llm_dir / kServerDirName);
    fs::create_symlink(model, config_.llm_dir / kModelFileName);
    fs::create_symlink(config_.system_server_path, config_.llm_dir / kServerDirName / kServerExeName);
  }

  velto::testing::ScopedHome home_;
  LlmConfig config_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RealServerTest, StartHealthFormatAndIdleStop) {
  config_.idle_timeout = std::chrono::seconds(3);
  LLMService service(config_);
  service.SetEventSink(sink_);
  auto settings = std::make_shared<FakeSettings>();
  // A custom instruction under the override key, short and plain, so the tiny model stops on
  // its own end-of-turn marker.
  settings->override_personality = "custom";
  settings->custom[{"override", "custom"}] = "Repeat the text exactly.";
  service.SetSettingsProvider(settings);

  ASSERT_TRUE(service.IsInstalled());
  auto started = service.EnsureServerRunning();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(service.IsServerReady());
  ASSERT_TRUE(sink_->WaitFor("llm:status", "running"));

  // Sampling is random (temperature 0.7): a tiny model may now and then run to the token
  // limit, which is reported as "response truncated". One clean answer out of a few is the
  // integration path; every failure must be that decided one.
  Result<FormatResult> result = Fail("not run");
  for (int attempt = 0; attempt < 5; ++attempt) {
    result = service.Format("Hello world.", {});
    if (result) break;
    EXPECT_EQ(result.error().message(), "response truncated");
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->Text.empty());
  EXPECT_EQ(result->Text, testing::Trimmed(result->Text));
  EXPECT_FALSE(result->Timings.WasServerCold);
  EXPECT_GT(result->Timings.HttpRoundtripMs + result->Timings.PredictMs, 0);
  EXPECT_GT(result->Timings.PredictMs, 0);
  EXPECT_GT(result->Timings.PromptTokPerSec, 0);
  EXPECT_GT(result->Timings.PredictTokPerSec, 0);
  EXPECT_GT(result->Timings.TokensEvaluated, 0);
  std::printf("answer: %s\nroundtrip %.0f ms, predict %.1f ms, %.0f tok/s, evaluated %lld, cached %lld\n",
              result->Text.c_str(), result->Timings.HttpRoundtripMs, result->Timings.PredictMs,
              result->Timings.PredictTokPerSec, static_cast<long long>(result->Timings.TokensEvaluated),
              static_cast<long long>(result->Timings.TokensCached));

  // A built-in prompt (general / formal through the override): the tiny model may answer or
  // run to the limit; both are handled, nothing else may come back.
  settings->override_personality = "formal";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto polished = service.Format("um so i think we should uh meet tomorrow at ten", {});
    if (polished) {
      EXPECT_FALSE(polished->Text.empty());
      std::printf("formal answer: %s\n", polished->Text.c_str());
    } else {
      EXPECT_EQ(polished.error().message(), "response truncated");
    }
  }

  // Unused for the idle time-out: the server is stopped and its process is gone.
  int pid = service.ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped", 1, std::chrono::seconds(120)));
  EXPECT_FALSE(service.IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(pid); }));
}

}  // namespace
}  // namespace velto::llm
