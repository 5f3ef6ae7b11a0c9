// Starting the executable again after a process has ended, with real processes: the new one
// starts only after the old one's end, with the same environment and no argument, holding no
// descriptor of the process that arranged it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "util/process.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that sleeps until killed; reaped by the test.
pid_t Sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool WaitFor(const fs::path& file, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(file) && !testing::ReadAll(file).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class RelaunchTest : public ::testing::Test {
 protected:
  RelaunchTest() {
    // Writes its arguments, one environment variable and its open descriptors.
    testing::WriteAll(script_, "#!/bin/sh\n{ echo \"args=$#\"; echo \"marker=$VELTO_TEST_MARKER\"; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; } > \"$VELTO_TEST_OUT.tmp\"\nmv \"$VELTO_TEST_OUT.tmp\" \"$VELTO_TEST_OUT\"\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  testing::TempDir dir_;
  fs::path script_ = dir_.path() / "velto";
  fs::path out_ = dir_.path() / "started";
  testing::ScopedEnv marker_{"VELTO_TEST_MARKER", "same environment"};
  testing::ScopedEnv where_{"VELTO_TEST_OUT", out_.c_str()};
};

TEST_F(RelaunchTest, StartsOnlyAfterTheOldProcessEnded) {
  pid_t old = Sleeper();
  ASSERT_GT(old, 0);
  ASSERT_TRUE(RelaunchAfterExit(script_, old, 30s));
  EXPECT_FALSE(WaitFor(out_, 500ms)) << "started while the old process still ran";
  ::kill(old, SIGKILL);
  int status = 0;
  ::waitpid(old, &status, 0);
  ASSERT_TRUE(WaitFor(out_, 20s));
  std::string text = testing::ReadAll(out_);
  EXPECT_NE(text.find("args=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("marker=same environment\n"), std::string::npos) << text;
  // Standard input, output, error and the descriptor ls reads itself through; nothing else.
  EXPECT_NE(text.find("\n0 1 2 3 \n"), std::string::npos) << text;
}

TEST_F(RelaunchTest, GivesUpWhenTheOldProcessDoesNotEnd) {
  pid_t old = Sleeper();
  ASSERT_TRUE(RelaunchAfterExit(script_, old, 300ms));
  std::this_thread::sleep_for(600ms);
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  EXPECT_FALSE(WaitFor(out_, 1s));
}

TEST_F(RelaunchTest, RefusesWhatCannotBeStarted) {
  testing::WriteAll(dir_.path() / "plain", "not executable");
  for (const fs::path& p : {dir_.path() / "plain", dir_.path() / "missing"}) {
    auto r = RelaunchAfterExit(p, ::getpid(), 1s);
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().message().find(p.string()), std::string::npos) << r.error().message();
  }
}

TEST(ExecutablePath, IsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(exe->filename(), "process_test");
}

}  // namespace
}  // namespace velto
