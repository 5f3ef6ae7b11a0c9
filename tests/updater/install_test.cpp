// Installing updates for real: an installed app directory made here, archives signed with keys
// made here (one packaged by scripts/package), served from 127.0.0.1, and the swap script.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/tar_writer.h"
#include "support/test_support.h"
#include "updater/fixture.h"
#include "updater/parts.h"
#include "updater/updater.h"

namespace velto::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;

// The installed Velto lives in a directory whose name holds spaces, both quotes, a dollar sign,
// a backquote and a backslash.
constexpr const char* kHostileName = "My Apps 'it's' \"q\" $HOME `id` \\n";

// The fixture gives each test its own HOME and TMPDIR, an installed 0.0.17 app directory under a
// name full of shell metacharacters, and a loopback server. Publish replaces the manifest and
// archive bodies that the server threads read, so both are guarded by mu_.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points here, so the directory must exist before the updater creates staging
    // directories in it.
    fs::create_directories(tmpdir_);
    installed_ = home_.path() / kHostileName / "Velto";
    // The old bin/velto execs a long sleep, so its recorded pid is the process the updater is told
    // to wait for.
    testing::MakeAppDir(installed_, "0.0.17", "old", testing::kHoldOpen);
    // The handlers run on server threads, which is why they read manifest_ and archive_ only under
    // mu_.
    server_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    server_.server().Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The counter is bumped before the lock and before the 404 check, so it counts every
      // download attempt, including those for an archive that was never published.
      ++archive_requests_;
      std::lock_guard lock(mu_);
      if (archive_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(archive_, "application/gzip");
    });
  }

  void TearDown() override {
    // old_pid_ is the only direct child; every other pid in the runs file came from a swap script
    // and is only signalled, so no sleeping program outlives the test.
    testing::EndChild(old_pid_);
    for (const auto& run : testing::Runs(runs_)) {
      if (run.pid != old_pid_) testing::EndProcess(run.pid);
    }
  }

  // Serves `archive` under the manifest's linux-x64 entry with `signature`.
  void Publish(const fs::path& archive, const std::string& signature) {
    std::lock_guard lock(mu_);
    // An empty path publishes no archive, so the download gets a 404. The signature goes into the
    // manifest as given, even when it is empty.
    archive_ = archive.empty() ? "" : ReadAll(archive);
    manifest_ = DumpJson(Json{{"version", "0.0.18"},
                              {"pub_date", "2025-06-01T00:00:00Z"},
                              {"platforms", {{"linux-x64", {{"url", Url()}, {"signature", signature}}}}}});
  }

  std::string Url() const { return server_.Url("/release.tar.gz"); }

  // wait_pid takes old_pid_ as it is at the time of the call, so tests that swap must call
  // StartOld before building the config.
  Config MakeConfig() { return testing::TestConfig(server_.Url("/latest.json"), key_, installed_, old_pid_); }

  void StartOld() {
    old_pid_ = testing::Spawn({(installed_ / "bin" / "velto").string()});
    ASSERT_GT(old_pid_, 0);
    // Waiting for the one run line ensures the old program is running and has recorded its pid
    // before the updater is told about it.
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Runs(runs_).size() == 1; }));
  }

  // The old process quits, as Velto does after a prepared install; the runs once the swap
  // script has ended, when `runs` programs have run.
  std::vector<testing::Run> QuitOldAndWaitForSwap(size_t runs) {
    // old_pid_ is reset to 0 so TearDown neither signals a pid that may be reused nor counts the
    // old run as foreign.
    testing::EndChild(old_pid_);
    old_pid_ = 0;
    // This wait's result is ignored; a short count surfaces in the caller's size assertions
    // instead.
    testing::WaitFor([&] { return testing::Runs(runs_).size() >= runs; });
    EXPECT_TRUE(testing::WaitFor([&] { return SwapFinished(); }));
    return testing::Runs(runs_);
  }

  // Checks, claims and runs the install; the statuses reported.
  Result<std::vector<std::pair<double, std::string>>> CheckAndInstall(UpdaterService& service) {
    auto info = service.CheckForUpdates();
    // Each step's error is passed through unchanged, so tests can compare exact messages; an offer
    // with available false becomes "no update offered".
    if (!info) return std::unexpected(info.error());
    if (!info->available) return Fail("no update offered");
    EXPECT_EQ(info->download_url, Url());
    auto install = service.PrepareInstall(info->download_url);
    if (!install) return std::unexpected(install.error());
    std::vector<std::pair<double, std::string>> reports;
    // Only a progress callback is passed, and it keeps every (percent, status) pair in the order
    // received.
    auto ran = install->Run([&](double p, const std::string& s) { reports.emplace_back(p, s); });
    if (!ran) return std::unexpected(ran.error());
    return reports;
  }

  // A swap counts as finished once no staging directory is locked, which includes when none are
  // left.
  bool SwapFinished() {
    for (const auto& dir : testing::StagingDirs(tmpdir_)) {
      if (testing::SwapRunning(dir)) return false;
    }
    return true;
  }

  testing::ScopedHome home_;
  testing::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ exists before tmpdir_ and runs_ are derived
  // from it. The ScopedEnv members follow the paths they export, and programs started with Spawn
  // inherit these values.
  fs::path tmpdir_ = tmp_.path() / "tmp";
  testing::ScopedEnv tmpdir_env_{"TMPDIR", tmpdir_.c_str()};
  fs::path runs_ = tmp_.path() / "runs";
  testing::ScopedEnv runs_env_{"VELTO_TEST_RUNS", runs_.c_str()};
  fs::path installed_;
  testing::SigningKey key_;
  testing::LoopbackServer server_;
  std::mutex mu_;
  std::string manifest_;
  std::string archive_;
  // The archive handler bumps this from a server thread, hence atomic.
  std::atomic<int> archive_requests_{0};
  pid_t old_pid_ = 0;
};

