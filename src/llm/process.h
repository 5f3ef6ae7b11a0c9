// One child process of the language-model server: launch, kill, watch, exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velto::llm {

class ServerProcess {
 public:
  // Starts `exe` with `args` in `cwd`: standard input and output on the null device, standard
  // error on a pipe read by Watch, the environment inherited, no other descriptor passed on.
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

}  // namespace velto::llm
