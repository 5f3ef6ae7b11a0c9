// The queue that delivers the recognition service's events to the pages.
#pragma once

#include <mutex>
#include <string>

#include "util/concurrency/serial_worker.h"
#include "util/event_sink.h"
#include "util/json.h"

namespace velto::transcription {

// Hands events to a sink in the order they were posted, on a thread of its own, so that the
// service can post while it holds its locks (even from inside a transcription) and the sink
// is called with none held. Posting never blocks on the sink.
class EventQueue {
 public:
  EventQueue() = default;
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
  void Deliver(const std::string& name, const Json& payload);

  // Lock order: mu_ is a leaf; it is never held while the sink runs.
  mutable std::mutex mu_;
  EventSink* sink_ = nullptr;  // guarded by mu_; read again at delivery
  SerialWorker delivery_;      // last member: stopped first
};

}  // namespace velto::transcription
