// The local language-model server's life, driven with the fake server program.
#include <httplib.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "llm/process.h"
#include "server_fixture.h"

namespace velto::llm {
namespace {

using testing::FakeServerTest;
using testing::ProcessGone;
using testing::WaitUntil;

TEST_F(FakeServerTest, StartsWithTheExactCommandLineInTheServerDirectory) {
  auto& service = Make();
  ASSERT_TRUE(service.EnsureServerRunning());
  Json args = FakeArgs();  // written into the working directory, the server directory
  ASSERT_TRUE(args.is_object());
  // The fake's help lists --mlock, as the release build's does: the release build's 19 arguments.
  const std::vector<std::string> expected = {
      "-m", model_.string(), "--port", std::to_string(config_.port), "--ctx-size", "2048", "--parallel", "1",
      "-ngl", "99", "--flash-attn", "on", "--mlock", "--cache-reuse", "64", "-ctk", "q8_0", "-ctv", "q8_0"};
  EXPECT_EQ(args["args"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(expected.size(), 19u);
  EXPECT_TRUE(service.IsRunning());
  EXPECT_TRUE(service.GetStatus().ServerRunning);
  EXPECT_TRUE(service.IsServerReady());

  ASSERT_TRUE(sink_->WaitFor("llm:status", "running"));
  Json running = sink_->Events().front().second;
  EXPECT_EQ(running, (Json{{"status", "running"}, {"port", config_.port}}));

  // Already running: nothing new is launched and no health probe is sent.
  int pid = FakePid();
  const std::string probes = velto::testing::ReadAll(server_dir_ / "health-count");
  ASSERT_TRUE(service.EnsureServerRunning());
  EXPECT_EQ(FakePid(), pid);
  EXPECT_EQ(velto::testing::ReadAll(server_dir_ / "health-count"), probes);
  EXPECT_EQ(service.ServerPid(), pid);

  StopAndWaitGone();
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  EXPECT_EQ(sink_->Events().back().second, (Json{{"status", "stopped"}}));
  EXPECT_FALSE(service.IsServerReady());
}

// The memory lock is passed in the form the installed program's help lists, whatever the
// build's download configuration; the help is asked once per program file.
TEST_F(FakeServerTest, MemoryLockFollowsWhatTheProgramsHelpLists) {
  struct Case {
    const char* name;
    std::string help;
    bool release_archive;
    std::vector<std::string> lock;
  };
  const Case cases[] = {
      {"a release build", "--mlock                                 force system to keep model in RAM\n", false,
       {"--mlock"}},
      {"a newer build with load modes",
       "-lm,   --load-mode MODE                 model loading mode (default: auto)\n"
       "                                        - mmap+mlock: mmap + force system to keep model in RAM\n"
       "                                        (if not using mlock)\n",
       true, {"--load-mode", "mmap+mlock"}},
      {"neither", "--no-mmap    do not memory-map model\n--no-mlock-please  (not an option)\n", false, {}},
      {"a longer option that merely begins alike", "--mlock-all    lock everything\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.release_archive) config_.server_archive_url = "http://127.0.0.1:9/llama-b7718.tar.gz";
    std::filesystem::remove(server_dir_ / "help-count");
    auto& service = Make({{"help", c.help}});
    for (int start = 0; start < 2; ++start) {
      ASSERT_TRUE(service.EnsureServerRunning());
      std::vector<std::string> expected = {"-m", model_.string(), "--port", std::to_string(config_.port),
                                           "--ctx-size", "2048", "--parallel", "1", "-ngl", "99", "--flash-attn",
                                           "on"};
      expected.insert(expected.end(), c.lock.begin(), c.lock.end());
      expected.insert(expected.end(), {"--cache-reuse", "64", "-ctk", "q8_0", "-ctv", "q8_0"});
      EXPECT_EQ(FakeArgs()["args"].get<std::vector<std::string>>(), expected);
      StopAndWaitGone();
    }
    EXPECT_EQ(velto::testing::ReadAll(server_dir_ / "help-count"), "1");
    config_.server_archive_url.clear();
  }
}

TEST_F(FakeServerTest, NeverReadyIsKilledAfterTheTimeout) {
  config_.health_timeout = std::chrono::milliseconds(400);
  auto& service = Make({{"never_ready", true}});
  auto started = service.EnsureServerRunning();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "server failed to start: timeout waiting for server");
  EXPECT_FALSE(service.IsRunning());
  int pid = FakePid();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  EXPECT_EQ(sink_->Count("llm:status", "running"), 1);
}

TEST_F(FakeServerTest, ExitAtOnceFailsWithTheExitStatus) {
  auto& service = Make({{"exit_code", 3}});
  auto started = service.EnsureServerRunning();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "server failed to start: server exited with exit status 3");
  EXPECT_FALSE(service.IsRunning());
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
}

TEST_F(FakeServerTest, ForeignListenerOnThePortIsNeverTakenForOurs) {
  httplib::Server foreign;
  foreign.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", config_.port));
  std::thread listener([&] { foreign.listen_after_bind(); });
  foreign.wait_until_ready();

  auto& service = Make();
  auto started = service.EnsureServerRunning();
  foreign.stop();
  listener.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "failed to start server: port " + std::to_string(config_.port) + " is already in use");
  EXPECT_TRUE(FakeArgs().is_null()) << "nothing was launched";
  EXPECT_FALSE(service.IsRunning());
}

// A server that a crashed Velto left behind holds the port: the next start recognises it by the
// pid file in ~/.velto (the same process, running the same server program) and ends it first.
// Whatever else the file names is left alone.
TEST_F(FakeServerTest, AServerLeftBehindIsEndedBeforeTheNextStart) {
  const std::filesystem::path pid_file = home_.path() / ".velto" / "llm-server.pid";
  const std::filesystem::path exe = server_dir_ / kServerExeName;
  WriteFake(Json::object());
  struct Case {
    const char* name;
    bool server;     // the file names a server program (else an unrelated process)
    bool same_start; // with the start time of that process
    bool ended;
  };
  const Case cases[] = {
      {"the server left behind", true, true, true},
      {"another process that got the id", false, true, false},
      {"a server of the same id started later", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t left = c.server ? testing::StartLeftover(exe, server_dir_, {"--port", std::to_string(config_.port)})
                          : velto::testing::SpawnCommand({"sleep", "60"});
    ASSERT_GT(left, 0);
    testing::EndChildOnExit end_left(left);
    if (c.server) {
      // Serving: it holds the port.
      httplib::Client probe("127.0.0.1", config_.port);
      ASSERT_TRUE(WaitUntil([&] {
        auto res = probe.Get("/health");
        return res && res->status == 200;
      }));
    }
    auto start = ProcessStartTime(left);
    ASSERT_TRUE(start);
    testing::WritePidFile(pid_file, left, c.same_start ? *start : *start + 1);

    auto& service = Make();
    auto started = service.EnsureServerRunning();
    if (c.ended) {
      ASSERT_TRUE(started) << started.error().message();
      int status = testing::Reap(left);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      // The file now names the new server, and goes with it.
      const int pid = service.ServerPid();
      EXPECT_NE(pid, left);
      EXPECT_EQ(velto::testing::ReadAll(pid_file), std::to_string(pid) + " " + std::to_string(*ProcessStartTime(pid)) + "\n");
      StopAndWaitGone();
      EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(pid_file); }));
    } else {
      EXPECT_EQ(::waitpid(left, nullptr, WNOHANG), 0) << "left alone";
      if (c.server) {
        // Still holding the port: never taken for ours.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(),
                  "failed to start server: port " + std::to_string(config_.port) + " is already in use");
      } else {
        ASSERT_TRUE(started) << started.error().message();
        StopAndWaitGone();
      }
      ::kill(left, SIGKILL);
      testing::Reap(left);
    }
    service_.reset();
    std::filesystem::remove(server_dir_ / "fake-args.json");
  }
}

