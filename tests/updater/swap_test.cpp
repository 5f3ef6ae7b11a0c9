// The swap script run for real by bash, with fake notifiers first on PATH, and the quoting of
// the values it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_support.h"
#include "updater/fixture.h"
#include "updater/parts.h"

namespace velto::updater {
namespace {
namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

// Each value is quoted into a bash assignment and written back with printf %s, which adds no
// newline and interprets nothing in its argument, so the file must equal the value byte for byte;
// the list covers the empty value, embedded single quotes, every kind of expansion, backslashes, a
// newline, and glob and operator characters.
TEST(ShellQuoteTest, BashReadsBackEveryValueUnchanged) {
  testing::TempDir tmp;
  const std::string values[] = {
      "",
      "plain",
      "with space",
      "it's",
      "''",
      "\"double\"",
      "$HOME ${HOME} $(id) `id`",
      "back\\slash\\",
      "new\nline",
      "*?[a]~!#;&|<>",
  };
  for (const std::string& value : values) {
    fs::path script = tmp.path() / "s.sh";
    fs::path out = tmp.path() / "out";
    // $V is double-quoted so the read-back value is not split or globbed; only the assignment
    // depends on ShellQuote.
    WriteAll(script, "V=" + ShellQuote(value) + "\nprintf %s \"$V\" > '" + out.string() + "'\n");
    // A non-zero exit, such as a syntax error from a value that broke out of its quotes, fails
    // here with the value printed.
    ASSERT_EQ(std::system(("/bin/bash '" + script.string() + "'").c_str()), 0) << value;
    EXPECT_EQ(ReadAll(out), value);
  }
}

// One swap script run against directories made here.
class SwapTest : public ::testing::Test {
 protected:
  // Builds an installed tree at 0.0.17 tagged old and a staged tree at 0.0.18 tagged new; both
  // paths hold $, quotes, backticks and backslashes, so any unquoted use of them in the script
  // changes what it touches.
  void SetUp() override {
    fs::create_directories(staging_);
    testing::MakeAppDir(current_, "0.0.17", "old", "exit 0");
    testing::MakeAppDir(staging_ / "app" / "Velto", "0.0.18", "new", "exit 0");
    plan_.current_app = current_;
    plan_.new_app = staging_ / "app" / "Velto";
    plan_.backup_app = current_.string() + ".backup";
    plan_.staging = staging_;
    plan_.launch_grace_seconds = 1;
    // A process that has already exited.
    pid_t done = testing::Spawn({"/bin/true"});
    // The child is reaped before its pid goes into the plan, so the script's wait starts on a
    // process that is already gone.
    testing::EndChild(done);
    plan_.wait_pid = done;
  }

  // Runs the script and waits until it has ended; its log.
  std::string RunScript() {
    fs::path script = staging_ / "swap.sh";
    WriteAll(script, SwapScript(plan_));
    // Both descriptors are opened with O_CLOEXEC, so the script gets them only through what
    // StartSwapScript does with them.
    int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int lock = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock on the staging directory is taken before the start; since a flock lock belongs to
    // the open file description, closing the test's descriptors below leaves it held by any copy
    // the script keeps.
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
    auto started = StartSwapScript(script, log, lock);
    ::close(log);
    ::close(lock);
    EXPECT_TRUE(started) << started.error().message();
    // Polls until SwapRunning reports the script gone, so the log is read only after the script
    // has ended.
    EXPECT_TRUE(testing::WaitFor([&] { return !testing::SwapRunning(staging_); }));
    return ReadAll(log_);
  }

