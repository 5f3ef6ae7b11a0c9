// Where text refinement sends its events (the application shell's event manager implements
// it). Emit must not block; its result is ignored.
#pragma once

#include <string>

#include "util/json.h"

namespace velto::llm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool Emit(const std::string& name, const Json& payload) = 0;
};

}  // namespace velto::llm
