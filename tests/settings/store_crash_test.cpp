// A writer process killed at random points never leaves settings.json or history.json in a
// state that does not decode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "history/history.h"
#include "settings/settings.h"
#include "support/test_support.h"
#include "util/json.h"

extern char** environ;

namespace velto {
namespace {
namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// Starts the writer, waits for its ready byte, lets it run for `delay`, then kills it.
// Returns false when the writer never became ready or ended by itself.
bool RunAndKill(const fs::path& dir, std::chrono::microseconds delay, std::string& why) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    why = "pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::string exe = VELTO_CRASH_WRITER, arg = dir.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    why = "spawn failed";
    return false;
  }
  pollfd p{pipefd[0], POLLIN, 0};
  char byte = 0;
  bool ready = ::poll(&p, 1, 60'000) == 1 && ::read(pipefd[0], &byte, 1) == 1 && byte == 'R';
  ::close(pipefd[0]);
  if (ready) std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ready) why = "writer never became ready";
  else if (!WIFSIGNALED(status)) why = "writer ended by itself, status " + std::to_string(status);
  return ready && WIFSIGNALED(status);
}

struct Writer {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Writer SpawnWriter(const fs::path& dir, const std::string& rounds) {
  Writer w;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return w;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::string exe = VELTO_CRASH_WRITER, arg = dir.string(), count = rounds;
  char* argv[] = {exe.data(), arg.data(), count.data(), nullptr};
  if (::posix_spawn(&w.pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) w.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  w.out = pipefd[0];
  return w;
}

// A store's file as a reader finds it: absent (not written yet) or whole.
::testing::AssertionResult ReadsWhole(const fs::path& file, bool settings_file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return ::testing::AssertionSuccess();
  auto text = ReadAll(file);
  if (settings_file) {
    settings::Settings s;
    if (auto st = settings::DecodeSettings(text, s); !st) {
      return ::testing::AssertionFailure() << file << ": " << st.error().message() << "\n" << text.substr(0, 200);
    }
    return ::testing::AssertionSuccess();
  }
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object() || !(*doc)["entries"].is_array()) {
    return ::testing::AssertionFailure() << file << " does not decode:\n" << text.substr(0, 200);
  }
  for (const auto& e : (*doc)["entries"]) {
    if (!history::EntryFromJson(e)) return ::testing::AssertionFailure() << file << ": an entry does not decode";
  }
  return ::testing::AssertionSuccess();
}

// Two store instances on one directory, as two processes would be without the data directory's
// lock: every temporary file has a name of its own, so a reader only ever finds whole files.
TEST(StoreCrashTest, TwoWritersNeverShowAReaderHalfAFile) {
  TempDir tmp;
  fs::path dir = tmp.path() / ".velto";
  // The second starts once the first has made both files: a store that starts clears temporary
  // files left by a crash, and one that has to write its first file at the same moment could
  // lose it to the other's clean-up (the data directory's lock keeps a real second process out).
  Writer writers[] = {SpawnWriter(dir, "300"), {}};
  ASSERT_GT(writers[0].pid, 0);
  char ready = 0;
  ASSERT_EQ(::read(writers[0].out, &ready, 1), 1);
  ASSERT_EQ(ready, 'R');
  writers[1] = SpawnWriter(dir, "300");
  ASSERT_GT(writers[1].pid, 0);
  int reads = 0;
  // Keep the writers' status for below: wait without reaping while they run.
  auto still_running = [&] {
    for (const auto& w : writers) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        return true;
      }
    }
    return false;
  };
  while (still_running()) {
    ASSERT_TRUE(ReadsWhole(dir / "settings.json", true)) << "after " << reads << " reads";
    ASSERT_TRUE(ReadsWhole(dir / "history.json", false)) << "after " << reads << " reads";
    ++reads;
  }
  for (auto& w : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(w.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(w.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ", output " << out;
    EXPECT_NE(out.find("failures="), std::string::npos) << out;
  }
  EXPECT_GT(reads, 10);
  EXPECT_TRUE(ReadsWhole(dir / "settings.json", true));
  EXPECT_TRUE(ReadsWhole(dir / "history.json", false));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }
}

TEST(StoreCrashTest, FilesAlwaysDecodeAfterAKill) {
  TempDir tmp;
  fs::path dir = tmp.path() / ".velto";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::string why;
    ASSERT_TRUE(RunAndKill(dir, std::chrono::microseconds(delay_us(rng)), why)) << "round " << round << ": " << why;

    auto settings_text = ReadAll(dir / "settings.json");
    settings::Settings s;
    ASSERT_TRUE(settings::DecodeSettings(settings_text, s)) << "round " << round << ":\n" << settings_text;

    auto history_text = ReadAll(dir / "history.json");
    auto doc = ParseJson(history_text);
    ASSERT_TRUE(doc && doc->is_object() && (*doc)["entries"].is_array()) << "round " << round;
    for (const auto& e : (*doc)["entries"]) ASSERT_TRUE(history::EntryFromJson(e)) << "round " << round;
  }
  // The writer restarted on every file it left: none was ever found unreadable and kept aside.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
  // A temporary file the last kill left (with transcripts in it) is gone once the stores start.
  testing::WriteAll(dir / "history.json.tmp", "{\"entries\": [{\"original\": \"half");
  ASSERT_TRUE(settings::NewSettingsService(dir));
  ASSERT_TRUE(history::NewHistoryService(dir));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace velto
