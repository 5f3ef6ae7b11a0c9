// Where the services publish named events to the web interface: one interface for the whole
// core, implemented once by the application's wiring (it hands them to the desktop shell).
#pragma once

#include <string_view>

#include "util/json.h"

namespace velto {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Publishes one event with its payload (null: an event without payload). Never blocks and
  // never calls back into the service that emits.
  virtual void Emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace velto