// The whole road: scripts/package makes and signs the archive, the updater checks, downloads,
// verifies and stages it, the swap script waits for the old process, swaps and starts the new
// bin/velto, then removes the backup and the staging directory.
TEST_F(InstallTest, PackagedReleaseReplacesTheRunningAppDirectory) {
  fs::path release = tmp_.path() / "release" / "Velto";
  // 2 << 20 is 2 MiB of generated payload, enough for the download to report many progress steps.
  testing::MakeAppDir(release, "0.0.18", "new", testing::kRunAWhile, 2 << 20);
  // The data files are pinned to 0644 so the mode checks after the swap have a known expected
  // value.
  fs::permissions(release / "share" / "payload.bin", fs::perms(0644));
  fs::permissions(release / std::string(kAppMarker), fs::perms(0644));
  fs::path key_file = tmp_.path() / "signing key.pem";
  key_.WritePem(key_file);
  fs::path dist = tmp_.path() / "dist";
  fs::path out = tmp_.path() / "package.out";
  // Every path is single-quoted because the key file name holds a space; stdout and stderr both go
  // to `out` so failures can print them.
  std::string command = std::string(VELTO_SOURCE_DIR) + "/scripts/package --app-dir '" + release.string() +
                        "' --key '" + key_file.string() + "' --out '" + dist.string() + "' > '" + out.string() +
                        "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadAll(out);
  fs::path archive = dist / "velto-0.0.18-linux-x64.tar.gz";
  ASSERT_TRUE(fs::exists(archive)) << ReadAll(out);
  // The .sig file is read as bytes and base64-encoded to form the manifest's signature; the
  // package script must print the same string.
  std::string signature = testing::Base64(ReadAll(archive.string() + ".sig"));
  EXPECT_NE(ReadAll(out).find("manifest signature (base64): " + signature), std::string::npos) << ReadAll(out);
  EXPECT_NE(ReadAll(out).find("public key (VELTO_UPDATE_PUBLIC_KEY): " + key_.PublicBase64()), std::string::npos)
      << ReadAll(out);
  Publish(archive, signature);

  StartOld();
  UpdaterService service(MakeConfig());
  auto reports = CheckAndInstall(service);
  ASSERT_TRUE(reports) << reports.error().message();

  // Downloading from 0 in steps of at least one percent to 100, then the later steps.
  ASSERT_GE(reports->size(), 10u);
  // The first report is 0 percent while downloading.
  EXPECT_EQ(reports->front(), std::pair(0.0, std::string(kStatusDownloading)));
  size_t i = 1;
  // The loop stops at the first report that is not downloading; each step must rise by at least
  // one point unless it has already reached 100.
  for (; i < reports->size() && (*reports)[i].second == kStatusDownloading; ++i) {
    EXPECT_TRUE((*reports)[i].first - (*reports)[i - 1].first >= 1.0 || (*reports)[i].first >= 100);
  }
  // The last downloading report is exactly 100.
  EXPECT_EQ((*reports)[i - 1].first, 100.0);
  // After the download, exactly three fixed steps follow, each at 100.
  std::vector<std::pair<double, std::string>> rest(reports->begin() + static_cast<long>(i), reports->end());
  EXPECT_EQ(rest, (std::vector<std::pair<double, std::string>>{{100, std::string(kStatusVerifying)},
                                                                {100, std::string(kStatusInstalling)},
                                                                {100, std::string(kStatusRestarting)}}));

  // Nothing moves while the old process runs.
  std::this_thread::sleep_for(1500ms);
  // 1.5 s later, with the old process still running, nothing may have changed: version 0.0.17, one
  // run, and the staging directory still locked.
  EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.17");
  ASSERT_EQ(testing::Runs(runs_).size(), 1u);
  ASSERT_FALSE(SwapFinished());

  // Two runs are expected: the old program and the new one the swap script started.
  auto runs = QuitOldAndWaitForSwap(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].tag, "new");
  // The swap script starts the new program with / as its working directory.
  EXPECT_EQ(runs[1].cwd, "/");
  EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.18");
  EXPECT_EQ(ReadAll(installed_ / "share" / "payload.bin"), ReadAll(release / "share" / "payload.bin"));
  // Every file keeps the mode it was packaged with: the program executable, data files not.
  EXPECT_EQ(testing::ModeOf(installed_ / "bin" / "velto"), 0755u);
  EXPECT_EQ(testing::ModeOf(installed_ / "share" / "payload.bin"), 0644u);
  EXPECT_EQ(testing::ModeOf(installed_ / std::string(kAppMarker)), 0644u);
  // After a successful swap, both the backup and the staging directory are gone.
  EXPECT_FALSE(fs::exists(installed_.string() + ".backup"));
  EXPECT_TRUE(testing::StagingDirs(tmpdir_).empty());

  fs::path log = home_.path() / ".velto" / "logs" / "update.log";
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The update log must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadAll(log);
  EXPECT_NE(text.find("Update swap script started"), std::string::npos) << text;
  EXPECT_NE(text.find("Update successful, cleaning up"), std::string::npos) << text;
}