  testing::TempDir tmp_;
  fs::path runs_ = tmp_.path() / "runs";
  // Declared after runs_, so runs_ is already built when its path is exported; the variable is
  // restored when the fixture ends.
  testing::ScopedEnv runs_env_{"VELTO_TEST_RUNS", runs_.c_str()};
  fs::path staging_ = tmp_.path() / "staging $x 'q'";
  fs::path current_ = tmp_.path() / "inst `a` \"b\" \\c" / "Velto";
  fs::path log_ = tmp_.path() / "update.log";
  SwapPlan plan_;
};

TEST_F(SwapTest, SwapsStartsTheNewVersionAndCleansUp) {
  std::string log = RunScript();
  EXPECT_EQ(testing::AppDirVersion(current_), "0.0.18") << log;
  EXPECT_FALSE(fs::exists(plan_.backup_app));
  EXPECT_FALSE(fs::exists(staging_));
  auto runs = testing::Runs(runs_);
  ASSERT_EQ(runs.size(), 1u) << log;
  EXPECT_EQ(runs[0].tag, "new");
}

// Each case breaks one step of the plan, then checks the message and the alert line in the log,
// what the fake notifiers recorded, the installed version and that nothing was launched.
TEST_F(SwapTest, FailuresAlertAndRestoreWhatWasMoved) {
  struct Case {
    const char* name;
    bool zenity;
    bool notify_send;
    // breaks the plan
    std::function<void(SwapPlan&, pid_t sleeper)> setup;
    const char* logged;
    const char* alert;
    const char* version_after;  // of the installed directory
  };
  const Case cases[] = {
      {"old process never exits", true, true,
       [](SwapPlan& p, pid_t sleeper) {
         // The sleeper lives far longer than the one-second exit timeout, so the wait step times
         // out.
         p.wait_pid = sleeper;
         p.exit_timeout_seconds = 1;
       },
       "Timeout waiting for app to exit",
       "The application did not exit in time. Please quit Velto and try updating again.", "0.0.17"},
      {"installed directory cannot be moved", false, true,
       [](SwapPlan& p, pid_t) { p.current_app = p.current_app.parent_path() / "missing" / "Velto"; },
       "Failed to backup current app", "Could not move the current application for backup. Please try updating again.",
       "0.0.17"},
      {"new directory cannot be moved", false, false,
       [](SwapPlan& p, pid_t) { p.new_app = p.staging / "app" / "missing"; },
       "Failed to move new app, rolling back from backup",
       "Could not install the new version. The previous version has been restored.", "0.0.17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the trees and the plan for each case, since the end of the previous iteration
    // removes them and resets plan_.
    SetUp();
    fs::path bin = tmp_.path() / "fake-bin";
    fs::remove_all(bin);
    fs::path alerts = tmp_.path() / "alerts";
    fs::remove(alerts);
    testing::MakeFakeNotifiers(bin, alerts, c.zenity, c.notify_send);
    // The fake notifiers come first on PATH and shadow any real ones; the old PATH is restored
    // when this iteration ends.
    testing::ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    pid_t sleeper = testing::Spawn({"/bin/sleep", "60"});
    // Kept because the case's setup may rewrite paths in plan_; the backup check uses the backup
    // path as first planned.
    SwapPlan original = plan_;
    c.setup(plan_, sleeper);
    std::string log = RunScript();
    testing::EndChild(sleeper);

    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("alert: ") + c.alert), std::string::npos) << log;
    if (c.zenity) {
      ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(alerts); }));  // zenity runs in the background
      // The fake records its name and then each argument, each on its own line.
      EXPECT_EQ(ReadAll(alerts), std::string("zenity\n--error\n--title=Velto Update Failed\n--text=") + c.alert + "\n");
    } else if (c.notify_send) {
      EXPECT_EQ(ReadAll(alerts), std::string("notify-send\n--urgency=critical\nVelto Update Failed\n") + c.alert + "\n");
    } else {
      // With neither notifier on PATH, the alert reaches only the log.
      EXPECT_FALSE(fs::exists(alerts));
    }
    EXPECT_EQ(testing::AppDirVersion(current_), c.version_after);
    EXPECT_FALSE(fs::exists(original.backup_app));
    EXPECT_TRUE(testing::Runs(runs_).empty()) << "nothing is started";
    fs::remove_all(current_.parent_path());
    fs::remove_all(staging_);
    plan_ = SwapPlan{};
  }
}

}  // namespace
}  // namespace velto::updater
