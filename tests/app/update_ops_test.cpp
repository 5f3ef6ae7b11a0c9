// The update operations through App's dispatch: without an update service, and with the real
// one against a loopback release server, an installed app directory and the swap script.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/operations_generated.h"
#include "app/update_ops.h"
#include "testing/fake_shell.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "updater/fixture.h"

namespace velto::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::FakeShell;
using velto::testing::ReadAll;

// Dispatches by op id and returns the reply's value. Every case below expects an ok reply, so
// refusals such as "updater service not initialized" arrive as ok replies whose value is the
// message text.
Json Call(App& app, std::uint32_t id, Json args = Json::array()) {
  auto reply = app.Dispatch(id, args);
  EXPECT_TRUE(reply.ok) << reply.error;
  return reply.value;
}

// With no updater in App's deps, every update operation still answers. The version comes back, the
// check reports nothing available with empty fields, installing is refused with a message, and
// progress stays at zero with empty strings.
TEST(UpdateOpsTest, WithoutAnUpdateServiceNothingStarts) {
  velto::testing::ScopedHome home;
  App app;
  EXPECT_EQ(Call(app, op::kGetAppVersion), "0.0.17");
  EXPECT_EQ(DumpJson(Call(app, op::kCheckUpdate), -1),
            R"({"available":false,"version":"","downloadUrl":"","pubDate":""})");
  EXPECT_EQ(Call(app, op::kInstallUpdate, Json::array({"http://127.0.0.1:1/velto.tar.gz"})),
            "updater service not initialized");
  EXPECT_EQ(DumpJson(Call(app, op::kGetUpdateProgress), -1), R"({"progress":0.0,"status":"","error":""})");
}

// SetUp installs version 0.0.17 under the scoped home, starts its binary as old_pid_ and serves
// manifest_ at /latest.json. Tests call Publish before MakeApp so that the first check already
// sees a release. TearDown resets App first, which joins any install worker, and only then ends
// the recorded processes.
class UpdateOpsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points here through tmpdir_env_. The tests look for leftover staging directories in
    // this directory, so it must exist before any install runs.
    fs::create_directories(tmpdir_);
    installed_ = home_.path() / "apps" / "Velto";
    velto::testing::MakeAppDir(installed_, "0.0.17", "old", velto::testing::kHoldOpen);
    old_pid_ = velto::testing::Spawn({(installed_ / "bin" / "velto").string()});
    // Waits until the old binary has recorded its run. A later count of two runs then means
    // exactly one new start.
    ASSERT_TRUE(velto::testing::WaitFor([&] { return velto::testing::Runs(runs_).size() == 1; }));
    server_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The server thread reads manifest_ while Publish may write it from the test thread, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
  }

  void TearDown() override {
    app_.reset();
    velto::testing::EndChild(old_pid_);
    for (const auto& run : velto::testing::Runs(runs_)) {
      // Ends every other recorded process, such as the new version started by the swap script.
      if (run.pid != old_pid_) velto::testing::EndProcess(run.pid);
    }
  }

  // Publishes a release whose bin/velto ends with `after`, signed with the configured key or
  // another one.
  void Publish(const std::string& after, bool good_signature = true) {
    fs::path release = tmp_.path() / "release";
    velto::testing::MakeAppDir(release, "0.0.18", "new", after, 1 << 20);
    fs::path archive = tmp_.path() / "release.tar.gz";
    velto::testing::TarDirectory(release, "Velto", archive);
    velto::testing::SigningKey other;
    // A bad signature comes from a fresh key that the updater was not configured with.
    std::string signature = good_signature ? key_.Sign(archive) : other.Sign(archive);
    // The archive bytes are shared with the handler and its content provider, so they outlive this
    // call.
    auto body = std::make_shared<std::string>(ReadAll(archive));
    server_.server().Get("/release.tar.gz", [this, body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/gzip",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // slow_ adds 20 ms per piece, which keeps the download running
                                 // long enough to quit in the middle of it.
                                 if (slow_) std::this_thread::sleep_for(20ms);
                                 // Each piece is at most 64 KiB and never runs past the end. For a
                                 // 100000-byte body at offset 65536, n = min(length, 65536, 34464)
                                 // = 34464.
                                 size_t n = std::min<size_t>({length, 64 << 10, body->size() - offset});
                                 return sink.write(body->data() + offset, n);
                               });
    });
    std::lock_guard lock(mu_);
    // The manifest's URL is the same address the tests later pass to kInstallUpdate, so the check
    // reports it as downloadUrl.
    manifest_ = DumpJson(Json{{"version", "0.0.18"},
                              {"pub_date", "2025-06-01T00:00:00Z"},
                              {"platforms", {{"linux-x64", {{"url", Url()}, {"signature", signature}}}}}});
  }

  std::string Url() const { return server_.Url("/release.tar.gz"); }

  void MakeApp() {
    AppDeps deps;
    // This is the real updater service, checking against the loopback manifest and key_. It is
    // given the installed directory and the old process id.
    deps.updater = std::make_unique<UpdaterServicePort>(std::make_unique<updater::UpdaterService>(
        velto::testing::TestConfig(server_.Url("/latest.json"), key_, installed_, old_pid_)));
    app_ = std::make_unique<App>(std::move(deps));
    app_->SetApp(&shell_);
  }

  updater::UpdateProgress Progress() {
    Json p = Call(*app_, op::kGetUpdateProgress);
    return {p["progress"].get<double>(), p["status"].get<std::string>(), p["error"].get<std::string>()};
  }

  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : shell_.Events()) {
      if (e.name.starts_with("update:")) names.push_back(e.name);
    }
    return names;
  }

  bool QuitRequested() {
    auto calls = shell_.Calls();
    return std::find(calls.begin(), calls.end(), "quit requested") != calls.end();
  }

  velto::testing::ScopedHome home_;
  velto::testing::TempDir tmp_;
  // Members initialise in declaration order. tmp_ must precede tmpdir_ and runs_, and those must
  // precede the ScopedEnv members that take their c_str().
  fs::path tmpdir_ = tmp_.path() / "tmp";
  velto::testing::ScopedEnv tmpdir_env_{"TMPDIR", tmpdir_.c_str()};
  fs::path runs_ = tmp_.path() / "runs";
  velto::testing::ScopedEnv runs_env_{"VELTO_TEST_RUNS", runs_.c_str()};
  fs::path installed_;
  pid_t old_pid_ = 0;
  velto::testing::SigningKey key_;
  velto::testing::LoopbackServer server_;
  std::mutex mu_;
  std::string manifest_;
  // It is atomic because the server thread reads it while the test thread sets it.
  std::atomic<bool> slow_{false};
  FakeShell shell_;
  std::unique_ptr<App> app_;
};

