#include "transcription/events.h"

#include <exception>

#include "logging/log.h"

namespace velto::transcription {

EventQueue::EventQueue() : thread_([this] { Run(); }) {}

EventQueue::~EventQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EventQueue::SetSink(EventSink* sink) {
  std::lock_guard lock(mu_);
  sink_ = sink;
}

bool EventQueue::HasSink() const {
  std::lock_guard lock(mu_);
  return sink_ != nullptr;
}

void EventQueue::Post(std::string name, Json payload) {
  {
    std::lock_guard lock(mu_);
    if (sink_ == nullptr) return;
    queue_.emplace_back(std::move(name), std::move(payload));
  }
  cv_.notify_one();
}

void EventQueue::Flush() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

void EventQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    auto event = std::move(queue_.front());
    queue_.pop_front();
    EventSink* sink = sink_;
    delivering_ = true;
    lock.unlock();
    if (sink != nullptr) {
      try {
        sink->Emit(event.first, event.second);
      } catch (const std::exception& e) {
        logging::Error("event delivery failed", {{"event", event.first}, {"error", e.what()}});
      } catch (...) {
        logging::Error("event delivery failed", {{"event", event.first}});
      }
    }
    lock.lock();
    delivering_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace velto::transcription
