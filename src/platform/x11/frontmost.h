// The frontmost application on X11: the window in _NET_ACTIVE_WINDOW (the input focus when no
// window manager sets it), its WM_CLASS, and the matching desktop entry for its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "context/context.h"

namespace velto::platform::x11 {

struct ActiveWindow {
  std::uint32_t window = 0;
  std::string instance;  // first WM_CLASS string
  std::string wm_class;  // second WM_CLASS string
};

// The active window and its class, asked over a short-lived connection of its own. None when
// there is no display or no window with a class in front. X errors never end the process.
std::optional<ActiveWindow> QueryActiveWindow();

class X11FrontmostApp final : public context::FrontmostAppSource {
 public:
  // Name: the desktop entry's Name, else the window class. Identifier: the desktop-file id,
  // else the window class; absent unless it is a valid application id.
  context::ActiveAppInfo GetActiveApp() override;
};

}  // namespace velto::platform::x11