// Every failure before the swap leaves the installation as it was and nothing staged.
TEST_F(InstallTest, FailuresLeaveTheInstallationUntouched) {
  fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  testing::SigningKey other_key;
  fs::path good_dir = work / "good";
  testing::MakeAppDir(good_dir, "0.0.18", "new", testing::kRunAWhile);
  fs::path good = work / "good.tar.gz";
  testing::TarDirectory(good_dir, "Velto", good);
  fs::path tampered = work / "tampered.tar.gz";
  // The same tree under the top name Velto2 gives different bytes, so a signature of `good` does
  // not match it.
  testing::TarDirectory(good_dir, "Velto2", tampered);

  using testing::TarDir;
  using testing::TarFile;
  using testing::TarSymlink;
  const std::string program = "#!/bin/bash\nexit 0\n";
  const std::string marker = "version=0.0.18\n";
  const std::string m = std::string(kAppMarker);
  struct Case {
    const char* name;
    std::vector<testing::TarEntry> entries;  // empty: the good archive
    // kGood signs the served archive, kOtherKey signs it with other_key, kTampered signs `good`
    // but serves `tampered`, kNone leaves the signature empty, kGarbage is not base64, and
    // kNoArchive signs `good` but publishes no archive.
    enum { kGood, kOtherKey, kTampered, kNone, kGarbage, kNoArchive } signing;
    // The expected error is a prefix matched with starts_with, so messages such as "failed to
    // extract update: " allow any detail after it.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed with another key", {}, Case::kOtherKey,
       "update verification failed: the signature does not match the archive"},
      {"archive changed after signing", {}, Case::kTampered,
       "update verification failed: the signature does not match the archive"},
      // Never offered: nothing could verify it.
      {"no signature", {}, Case::kNone, "no update offered"},
      {"signature not base64", {}, Case::kGarbage, "update verification failed: the signature is not base64"},
      {"archive missing on the server", {}, Case::kNoArchive, "failed to download update: bad status: 404"},
      {"two top directories",
       {TarFile("A/" + m, marker), TarFile("A/bin/velto", program, 0755), TarFile("B/" + m, marker),
        TarFile("B/bin/velto", program, 0755)},
       Case::kGood, "invalid update archive: expected one top directory, found 2 entries"},
      {"no marker", {TarFile("Velto/bin/velto", program, 0755)}, Case::kGood,
       "invalid update archive: Velto is not a Velto app directory (no " + m + ")"},
      {"no bin/velto", {TarFile("Velto/" + m, marker), TarFile("Velto/bin/other", program, 0755)}, Case::kGood,
       "invalid update archive: Velto has no executable bin/velto"},
      {"bin/velto a link", {TarFile("Velto/" + m, marker), TarSymlink("Velto/bin/velto", "/bin/true")}, Case::kGood,
       "failed to extract update: "},
      {"a file at the top", {TarFile("velto", program, 0755)}, Case::kGood,
       "invalid update archive: the top entry velto is not a directory"},
      {"entry climbing out", {TarFile("Velto/" + m, marker), TarFile("../../escaped", "x")}, Case::kGood,
       "failed to extract update: illegal file path: ../../escaped"},
      {"absolute entry", {TarFile("Velto/" + m, marker), TarFile("/tmp/escaped", "x")}, Case::kGood,
       "failed to extract update: "},
      {"link out, then a file through it",
       {TarDir("Velto/"), TarSymlink("Velto/out", "../../.."), TarFile("Velto/out/escaped", "x")}, Case::kGood,
       "failed to extract update: "},
      // A genuine signed archive of another release offered under the newer number: a rollback.
      {"an older release offered as the newer one",
       {TarFile("Velto/" + m, "Velto app directory\nversion=0.0.16\n"), TarFile("Velto/bin/velto", program, 0755)},
       Case::kGood, "update refused: the archive holds version 0.0.16, not the offered 0.0.18"},
      {"the running release offered as the newer one",
       {TarFile("Velto/" + m, "Velto app directory\nversion=0.0.17\n"), TarFile("Velto/bin/velto", program, 0755)},
       Case::kGood, "update refused: the archive holds version 0.0.17, not the offered 0.0.18"},
      {"a marker that names no version",
       {TarFile("Velto/" + m, "Velto app directory\n"), TarFile("Velto/bin/velto", program, 0755)}, Case::kGood,
       "invalid update archive: Velto/" + m + " names no version"},
  };
  // Each case republishes and builds a new UpdaterService, while the installed directory is shared
  // and must still hold 0.0.17 after every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = good;
    if (!c.entries.empty()) {
      // Cases with their own entries overwrite the same case.tar.gz.
      archive = work / "case.tar.gz";
      testing::WriteTar(archive, c.entries);
    }
    std::string signature;
    switch (c.signing) {
      case Case::kGood: signature = key_.Sign(archive); break;
      case Case::kOtherKey: signature = other_key.Sign(archive); break;
      case Case::kTampered:
        signature = key_.Sign(good);
        archive = tampered;
        break;
      case Case::kNone: break;
      case Case::kGarbage: signature = "not*base64!"; break;
      case Case::kNoArchive:
        signature = key_.Sign(good);
        archive.clear();
        break;
    }
    Publish(archive, signature);
    UpdaterService service(MakeConfig());
    auto reports = CheckAndInstall(service);
    ASSERT_FALSE(reports);
    EXPECT_TRUE(reports.error().message().starts_with(c.error)) << reports.error().message();
    EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.17");
    EXPECT_TRUE(testing::StagingDirs(tmpdir_).empty());
    // The climbing, absolute and link-through entries must not have written "escaped" into any of
    // these directories.
    EXPECT_FALSE(fs::exists(tmp_.path() / "escaped"));
    EXPECT_FALSE(fs::exists(home_.path() / "escaped"));
    EXPECT_FALSE(fs::exists(tmpdir_ / "escaped"));
    // A failed install can be tried again (what was never offered cannot).
    EXPECT_EQ(static_cast<bool>(service.PrepareInstall(Url())), c.signing != Case::kNone);
  }
  // No program ran: the old app was never started here and no swap took place.
  EXPECT_TRUE(testing::Runs(runs_).empty());
}

