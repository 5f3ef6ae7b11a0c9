// Another program holding a key combination: a second X client that grabs a key with exact
// modifiers on the root window of the display DISPLAY names, until Release or destruction.
#pragma once

struct _XDisplay;

namespace velto::testing::x11env {

class ForeignGrab {
 public:
  // `keysym` and `modifiers` as X names them (XK_Return, ControlMask | ShiftMask).
  ForeignGrab(unsigned long keysym, unsigned modifiers);
  ~ForeignGrab();
  ForeignGrab(const ForeignGrab&) = delete;
  ForeignGrab& operator=(const ForeignGrab&) = delete;

  // The grab is held.
  bool ok() const { return dpy_ != nullptr; }
  // Lets go of the combination and closes the connection.
  void Release();

 private:
  _XDisplay* dpy_ = nullptr;
  unsigned keycode_ = 0;
  unsigned modifiers_ = 0;
};

}  // namespace velto::testing::x11env
