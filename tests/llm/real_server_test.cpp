// The real thing: the build root's llama-server with a small ChatML model, started by the
// service through the install layout (the packaged program linked into the server directory,
// as the installation does on this system).
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>

#include "llm/process.h"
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

  // A custom instruction under the override key, short and plain, so the tiny model stops on
  // its own end-of-turn marker.
  static std::shared_ptr<FakeSettings> RepeatSettings() {
    auto settings = std::make_shared<FakeSettings>();
    settings->override_personality = "custom";
    settings->custom[{"override", "custom"}] = "Repeat the text exactly.";
    return settings;
  }

  velto::testing::ScopedHome home_;
  LlmConfig config_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RealServerTest, StartHealthFormatAndIdleStop) {
  config_.idle_timeout = std::chrono::seconds(3);
  LLMService service(config_);
  service.SetEventSink(sink_);
  auto settings = RepeatSettings();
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

// A server that a crashed Velto left on the port is ended before the next start; and the
// command line follows what this system's llama-server knows (the memory lock as a load mode),
// also in a build configured with a release archive, whose program would take --mlock.
TEST_F(RealServerTest, ALeftoverServerIsEndedAndTheInstalledProgramsOptionsAreUsed) {
  config_.server_archive_url = "http://127.0.0.1:9/llama-b7718.tar.gz";
  const fs::path dir = config_.llm_dir / kServerDirName;
  pid_t left = testing::StartLeftover(dir / kServerExeName, dir,
                                      {"-m", (config_.llm_dir / kModelFileName).string(), "--port",
                                       std::to_string(config_.port), "--ctx-size", "512"});
  ASSERT_GT(left, 0);
  testing::EndChildOnExit end_left(left);
  httplib::Client probe("127.0.0.1", config_.port);
  ASSERT_TRUE(WaitUntil([&] {
    auto res = probe.Get("/health");
    return res && res->status == 200;
  }, std::chrono::seconds(120)));
  auto start = ProcessStartTime(left);
  ASSERT_TRUE(start);
  testing::WritePidFile(home_.path() / ".velto" / "llm-server.pid", left, *start);

  int pid = 0;
  {
    LLMService service(config_);
    service.SetEventSink(sink_);
    service.SetSettingsProvider(RepeatSettings());
    auto started = service.EnsureServerRunning();
    ASSERT_TRUE(started) << started.error().message();
    int status = testing::Reap(left);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    pid = service.ServerPid();
    ASSERT_GT(pid, 0);
    std::string cmdline = velto::testing::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" --load-mode mmap+mlock "), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("--mlock"), std::string::npos) << cmdline;
    Result<FormatResult> result = Fail("not run");
    for (int attempt = 0; attempt < 5 && !result; ++attempt) result = service.Format("Hello world.", {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->Text.empty());
  }
  // The service ended its server when it went.
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(pid); }));
  EXPECT_FALSE(fs::exists(home_.path() / ".velto" / "llm-server.pid"));
}

}  // namespace
}  // namespace velto::llm
