// The sink through which services publish named events to the web interface.
#pragma once

#include <string_view>

#include "util/json.h"

namespace velto {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Publishes one event with one payload; the result tells whether it was delivered and is
  // ignored by callers that do not care. Never blocks.
  virtual bool Emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace velto
