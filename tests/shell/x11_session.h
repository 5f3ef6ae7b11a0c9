// A private X session for desktop tests: Xvfb on a free display, openbox, a D-Bus session bus.
// Everything is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

// A picture of the screen: 8-bit red, green and blue, row by row.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // The pixel at (x, y) as 0xRRGGBB; black outside the picture.
  std::uint32_t At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
  // The part x, y, width, height of the picture as a binary PPM file.
  bool SavePpm(const std::filesystem::path& path, int x, int y, int width, int height) const;
};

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

  // Starts a compositing manager (xcompmgr) on the display; false when it did not start.
  bool StartCompositor();
  void StopCompositor();
  // What the X server shows, read from its own framebuffer (Xvfb -fbdir): every window as
  // drawn, composited or not.
  std::optional<ScreenImage> Screen() const;

 private:
  std::filesystem::path dir_;
  Child xvfb_, openbox_, dbus_, compositor_;
  std::string display_;
  std::string bus_;
};

}  // namespace velto::testing
