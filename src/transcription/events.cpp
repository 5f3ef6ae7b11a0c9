/*
 * Posts each event as a task on a serial worker, which delivers the events in order on its own
 * thread. The sink is read under the lock at delivery but called outside it, and an exception it
 * throws is logged and kept inside the worker.
 */
#include "transcription/events.h"

#include <exception>
#include <memory>

#include "logging/log.h"
#include "util/concurrency/one_shot.h"

namespace velto::transcription {

EventQueue::~EventQueue() { delivery_.Shutdown(); }

void EventQueue::SetSink(EventSink* sink) {
  std::lock_guard lock(mu_);
  sink_ = sink;
}

bool EventQueue::HasSink() const {
  std::lock_guard lock(mu_);
  return sink_ != nullptr;
}

void EventQueue::Post(std::string name, Json payload) {
  if (!HasSink()) return;
  delivery_.Post([this, name = std::move(name), payload = std::move(payload)] { Deliver(name, payload); });
}

void EventQueue::Flush() {
  auto delivered = std::make_shared<Signal>();
  // A marker task that runs only after every earlier task, so waking here means those events were
  // delivered.
  delivery_.Post([delivered] { delivered->Set(); });
  delivered->Wait();
}

void EventQueue::Deliver(const std::string& name, const Json& payload) {
  EventSink* sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink == nullptr) return;
  try {
    sink->Emit(name, payload);
  } catch (const std::exception& e) {
    logging::Error("event delivery failed", {{"event", name}, {"error", e.what()}});
  } catch (...) {
    logging::Error("event delivery failed", {{"event", name}});
  }
}

}  // namespace velto::transcription
