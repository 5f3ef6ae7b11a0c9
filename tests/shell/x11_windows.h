// Finding, reading and driving the windows of a program under test on an X display, the way a
// user's desktop sees them. Include it after other headers: Xlib's macros (None, Bool, Status)
// clash with them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace velto::testing {

std::string WindowName(Display* d, ::Window w);
// The client window with this title anywhere in the tree; with `viewable`, the first one shown.
std::optional<::Window> FindWindow(Display* d, ::Window root, const std::string& title, bool viewable = false);
// IsUnmapped, IsUnviewable, IsViewable; -1 when the window is gone.
int MapState(Display* d, ::Window w);

// Where a window is on the screen, in the server's pixels.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Placement> PlacementOf(Display* d, ::Window w);

// The tooltips shown on the screen: viewable windows of the tooltip type (the desktop's own
// tooltips, which GTK draws in windows of their own).
std::vector<::Window> ShownTooltips(Display* d);

// Runs xdotool with these arguments on the display in `env` and waits for it; its exit status.
int Xdotool(const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
            const std::vector<std::string>& args);
// A left click at (x, y) of the window, through the XTEST extension as a user's pointer.
void Click(const std::map<std::string, std::string>& env, const std::filesystem::path& dir, ::Window w, int x, int y);

}  // namespace velto::testing
