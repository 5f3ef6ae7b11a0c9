// A plain X window owned by the test, with a window class, that records the key events it
// receives.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/x11_env.h"

namespace velto::testing {

struct SeenKey {
  bool press;
  KeySym sym;
  unsigned state;
};

class TestWindow {
 public:
  TestWindow(const char* instance, const char* wm_class) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 300, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wm_class)};
    XSetClassHint(dpy_, window_, &hint);
    XStoreName(dpy_, window_, "velto test window");
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    child_ = XCreateSimpleWindow(dpy_, window_, 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(dpy_, child_, KeyPressMask | KeyReleaseMask);
    XMapWindow(dpy_, child_);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
    // Mapped again now and then, should a window manager still starting have missed it.
    auto next_map = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    x11env::WaitUntil([&] {
      Pump();
      if (!mapped_ && std::chrono::steady_clock::now() > next_map) {
        XMapWindow(dpy_, window_);
        XFlush(dpy_);
        next_map += std::chrono::seconds(2);
      }
      return mapped_;
    });
  }
  ~TestWindow() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && mapped_; }
  Window window() const { return window_; }
  Window child() const { return child_; }
  Display* display() const { return dpy_; }

  // Activates the window through the window manager and waits until it has the focus.
  bool Activate() {
    auto r = x11env::Run({"xdotool", "windowactivate", "--sync", std::to_string(window_)});
    return r.exit_code == 0 && WaitFocused(window_);
  }
  // Gives the input focus straight to a window (no window manager needed).
  bool FocusDirectly(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return WaitFocused(w);
  }

  // Reads what arrived so far.
  void Pump() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify && ev.xmap.window == window_) mapped_ = true;
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        keys_.push_back({ev.type == KeyPress, XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
      }
    }
  }
  const std::vector<SeenKey>& keys() {
    Pump();
    return keys_;
  }
  bool SawPress(KeySym sym) {
    for (const auto& k : keys()) {
      if (k.press && k.sym == sym) return true;
    }
    return false;
  }
  void ClearKeys() {
    Pump();
    keys_.clear();
  }

 private:
  bool WaitFocused(Window w) {
    return x11env::WaitUntil([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      Pump();
      return focus == w;
    });
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  Window child_ = 0;
  bool mapped_ = false;
  std::vector<SeenKey> keys_;
};

}  // namespace velto::testing
