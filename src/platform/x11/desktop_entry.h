// Lookup of an application's XDG desktop entry from its window class.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::platform::x11 {

struct DesktopEntry {
  std::string id;    // the desktop-file id: path below applications/, "/" as "-", no ".desktop"
  std::string name;  // Name= of [Desktop Entry]
  bool terminal_emulator = false;  // Categories= holds TerminalEmulator
};

// The entry whose StartupWMClass is the class or the instance (exact first, then ignoring
// case), else whose id, or the last dotted part of it, is one of them ignoring case. The
// directories are $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS; the first
// directory that holds an id wins.
std::optional<DesktopEntry> FindDesktopEntry(std::string_view instance, std::string_view wm_class);

}  // namespace velto::platform::x11
