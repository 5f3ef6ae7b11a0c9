// A private X session for desktop tests: Xvfb on a free display, openbox, a D-Bus session bus.
// Everything is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velto::testing {

// A child process with its output in a file.
struct Child {
  pid_t pid = -1;
  std::filesystem::path output;
};

// Starts argv with the given extra environment; stdout and stderr go to `output`.
Child Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output);
// Waits for the child up to `timeout`; its exit status, or -1 on time-out (then it is killed).
int WaitExit(Child& child, std::chrono::milliseconds timeout);
void Kill(Child& child);

class X11Session {
 public:
  explicit X11Session(const std::filesystem::path& dir, int width = 1920, int height = 1080);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for children.
  std::map<std::string, std::string> Env() const;

 private:
  Child xvfb_, openbox_, dbus_;
  std::string display_;
  std::string bus_;
};

}  // namespace velto::testing
