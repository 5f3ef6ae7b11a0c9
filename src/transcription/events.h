// Events from the recognition service to the pages, and the queue that delivers them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "util/json.h"

namespace velto::transcription {

// Where the service's events go (the application shell's event manager). Emit must be quick;
// it is called on the service's own delivery thread, never while the service holds a lock.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const Json& payload) = 0;
};

// Hands events to a sink in the order they were posted, on a thread of its own, so that the
// service can post while it holds its locks (even from inside a transcription) and the sink
// is called with none held. Posting never blocks on the sink.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();  // delivers what is queued, then stops
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Sets the sink (nullptr: events are dropped). Events posted before a sink is set are dropped.
  void SetSink(EventSink* sink);
  bool HasSink() const;

  void Post(std::string name, Json payload);

  // Waits until everything posted so far has been delivered.
  void Flush();

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::pair<std::string, Json>> queue_;
  EventSink* sink_ = nullptr;
  bool delivering_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velto::transcription
