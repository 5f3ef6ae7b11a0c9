#include "platform/x11/display.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>

#include <X11/Xlib.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {

namespace {

// Our connections: losing one of them must not end the process. Xlib's fatal I/O error path
// calls the process-wide handler (whose default exits) and then the connection's exit handler
// (whose default exits too); both are replaced for our connections and left alone for others.
std::mutex g_mu;
std::set<Display*> g_ours;
XIOErrorHandler g_previous = nullptr;
bool g_installed = false;

int OnIOError(Display* dpy) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(g_mu);
    if (g_ours.contains(dpy)) return 0;
    previous = g_previous;
  }
  return previous != nullptr ? previous(dpy) : 0;
}

void KeepRunning(Display*, void*) {}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (d == nullptr) return;
  XCloseDisplay(d);
  std::lock_guard lock(g_mu);
  g_ours.erase(d);
}

void ForgetDisplay(Display* dpy) {
  std::lock_guard lock(g_mu);
  g_ours.erase(dpy);
}

DisplayPtr OpenDisplay() {
  DisplayPtr dpy(XOpenDisplay(nullptr));
  if (!dpy) return dpy;
  XSetIOErrorExitHandler(dpy.get(), KeepRunning, nullptr);
  std::lock_guard lock(g_mu);
  g_ours.insert(dpy.get());
  if (!g_installed) {
    g_installed = true;
    g_previous = XSetIOErrorHandler(OnIOError);
  }
  return dpy;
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
    if (n >= 0) return (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace velto::platform::x11
