// One thread that runs posted tasks one at a time, in the order they were posted. Posting
// never waits for the task.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velto::hotkey {

class SerialWorker {
 public:
  SerialWorker() = default;
  ~SerialWorker() { Shutdown(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;
      tasks_.push_back(std::move(task));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_one();
  }

  // Runs the tasks already posted, then ends the thread. Later posts are dropped.
  void Shutdown() {
    std::jthread t;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    t.request_stop();
    cv_.notify_all();
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

 private:
  void Run(std::stop_token st) {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty() || st.stop_requested(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool shut_down_ = false;
  std::jthread thread_;
};

}  // namespace velto::hotkey
