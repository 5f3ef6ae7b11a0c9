// A bounded first-in first-out hand-off between threads. Producers never wait: a full or
// closed queue refuses the new item (the caller decides whether to log the drop). Consumers
// wait for an item, a stop request, a time-out or the queue's closing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velto {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds the item without waiting; false (the item is dropped) when full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);  // notified under it: a woken consumer may destroy the queue
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // The next item without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Waits for the next item or a stop request; none when stop is requested (checked first,
  // so queued items stay queued) or the queue is closed and empty.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
    if (stop.stop_requested()) return std::nullopt;
    return TakeLocked();
  }

  // Waits at most `timeout` for the next item.
  std::optional<T> PopFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Refuses further items and wakes every waiter; items already queued can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Removes every queued item without waiting for new ones.
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  // Lock order: mu_ is a leaf; nothing is called while it is held.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace velto
