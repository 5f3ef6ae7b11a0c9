// A group of threads that joins every thread it started: finished ones whenever a new one
// starts (or on Reap), all of them at JoinAll and at destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { JoinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `fn` on a new thread of the group; first joins the threads that have finished, so the
  // group does not grow with every start.
  void Start(std::function<void()> fn);

  // Joins the threads that have finished; never waits for one still running.
  void Reap();

  // Joins every thread, including those that running threads start meanwhile, until none is
  // left. A thread of the group that calls it is detached instead of joined (it cannot join
  // itself); it is already on its way out and must touch nothing of its owner afterwards.
  void JoinAll();

  // Threads started and not yet joined (finished ones included until they are reaped).
  std::size_t Size() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Lock order: mu_ is a leaf; threads are joined only after it is released.
  mutable std::mutex mu_;
  std::vector<Member> members_;  // guarded by mu_
};

}  // namespace velto
