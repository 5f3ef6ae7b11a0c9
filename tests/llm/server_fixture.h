// A language-model install in a temporary directory whose server program is the fake server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "llm/service.h"
#include "llm_test_util.h"
#include "util/json.h"

namespace velto::llm::testing {

// Each test gets a temporary home with an llm directory holding a model file and a server
// directory. Its server executable is a symlink to the fake server, whose records (fake-args.json,
// last-request.json, health-count) land in that directory. Tests may change config_ before calling
// Make, because the service is built from it there.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.llm_dir = home_.path() / "llm";
    config_.port = FreePort();
    config_.health_timeout = std::chrono::seconds(30);
    config_.health_interval = std::chrono::milliseconds(20);
    config_.request_timeout = std::chrono::seconds(20);
    server_dir_ = config_.llm_dir / kServerDirName;
    model_ = config_.llm_dir / kModelFileName;
    std::filesystem::create_directories(server_dir_);
    // The model file is 2,000,000 bytes, above the 1,000,000 bytes GetStatus requires, so both
    // IsInstalled and GetStatus count it installed.
    std::ofstream(model_).put('x');
    std::filesystem::resize_file(model_, 2000000);
    std::filesystem::create_symlink(FAKE_LLM_SERVER, server_dir_ / kServerExeName);
    settings_->override_personality = "formal";
  }

  void TearDown() override {
    if (service_) {
      // The pid is read before Stop so the check below can confirm that the launched process is
      // gone once the service is destroyed.
      int pid = FakePid();
      (void)service_->Stop();
      service_.reset();
      if (pid > 0) {
        EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "server process left behind";
      }
    }
  }

  // Writes the fake's instructions, then creates the service.
  LLMService& Make(const Json& fake = Json::object()) {
    WriteFake(fake);
    service_ = std::make_unique<LLMService>(config_);
    service_->SetEventSink(sink_);
    service_->SetSettingsProvider(settings_);
    return *service_;
  }

  // The fake reads its instructions from fake.json in the server directory, so this must run
  // before the server starts.
  void WriteFake(const Json& fake) { velto::testing::WriteAll(server_dir_ / "fake.json", fake.dump()); }

  // The fake's record of its last start, or null before any.
  Json FakeArgs() {
    auto path = server_dir_ / "fake-args.json";
    if (!std::filesystem::exists(path)) return nullptr;
    auto parsed = ParseJson(velto::testing::ReadAll(path));
    // A record that fails to parse also gives null.
    return parsed ? *parsed : Json(nullptr);
  }
  int FakePid() {
    Json args = FakeArgs();
    // Gives 0 when there is no record, and callers then skip the process check.
    return args.is_object() ? args["pid"].get<int>() : 0;
  }
  Json LastRequest() {
    auto parsed = ParseJson(velto::testing::ReadAll(server_dir_ / "last-request.json"));
    return parsed ? *parsed : Json(nullptr);
  }

  // Stops the server and waits until its process is gone.
  void StopAndWaitGone() {
    int pid = FakePid();
    ASSERT_TRUE(service_->Stop());
    // Waiting covers the gap between Stop succeeding and IsRunning turning false.
    ASSERT_TRUE(WaitUntil([&] { return !service_->IsRunning(); }));
    if (pid > 0) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    }
  }

  velto::testing::ScopedHome home_;
  LlmConfig config_;
  std::filesystem::path server_dir_;
  std::filesystem::path model_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::unique_ptr<LLMService> service_;
};

}  // namespace velto::llm::testing