TEST_F(InstallTest, ABuildTreeIsRefusedBeforeAnythingIsDownloaded) {
  fs::path dir = tmp_.path() / "work";
  testing::MakeAppDir(dir, "0.0.18", "new", testing::kRunAWhile);
  fs::path archive = tmp_.path() / "a.tar.gz";
  testing::TarDirectory(dir, "Velto", archive);
  Publish(archive, key_.Sign(archive));
  Config config = MakeConfig();
  config.executable.clear();  // this test program, in the build tree
  UpdaterService service(config);
  auto reports = CheckAndInstall(service);
  ASSERT_FALSE(reports);
  // The refusal names the canonical path of this test binary, and archive_requests_ stays 0, so
  // nothing was downloaded or staged.
  std::string self = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(reports.error().message(),
            "could not determine the installed app directory (running from a build tree?), executable: " + self);
  EXPECT_EQ(archive_requests_.load(), 0);
  EXPECT_TRUE(testing::StagingDirs(tmpdir_).empty());
}

// A new bin/velto that fails at once: the script puts the old directory back and starts it.
TEST_F(InstallTest, ANewVersionThatFailsToStartIsRolledBack) {
  fs::path notifiers = tmp_.path() / "bin";
  fs::path alerts = tmp_.path() / "alerts";
  // Only notify-send is faked; putting its directory first on PATH records the script's failure
  // notice in `alerts`.
  testing::MakeFakeNotifiers(notifiers, alerts, /*zenity=*/false, /*notify_send=*/true);
  testing::ScopedEnv path("PATH", (notifiers.string() + ":" + std::getenv("PATH")).c_str());
  fs::path release = tmp_.path() / "release";
  // The new bin/velto records its run and then exits with status 3.
  testing::MakeAppDir(release, "0.0.18", "new", testing::kFailToStart);
  fs::path archive = tmp_.path() / "a.tar.gz";
  testing::TarDirectory(release, "Velto", archive);
  Publish(archive, key_.Sign(archive));

  StartOld();
  UpdaterService service(MakeConfig());
  auto reports = CheckAndInstall(service);
  ASSERT_TRUE(reports) << reports.error().message();
  // Three runs are expected: the old program, the failing new one, and the old one restarted by
  // the script after it restored the directory.
  auto runs = QuitOldAndWaitForSwap(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].tag, "new");
  EXPECT_EQ(runs[2].tag, "old");
  EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.17");
  EXPECT_FALSE(fs::exists(installed_.string() + ".backup"));
  // The fake tool records its name and then each argument on its own line.
  EXPECT_EQ(ReadAll(alerts),
            "notify-send\n--urgency=critical\nVelto Update Failed\n"
            "The new version failed to launch. The previous version has been restored.\n");
  std::string log = ReadAll(home_.path() / ".velto" / "logs" / "update.log");
  EXPECT_NE(log.find("Failed to launch new app, rolling back"), std::string::npos) << log;

  // The next start clears the staging directory the failed swap left.
  EXPECT_EQ(testing::StagingDirs(tmpdir_).size(), 1u);
  // No swap holds a lock any more, so cleanup removes the staging directory the failed swap left.
  service.CleanupStaleArtifacts();
  EXPECT_TRUE(testing::StagingDirs(tmpdir_).empty());
}

