// One-shot hand-offs between threads: a Signal that is set once and stays set, and a OneShot
// slot that takes one value. Waiters may give up after a time-out; setting never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

class Signal {
 public:
  // Sets the signal and wakes every waiter; later calls do nothing.
  void Set() {
    // Notified under the lock: a waiter that wakes may destroy the signal at once.
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // Waits up to `timeout`; true once the signal is set (already or meanwhile).
  bool WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  // Lock order: mu_ is a leaf.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

template <class T>
class OneShot {
 public:
  // Stores the value and wakes every waiter; the first value stays, later ones are refused
  // (false).
  bool Set(T value) {
    std::lock_guard lock(mu_);  // notified under it: a woken waiter may destroy the slot
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  // The value, without waiting; none while unset.
  std::optional<T> TryGet() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Waits for the value; every waiter receives a copy.
  T Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }
  // Waits up to `timeout`; none when no value came.
  std::optional<T> WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  // Lock order: mu_ is a leaf.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
};

}  // namespace velto
