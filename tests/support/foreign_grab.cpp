#include "support/foreign_grab.h"

#include <X11/Xlib.h>

namespace velto::testing::x11env {

ForeignGrab::ForeignGrab(unsigned long keysym, unsigned modifiers) : modifiers_(modifiers) {
  dpy_ = XOpenDisplay(nullptr);
  if (dpy_ == nullptr) return;
  keycode_ = XKeysymToKeycode(dpy_, keysym);
  XGrabKey(dpy_, static_cast<int>(keycode_), modifiers_, DefaultRootWindow(dpy_), False, GrabModeAsync,
           GrabModeAsync);
  XSync(dpy_, False);
}

ForeignGrab::~ForeignGrab() { Release(); }

void ForeignGrab::Release() {
  if (dpy_ == nullptr) return;
  XUngrabKey(dpy_, static_cast<int>(keycode_), modifiers_, DefaultRootWindow(dpy_));
  XSync(dpy_, False);
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

}  // namespace velto::testing::x11env
