// Whether the desktop's accessibility bus answers. GTK's accessibility bridge connects to it
// while GTK starts and waits for its answers without a time limit: a bus that accepts the
// connection and never answers (one left behind by another session, a registry that hangs)
// would keep Velto from ever showing a window. The probe asks the way the bridge does, with a
// deadline.
#pragma once

#include <chrono>
#include <string>

namespace velto::shell {

struct AccessibilityProbe {
  bool answers = true;  // also when the desktop has no accessibility bus at all: nothing waits
  std::string why;      // what did not answer, when it did not
};

// Finds the bus (AT_SPI_BUS_ADDRESS, else the session bus's accessibility launcher), connects
// and pings its registry, all within `deadline`. Runs on a private main context; call it before
// GTK starts.
AccessibilityProbe ProbeAccessibilityBus(std::chrono::milliseconds deadline);

}  // namespace velto::shell