// Quitting Velto during a download ends the install at the next piece of the body.
TEST_F(InstallTest, ACancelledInstallStopsAndLeavesNothing) {
  fs::path release = tmp_.path() / "release";
  testing::MakeAppDir(release, "0.0.18", "new", testing::kRunAWhile, 4 << 20);
  fs::path archive = tmp_.path() / "a.tar.gz";
  testing::TarDirectory(release, "Velto", archive);
  // body is captured by value in both lambdas, so its bytes stay alive while a server thread
  // streams them; served is shared by reference.
  auto body = std::make_shared<std::string>(ReadAll(archive));
  std::atomic<size_t> served{0};
  server_.server().Get("/slow.tar.gz", [&, body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/gzip",
                             [&, body](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(20ms);
                               // Each call sends at most 64 KiB after a 20 ms pause, so the
                               // roughly 4 MiB archive takes about 64 pieces and over a second;
                               // served records the end of the last piece sent.
                               size_t n = std::min<size_t>({length, 64 << 10, body->size() - offset});
                               served = offset + n;
                               return sink.write(body->data() + offset, n);
                             });
  });
  {
    std::lock_guard lock(mu_);
    manifest_ = DumpJson(Json{{"version", "0.0.18"},
                              {"platforms",
                               {{"linux-x64", {{"url", server_.Url("/slow.tar.gz")}, {"signature", key_.Sign(archive)}}}}}});
  }
  UpdaterService service(MakeConfig());
  auto info = service.CheckForUpdates();
  ASSERT_TRUE(info);
  auto install = service.PrepareInstall(info->download_url);
  ASSERT_TRUE(install);
  std::atomic<bool> quit{false};
  // The first report above 0 percent sets quit, and the second callback, polled for cancellation,
  // then stops the download.
  auto ran = install->Run([&](double p, const std::string&) { quit = quit || p > 0; }, [&] { return quit.load(); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "update cancelled");
  // Under half the body was served, so the download stopped early rather than running to the end.
  EXPECT_LT(served.load(), body->size() / 2);
  EXPECT_TRUE(testing::StagingDirs(tmpdir_).empty());
  EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.17");
}

