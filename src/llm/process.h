// One child process of the language-model server: launch, kill, watch, exit status; asking the
// server program for its help text; and what /proc tells about another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velto::llm {

class ServerProcess {
 public:
  // Starts `exe` with `args` (an argument vector, never a shell) in `cwd`: standard input and
  // output on the null device, standard error on a pipe read by Watch, the environment
  // inherited, no other descriptor passed on. The process is killed when this process ends,
  // however it ends (a crash, kill -9): it is started from a thread that lives as long as this
  // process, because the kernel's parent-death signal follows the thread that started a child.
  static Result<std::shared_ptr<ServerProcess>> Spawn(const std::filesystem::path& exe,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends SIGKILL unless the process has already exited. Never signals a reaped process id.
  Status Kill();

  // Runs on the watcher's thread until the process has exited and been reaped: each chunk of
  // standard error goes to on_output; on_exit runs once the exit is known, before the reap.
  void Watch(const std::function<void(std::string_view)>& on_output,
             const std::function<void()>& on_exit);

  // Waits up to `limit` for the exit; true when the process has exited.
  bool WaitExit(std::chrono::milliseconds limit);
  bool exited();
  // "exit status N" or "signal N"; empty while running.
  std::string ExitText();

 private:
  ServerProcess(pid_t pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}

  pid_t pid_;
  int stderr_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  std::string exit_text_;
};

// Runs `exe` with `args` in `cwd` and collects its standard output and error (at most 1 MiB),
// whatever its exit status. Fails when it cannot be started or still runs at `limit` (it is then
// killed).
Result<std::string> ProgramOutput(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd, std::chrono::milliseconds limit);

// What /proc says of another process of this user: when it started (clock ticks after boot),
// and its executable (without the " (deleted)" the kernel adds once the file was replaced).
// None when the process does not exist (or cannot be inspected).
std::optional<unsigned long long> ProcessStartTime(pid_t pid);
std::optional<std::filesystem::path> ProcessExecutable(pid_t pid);

// Waits up to `limit` for a process that need not be a child of this one to end; true when it
// is gone.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace velto::llm
