// One thread that runs posted tasks one at a time, in the order they were posted; it starts
// with the first post. Posting never waits for the task.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "util/concurrency/bounded_queue.h"
#include "util/concurrency/thread_group.h"

namespace velto {

class SerialWorker {
 public:
  SerialWorker() = default;
  ~SerialWorker() { Shutdown(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the task; dropped once the worker is shut down.
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (shut_down_ || !tasks_->TryPush(std::move(task))) return;
    if (!started_) {
      started_ = true;
      // The thread holds the queue itself, so it may outlive a worker shut down from one of
      // its own tasks.
      thread_.Start([tasks = tasks_] {
        while (auto next = tasks->Pop()) (*next)();
      });
    }
  }

  // Runs the tasks already posted, then ends the thread. Later posts are dropped. Called from
  // one of its own tasks it does not wait: the thread runs the remaining tasks and ends on its
  // own, so the worker may be destroyed meanwhile (the tasks must not need it).
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      tasks_->Close();
    }
    thread_.JoinAll();
  }

 private:
  // Lock order: mu_, then the queue's own lock; mu_ is never held while a task runs or while
  // the thread is joined.
  std::mutex mu_;
  bool shut_down_ = false;  // guarded by mu_
  bool started_ = false;    // guarded by mu_
  using Tasks = BoundedQueue<std::function<void()>>;
  const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>(std::numeric_limits<std::size_t>::max());
  ThreadGroup thread_;  // the one worker thread; last member, so joined first
};

}  // namespace velto
