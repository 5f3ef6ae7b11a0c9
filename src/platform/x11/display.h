// Small helpers over an X display connection.
#pragma once

#include <memory>
#include <string>

struct _XDisplay;

namespace velto::platform::x11 {

using Display = ::_XDisplay;

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by DISPLAY. Losing the connection later never ends the process:
// the connection just stops answering and its user sees the failure.
DisplayPtr OpenDisplay();

// Drops a connection whose server went away without closing it (closing it could wait on the
// dead connection); its memory is left behind.
void ForgetDisplay(Display* dpy);

// The display named by DISPLAY as the cause of a failure to open it.
std::string DisplayName();

// Wakes a thread that waits in poll() on an eventfd.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void Signal();
  void Clear();

 private:
  int fd_ = -1;
};

// Waits until the X connection or the wake-up has something; false on a poll failure or when
// the connection is gone.
bool WaitForInput(Display* dpy, const Wakeup& wakeup);

}  // namespace velto::platform::x11
