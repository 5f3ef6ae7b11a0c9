// A bounded first-in first-out hand-off between threads: producers never wait (a full queue
// drops the item), consumers wait for an item, the queue's closing or a stop condition.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace velto::audio {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the item unless the queue is full or closed; never waits.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for the next item or for `stop()` to hold (checked first); none when stopped. Whoever
  // makes `stop()` true calls Wake afterwards.
  template <class Stop>
  std::optional<T> PopUnless(Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop() || !items_.empty(); });
    if (stop()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velto::audio
