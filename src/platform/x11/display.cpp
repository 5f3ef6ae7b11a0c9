#include "platform/x11/display.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <X11/Xlib.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {

void DisplayCloser::operator()(Display* d) const {
  if (d != nullptr) XCloseDisplay(d);
}

std::string DisplayName() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0' ? d : "(DISPLAY not set)";
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Signal() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Wakeup::Clear() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

bool WaitForInput(Display* dpy, const Wakeup& wakeup) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace velto::platform::x11