TEST_F(InstallTest, CleanupRemovesLeftoversUnlessASwapStillRuns) {
  testing::LogCapture log;
  // MakeStagingDirectory creates a marked velto-update-* directory; nested content in `stale`
  // shows removal is recursive.
  auto stale = MakeStagingDirectory();
  ASSERT_TRUE(stale) << stale.error().message();
  fs::create_directories(*stale / "app");
  WriteAll(*stale / "app" / "file", "x");
  auto busy = MakeStagingDirectory();
  ASSERT_TRUE(busy) << busy.error().message();
  fs::path foreign = tmpdir_ / "other-dir";
  fs::create_directories(foreign);
  fs::path target = tmp_.path() / "target";
  fs::create_directories(target);
  WriteAll(target / kStagingMarker, "");
  WriteAll(target / "data", "keep");
  // A link named like a staging directory points at a marked directory elsewhere; cleanup must
  // leave both the link and the target's data alone.
  fs::path link = tmpdir_ / "velto-update-link";
  fs::create_directory_symlink(target, link);
  fs::path backup = installed_.string() + ".backup";
  // The backup is a real app directory with the marker, next to the installed one.
  testing::MakeAppDir(backup, "0.0.16", "backup", testing::kHoldOpen);
  // This name only begins like the backup's name and must survive.
  fs::path not_ours = installed_.parent_path() / "Velto.backup.keep";
  fs::create_directories(not_ours);

  UpdaterService service(MakeConfig());
  // Holding the flock mimics a running swap script: cleanup may remove `stale`, but must keep
  // `busy` and the backup.
  int lock = ::open(busy->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  service.CleanupStaleArtifacts();
  EXPECT_FALSE(fs::exists(*stale));
  EXPECT_TRUE(fs::exists(*busy));
  EXPECT_TRUE(fs::exists(backup)) << "a running swap may still need the backup";

  ::close(lock);
  // Closing the fd released the lock, so this pass removes both `busy` and the backup.
  service.CleanupStaleArtifacts();
  EXPECT_FALSE(fs::exists(*busy));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(target / "data"), "keep") << "a link's target is not followed";
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_EQ(testing::AppDirVersion(installed_), "0.0.17");
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"cleaning up stale artifact\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"cleaning up stale backup\""), std::string::npos) << text;

  // A backup without the marker is not Velto's to remove.
  fs::create_directories(backup / "data");
  // The recreated backup has only a data directory and no marker, so cleanup must keep it.
  service.CleanupStaleArtifacts();
  EXPECT_TRUE(fs::exists(backup / "data"));
}

// Only directories the updater made and marked are its own: a directory of the same name made
// by someone else (another program, another user, a test's HOME) keeps everything in it.
TEST_F(InstallTest, CleanupLeavesDirectoriesItDidNotMake) {
  struct Case {
    const char* name;
    // make builds a directory that looks like a staging directory but was not made by the updater.
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"velto-update-x", [](const fs::path& dir) { fs::create_directories(dir); }},
      {"velto-update-marker-is-a-directory",
       [](const fs::path& dir) { fs::create_directories(dir / kStagingMarker); }},
      {"velto-update-marker-is-a-link",
       [this](const fs::path& dir) {
         fs::create_directories(dir);
         WriteAll(tmp_.path() / "elsewhere", "");
         fs::create_symlink(tmp_.path() / "elsewhere", dir / kStagingMarker);
       }},
      {"velto-update-other-user",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         WriteAll(dir / kStagingMarker, "");
         // The directory is given to another owner, so even with a proper marker file it is not
         // the updater's own.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    fs::path dir = tmpdir_ / c.name;
    c.make(dir);
    WriteAll(dir / "data", c.name);
  }
  auto own = MakeStagingDirectory();
  ASSERT_TRUE(own) << own.error().message();
  // The updater's own staging directory has a regular marker file and mode 0700.
  EXPECT_TRUE(fs::is_regular_file(*own / kStagingMarker));
  EXPECT_EQ(fs::status(*own).permissions() & fs::perms::all, fs::perms::owner_all);

  UpdaterService service(MakeConfig());
  service.CleanupStaleArtifacts();
  // Only the updater's own directory is removed; each case's data file must still hold that case's
  // name.
  EXPECT_FALSE(fs::exists(*own));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(tmpdir_ / c.name / "data"), c.name);
  }
}

}  // namespace
}  // namespace velto::updater
