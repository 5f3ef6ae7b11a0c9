// Runs every fuzz target for a bounded time, one after the other, and prints what each did.
//
//   bench_fuzz [SECONDS_PER_TARGET=60] [SEED] [ARTIFACT_DIR]
//
// SEED defaults to one taken from the clock (printed, so that a finding can be repeated with
// "fuzz_<target> --seed SEED --seconds S CORPUS"). An input that crashed a target or ran past
// its time-out is kept in ARTIFACT_DIR (default: a new directory under the temporary one).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/fs.h"

extern char** environ;

namespace {

struct Target {
  const char* name;
  const char* exe;
  const char* corpus;
};

const Target kTargets[] = {
    {"bridge_call", VELTO_FUZZ_bridge_call, VELTO_FUZZ_CORPUS "/bridge_call"},
    {"settings", VELTO_FUZZ_settings, VELTO_FUZZ_CORPUS "/settings"},
    {"history", VELTO_FUZZ_history, VELTO_FUZZ_CORPUS "/history"},
    {"wav", VELTO_FUZZ_wav, VELTO_FUZZ_CORPUS "/wav"},
    {"archive", VELTO_FUZZ_archive, VELTO_FUZZ_CORPUS "/archive"},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "60";
  const unsigned long long seed =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10)
               : static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
  std::filesystem::path artifacts;
  if (argc > 3) {
    artifacts = argv[3];
    std::filesystem::create_directories(artifacts);
  } else {
    auto dir = velto::MakeTempDir("velto-fuzz-");
    if (!dir) return 1;
    artifacts = *dir;
  }
  // Under the sanitizers a finding ends with abort(), so that the runner keeps the input.
  ::setenv("ASAN_OPTIONS", "abort_on_error=1", 0);
  ::setenv("UBSAN_OPTIONS", "abort_on_error=1:print_stacktrace=1", 0);
  std::printf("%s s per target, seed %llu, findings kept in %s\n", seconds.c_str(), seed, artifacts.c_str());
  int findings = 0;
  for (const Target& t : kTargets) {
    const auto log = artifacts / (std::string(t.name) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args{t.exe,           "--seconds", seconds, "--seed", std::to_string(seed),
                                  "--artifacts", artifacts.string(), t.corpus};
    std::vector<char*> argv_c;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, t.exe, &actions, nullptr, argv_c.data(), environ) != 0) {
      std::printf("%-12s could not start %s\n", t.name, t.exe);
      ++findings;
      continue;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string out = ss.str();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      auto at = out.rfind("seeds=");
      std::string summary = at == std::string::npos ? out : out.substr(at);
      if (!summary.empty() && summary.back() == '\n') summary.pop_back();
      std::printf("%-12s %s\n", t.name, summary.c_str());
    } else {
      ++findings;
      std::string why = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status));
      std::printf("%-12s FINDING: %s; log %s\n", t.name, why.c_str(), log.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%d target(s) with a finding\n", findings);
  return findings == 0 ? 0 : 1;
}
