// Installed applications as XDG desktop entries: the applications/ directories of
// $XDG_DATA_HOME and $XDG_DATA_DIRS, in that order; the first directory that holds an id wins,
// so an entry of the user's own (even a hidden one) takes the place of the system's. The entries
// are read once and read again only when one of those directories changes (an entry added,
// removed or edited, a directory created), so a lookup costs no file reads in between.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::platform::xdg {

struct DesktopEntry {
  std::string id;    // the desktop-file id: path below applications/, "/" as "-", no ".desktop"
  std::string name;  // Name= of [Desktop Entry], in the user's language when the entry has it
  std::string icon;  // Icon=: an icon name of the theme, or an absolute file path
  std::string wm_class;            // StartupWMClass=
  bool terminal_emulator = false;  // Categories= holds TerminalEmulator
  bool no_display = false;         // NoDisplay=true: not shown in menus
};

// Entries that say Hidden=true count as deleted: no lookup finds them.

// The entry whose StartupWMClass is the class or the instance (exact first, then ignoring
// case), else whose id, or the last dotted part of it, is one of them ignoring case.
std::optional<DesktopEntry> FindDesktopEntry(std::string_view instance, std::string_view wm_class);

// The entry of a desktop-file id; failing that, the entry FindDesktopEntry gives for the id as a
// window class (identifiers of windows without an entry of their own at the time).
std::optional<DesktopEntry> FindDesktopEntryById(std::string_view id);

// The first shown entry (not NoDisplay) whose name, in the user's language or as written in
// Name=, equals `name` ignoring case, accents and apostrophes.
std::optional<DesktopEntry> FindDesktopEntryByName(std::string_view name);

// The comparison key of FindDesktopEntryByName: decomposed, accents dropped, case folded,
// apostrophes removed, white space trimmed.
std::string NameKey(std::string_view name);

}  // namespace velto::platform::xdg
