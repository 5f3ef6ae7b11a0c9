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
}

}  // namespace
}  // namespace velto
