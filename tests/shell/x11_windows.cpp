/*
 * Queries Xlib to find and measure windows, and drives the pointer and keys through the xdotool
 * program. WindowName prefers the UTF-8 _NET_WM_NAME and falls back to the plain window name;
 * FindWindow searches the window tree depth-first by that name, optionally only among viewable
 * windows; PlacementOf gives a window's position on the root and its size. ShownTooltips lists the
 * viewable top-level windows typed as tooltips. Xdotool runs one xdotool command and records a
 * failure in the running test, and Click is a move followed by a press.
 */
#include "shell/x11_session.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "shell/x11_windows.h"

namespace velto::testing {

std::string WindowName(Display* d, ::Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    // For 8-bit data, n is the number of bytes read, up to 1024 four-byte units.
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain != nullptr) {
    name = plain;
    XFree(plain);
  }
  return name;
}

// Each child's name is checked before its subtree is searched, and the search ends at the first
// match; root itself is never compared.
std::optional<::Window> FindWindow(Display* d, ::Window root, const std::string& title, bool viewable) {
  ::Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    // IsViewable also needs every ancestor mapped, so a window inside an unmapped frame does not
    // match.
    if (WindowName(d, children[i]) == title && (!viewable || MapState(d, children[i]) == IsViewable)) {
      found = children[i];
    } else {
      found = FindWindow(d, children[i], title, viewable);
    }
  }
  if (children) XFree(children);
  return found;
}

int MapState(Display* d, ::Window w) {
  XWindowAttributes a;
  // -1 when the window cannot be queried, which matches no map state.
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  return a.map_state;
}

std::optional<Placement> PlacementOf(Display* d, ::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  Placement p;
  ::Window child;
  // Translating the window's origin to the root gives its place on the screen even when a window
  // manager frame is its parent.
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child)) return std::nullopt;
  p.width = a.width;
  p.height = a.height;
  return p;
}

std::vector<::Window> ShownTooltips(Display* d) {
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  std::vector<::Window> shown;
  ::Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // Only the root's direct children are looked at.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return shown;
  for (unsigned int i = 0; i < n; ++i) {
    if (MapState(d, children[i]) != IsViewable) continue;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads up to 16 atoms of the window's type list.
    if (XGetWindowProperty(d, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      const Atom* types = reinterpret_cast<const Atom*>(data);
      if (std::find(types, types + count, tooltip) != types + count) shown.push_back(children[i]);
      XFree(data);
    }
  }
  if (children) XFree(children);
  return shown;
}

int Xdotool(const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
            const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child xdo = Spawn(argv, env, dir / "xdotool.out");
  // An xdotool that has not finished within 60 s is killed, and its -1 is reported as a failure
  // like a non-zero exit.
  int status = WaitExit(xdo, std::chrono::seconds(60));
  if (status != 0) ADD_FAILURE() << "xdotool failed: " << ReadAll(dir / "xdotool.out");
  return status;
}

void Click(const std::map<std::string, std::string>& env, const std::filesystem::path& dir, ::Window w, int x, int y) {
  // As a hand does: the pointer arrives, the page sees it there, then the button goes down.
  Xdotool(env, dir, {"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Xdotool(env, dir, {"click", "1"});
}

}  // namespace velto::testing
