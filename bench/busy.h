// Processes that keep processors busy for a benchmark that measures a busy machine.
#pragma once

#include <csignal>
#include <vector>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto::bench {

// Processes that spin until they are killed: half the processors busy.
class BusyProcessors {
 public:
  explicit BusyProcessors(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // A spinner ends with the benchmark, also when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long spins = 0;; spins = spins + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcessors() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace velto::bench