TEST_F(FakeServerTest, MissingFiles) {
  auto& service = Make();
  std::filesystem::remove(server_dir_ / kServerExeName);
  auto started = service.EnsureServerRunning();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "server binary not installed");
  std::filesystem::remove(model_);
  started = service.EnsureServerRunning();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "model not installed");
}

TEST_F(FakeServerTest, SecondCallerWaitsForTheSameStartUp) {
  auto& service = Make({{"health_503", 15}});
  Status first, second;
  std::thread a([&] { first = service.EnsureServerRunning(); });
  ASSERT_TRUE(WaitUntil([&] { return service.IsRunning(); }));
  std::thread b([&] { second = service.EnsureServerRunning(); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(service.IsServerReady());
  ASSERT_TRUE(sink_->WaitFor("llm:status", "running"));
  EXPECT_EQ(sink_->Count("llm:status", "running"), 1);
}

TEST_F(FakeServerTest, WatcherNoticesAnExitAndTheNextStartLaunchesAgain) {
  auto& service = Make();
  ASSERT_TRUE(service.EnsureServerRunning());
  int pid = FakePid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  EXPECT_TRUE(WaitUntil([&] { return !service.IsRunning(); }));
  EXPECT_TRUE(ProcessGone(pid));
  ASSERT_TRUE(service.EnsureServerRunning());
  EXPECT_NE(FakePid(), pid);
  EXPECT_TRUE(sink_->WaitFor("llm:status", "running", 2));
}

TEST_F(FakeServerTest, IdleStop) {
  config_.idle_timeout = std::chrono::milliseconds(300);
  auto& service = Make();
  ASSERT_TRUE(service.EnsureServerRunning());
  int pid = FakePid();
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  EXPECT_FALSE(service.IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
}

// A use that set no timer of its own (a start on a running server) is still followed by an
// idle stop: the timer that finds it re-arms.
TEST_F(FakeServerTest, IdleStopReArmsAfterAUseWithoutTimer) {
  config_.idle_timeout = std::chrono::milliseconds(600);
  auto& service = Make();
  ASSERT_TRUE(service.EnsureServerRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(service.EnsureServerRunning());  // moves the last use only
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  EXPECT_FALSE(service.IsRunning());
}

// An idle time-out shorter than the start-up never kills a server that is still starting.
TEST_F(FakeServerTest, IdleTimerSparesAStartUpInProgress) {
  config_.idle_timeout = std::chrono::milliseconds(100);
  auto& service = Make({{"health_503", 20}});
  auto started = service.EnsureServerRunning();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
}

// A request that outlasts the idle time-out is not cut off by the idle stop.
TEST_F(FakeServerTest, IdleTimerSparesARequestInProgress) {
  config_.idle_timeout = std::chrono::milliseconds(200);
  auto& service = Make({{"delay_ms", 800}});
  auto result = service.Format("Please fix this sentence for me.", {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "Hello there.");
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
}

TEST_F(FakeServerTest, StopWithNothingRunningAndNoEventsWithoutApp) {
  WriteFake(Json::object());
  LLMService service(config_);
  EXPECT_TRUE(service.Stop());
  ASSERT_TRUE(service.EnsureServerRunning());
  int pid = service.ServerPid();
  EXPECT_TRUE(service.Stop());
  EXPECT_TRUE(WaitUntil([&] { return !service.IsRunning() && ProcessGone(pid); }));
  EXPECT_TRUE(sink_->Events().empty());
}

TEST_F(FakeServerTest, PrewarmStartsInTheBackground) {
  auto& service = Make({{"health_503", 10}});
  service.PrewarmServer();
  ASSERT_TRUE(WaitUntil([&] { return service.IsRunning(); }));
  // A caller arriving while the pre-warm waits gets the same start-up's outcome.
  ASSERT_TRUE(service.EnsureServerRunning());
  EXPECT_TRUE(service.IsServerReady());
  service.PrewarmServer();  // already warm: nothing new
  ASSERT_TRUE(sink_->WaitFor("llm:status", "running"));
  EXPECT_EQ(sink_->Count("llm:status", "running"), 1);
}

TEST_F(FakeServerTest, PrewarmSkipsWhenNotInstalled) {
  std::filesystem::remove(model_);
  auto& service = Make();
  service.PrewarmServer();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_TRUE(FakeArgs().is_null());
}

TEST_F(FakeServerTest, InstallSizesAndStatus) {
  auto& service = Make();
  ASSERT_GT(std::filesystem::file_size(FAKE_LLM_SERVER), 100000u) << "the fake must pass the size check";
  EXPECT_TRUE(service.IsInstalled());
  LLMStatus status = service.GetStatus();
  EXPECT_TRUE(status.ModelInstalled);
  EXPECT_TRUE(status.ServerInstalled);
  EXPECT_FALSE(status.ServerRunning);
  EXPECT_EQ(status.ModelName, "Qwen 3 4B Instruct");
  // The size of the file the download is pinned to (2,497,280,736 bytes), not of the one here.
  EXPECT_EQ(status.ModelSize, "2.3 GB");
  EXPECT_EQ(status.ModelPath, model_.string());
  EXPECT_EQ(ToJson(status).dump(),
            R"({"modelInstalled":true,"serverInstalled":true,"serverRunning":false,"modelName":"Qwen 3 4B Instruct","modelSize":"2.3 GB","modelPath":")" +
                model_.string() + R"("})");

  // Exactly 1,000,000 bytes: installed for IsInstalled, not for GetStatus.
  std::filesystem::resize_file(model_, 1000000);
  EXPECT_TRUE(service.IsInstalled());
  EXPECT_FALSE(service.GetStatus().ModelInstalled);
  std::filesystem::resize_file(model_, 999999);
  EXPECT_FALSE(service.IsInstalled());

  // A small server program counts only as a link to the packaged server program.
  std::filesystem::resize_file(model_, 2000000);
  auto exe = server_dir_ / kServerExeName;
  std::filesystem::remove(exe);
  velto::testing::WriteAll(exe, "#!/bin/sh\n");
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_FALSE(service.GetStatus().ServerInstalled);
}

// Without a pinned size the status gives the size of the file on disk, and none without one.
TEST_F(FakeServerTest, UnpinnedModelSizeIsThatOfTheFileOnDisk) {
  config_.model_bytes = 0;
  std::filesystem::resize_file(model_, 3 * 1024 * 1024);
  auto& service = Make();
  EXPECT_EQ(service.GetStatus().ModelSize, "3 MB");
  std::filesystem::remove(model_);
  EXPECT_EQ(service.GetStatus().ModelSize, "");
}

TEST(LlmSizeText, InTheUnitsOfTheSpeechModelCatalog) {
  const std::pair<std::uintmax_t, const char*> cases[] = {
      {2497280736u, "2.3 GB"},         // the pinned language model
      {574041195u, "547 MB"},          // large-v3-turbo-q5_0 of the catalog
      {1024u * 1024u * 1024u, "1.0 GB"},
      {1073741823u, "1.0 GB"},         // one byte under: never "1024 MB"
      {1023u * 1024u * 1024u, "1023 MB"},
      {0u, "0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST_F(FakeServerTest, LinkToThePackagedServerCountsAsInstalled) {
  auto packaged = home_.path() / "usr-bin-llama-server";
  velto::testing::WriteAll(packaged, "small program");
  config_.system_server_path = packaged;
  auto exe = server_dir_ / kServerExeName;
  std::filesystem::remove(exe);
  std::filesystem::create_symlink(packaged, exe);
  auto& service = Make();
  EXPECT_TRUE(service.IsInstalled());
  EXPECT_TRUE(service.GetStatus().ServerInstalled);
}

TEST(LlmServerPaths, DefaultLayoutUnderTheModelDataDirectory) {
  velto::testing::ScopedHome home;
  LLMService service;
  auto dir = service.LlmDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.path() / ".local/share/velto/llm");
  EXPECT_EQ(*service.ServerExePath(), home.path() / ".local/share/velto/llm/llama-b7718/llama-server");
  EXPECT_EQ(*service.ModelPath(), home.path() / ".local/share/velto/llm/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_EQ(service.GetStatus().ModelPath, service.ModelPath()->string());

  velto::testing::ScopedEnv no_home("HOME", nullptr);
  velto::testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  EXPECT_FALSE(service.LlmDir());
  EXPECT_FALSE(service.IsInstalled());
  LLMStatus status = service.GetStatus();
  EXPECT_EQ(status.ModelName, "Qwen 3 4B Instruct");
  EXPECT_EQ(status.ModelPath, "");
}

}  // namespace
}  // namespace velto::llm