// A good release goes through the full path: check, refusal of a mismatched or repeated install,
// progress events, a quit request, and then the swap on exit.
TEST_F(UpdateOpsServiceTest, CheckInstallProgressQuitAndSwap) {
  Publish(velto::testing::kRunAWhile);
  MakeApp();
  EXPECT_EQ(DumpJson(Call(*app_, op::kCheckUpdate), -1),
            R"({"available":true,"version":"0.0.18","downloadUrl":")" + Url() +
                R"(","pubDate":"2025-06-01T00:00:00Z"})");

  // Only the address from the last check is accepted. A refused request does not start anything,
  // so the status stays empty.
  EXPECT_EQ(Call(*app_, op::kInstallUpdate, Json::array({Url() + "?other"})),
            "update address does not match the last update check");
  EXPECT_EQ(Progress().status, "");
  EXPECT_EQ(Call(*app_, op::kInstallUpdate, Json::array({Url()})), "Update started");
  EXPECT_EQ(Call(*app_, op::kInstallUpdate, Json::array({Url()})), "an update is already being installed");

  // The quit request comes at the end of the install, after which progress stays at 100 with
  // "Restarting...".
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return QuitRequested(); }));
  auto progress = Progress();
  EXPECT_EQ(progress.progress, 100.0);
  EXPECT_EQ(progress.status, "Restarting...");
  EXPECT_EQ(progress.error, "");
  std::vector<std::string> statuses;
  for (const auto& e : shell_.Events()) {
    if (e.name != "update:progress") continue;
    ASSERT_TRUE(e.data.contains("progress") && e.data.contains("status")) << DumpJson(e.data, -1);
    std::string status = e.data["status"].get<std::string>();
    // The download sends many progress events with the same status, so only changes of status are
    // kept.
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Downloading update...", "Verifying update...",
                                                "Installing update...", "Restarting..."}));

  // Velto quits: the swap script exchanges the directories and starts the new version.
  velto::testing::EndChild(old_pid_);
  // The old process has already been ended here, so it is cleared to keep TearDown from ending it
  // a second time.
  old_pid_ = 0;
  // The swap script starts the new binary once the old process is gone, and that binary records a
  // second run tagged "new".
  ASSERT_TRUE(velto::testing::WaitFor([&] { return velto::testing::Runs(runs_).size() == 2; }));
  EXPECT_EQ(velto::testing::Runs(runs_)[1].tag, "new");
  EXPECT_TRUE(velto::testing::WaitFor([&] { return velto::testing::StagingDirs(tmpdir_).empty(); }));
  EXPECT_EQ(velto::testing::AppDirVersion(installed_), "0.0.18");
}

// A signature failure is reported both in the progress error and as an update:error event. Another
// install can then start and fails the same way. App never asks to quit, the installed version
// stays 0.0.17 and no staging directory is left.
TEST_F(UpdateOpsServiceTest, AFailedInstallReportsItsErrorAndCanBeRetried) {
  Publish(velto::testing::kRunAWhile, /*good_signature=*/false);
  MakeApp();
  ASSERT_TRUE(Call(*app_, op::kCheckUpdate)["available"].get<bool>());
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Call(*app_, op::kInstallUpdate, Json::array({Url()})), "Update started") << attempt;
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return !Progress().error.empty(); }));
    EXPECT_EQ(Progress().error, "update verification failed: the signature does not match the archive");
  }
  auto events = shell_.Events();
  auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "update:error"; });
  ASSERT_NE(last, events.rend());
  EXPECT_EQ(DumpJson(last->data, -1),
            R"({"error":"update verification failed: the signature does not match the archive"})");
  auto names = EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "update:error"), 2);
  EXPECT_FALSE(QuitRequested());
  EXPECT_EQ(velto::testing::AppDirVersion(installed_), "0.0.17");
  EXPECT_TRUE(velto::testing::StagingDirs(tmpdir_).empty());
}

TEST_F(UpdateOpsServiceTest, QuittingDuringTheDownloadEndsTheInstall) {
  slow_ = true;
  Publish(velto::testing::kRunAWhile);
  MakeApp();
  ASSERT_TRUE(Call(*app_, op::kCheckUpdate)["available"].get<bool>());
  EXPECT_EQ(Call(*app_, op::kInstallUpdate, Json::array({Url()})), "Update started");
  // Nonzero progress shows that the download has begun before App is torn down.
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return Progress().progress > 0; }));
  app_.reset();  // joins the install worker, which stops at the next piece of the download
  EXPECT_FALSE(QuitRequested());
  EXPECT_TRUE(velto::testing::StagingDirs(tmpdir_).empty());
  EXPECT_EQ(velto::testing::AppDirVersion(installed_), "0.0.17");
}

}  // namespace
}  // namespace velto::app
