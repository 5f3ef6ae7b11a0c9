// Where text refinement sends its events: the one event-emitter interface of the services
// (the application shell's event manager implements it). Emit must not block; its result is
// ignored.
#pragma once

#include "hotkey/event_emitter.h"

namespace velto::llm {

using EventSink = velto::EventEmitter;

}  // namespace velto::llm
