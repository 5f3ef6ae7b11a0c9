// The start-up and shut-down order every shell follows: start-up on a thread of its own,
// shut-down once, after start-up has finished.
#pragma once

#include <atomic>
#include <thread>

#include "shell/shell.h"

namespace velto::shell {

class Lifecycle {
 public:
  Lifecycle() = default;
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Starts the start-up hook on its own thread.
  void Start(ServiceHooks hooks, CancelToken token);
  // Cancels the token, waits for start-up, then runs the shut-down hook (once).
  void Finish();

 private:
  ServiceHooks hooks_;
  CancelToken token_;
  std::thread startup_;
  std::atomic<bool> finished_{false};
};

}  // namespace velto::shell
