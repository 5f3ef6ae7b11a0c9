/*
 * Checks a hotkey text from the pages and reports whether it can be used, with an error or a
 * warning. ValidateHotkeyString splits the text at '+', counts the parts hotkey::ModifierWordBit
 * gives a bit for, and keeps the last other part as the key. It then refuses, in order: an empty
 * text, no modifier, one modifier without a key, Velto's paste keys, and a key hotkey::LookupKey
 * does not know. A text that passes is valid. Matching its lower-case form against three fixed
 * tables only adds a warning and is_reserved. ToJson shapes the result for the pages.
 */
#include "app/hotkey_validation.h"

#include <algorithm>
#include <format>
#include <map>
#include <optional>

#include "hotkey/keys.h"

namespace velto::app {
namespace {

// ASCII letters only; every other byte is kept, and no locale is consulted.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Keys are lower case without spaces because the whole lowered text is looked up, so "Ctrl + C"
// would not match "ctrl+c".
const std::map<std::string, std::string, std::less<>>& SystemShortcuts() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"cmd+q", "Quit application"}, {"cmd+w", "Close window"}, {"cmd+c", "Copy"},
      {"cmd+v", "Paste"},            {"cmd+x", "Cut"},          {"cmd+z", "Undo"},
      {"cmd+a", "Select all"},       {"cmd+s", "Save"},         {"cmd+tab", "App switcher"},
      {"cmd+space", "Spotlight search"}, {"ctrl+space", "Input source switcher"},
      // Linux desktops and terminals.
      {"ctrl+c", "Copy"}, {"ctrl+x", "Cut"}, {"ctrl+z", "Undo"},
      {"ctrl+shift+c", "Copy in terminals"},
      {"alt+tab", "Window switcher"}, {"alt+f4", "Close window"},
  };
  return table;
}

// Combinations many Linux desktops reserve, though not all of them.
const std::map<std::string, std::string, std::less<>>& DesktopShortcuts() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ctrl+alt+t", "Open a terminal"},
      {"cmd+l", "Lock screen"},
  };
  return table;
}

// Looked up only when the text contains "cmd+shift+".
const std::map<std::string, std::string, std::less<>>& ShiftShortcuts() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"cmd+shift+z", "Redo"},
      {"cmd+shift+s", "Save As"},
      {"cmd+shift+n", "New window/folder"},
      {"cmd+shift+3", "Screenshot (full)"},
      {"cmd+shift+4", "Screenshot (selection)"},
      {"cmd+shift+5", "Screenshot options"},
  };
  return table;
}

// The keys Velto sends to paste (Ctrl+V; Ctrl+Shift+V in terminals; Shift+Insert in xterm and
// its kin): a hotkey on one of them would take Velto's own paste. Compared by modifiers and key,
// whatever the order, spelling or case of the words.
std::optional<std::string> PasteKeys(std::uint64_t modifiers, std::string_view key) {
  // Modifiers must match exactly, so Ctrl+Alt with "v" is not a paste key. Bits Ctrl|Shift with
  // key " V " trim and lower to "v" and answer "Ctrl+Shift+V".
  const std::string k = Lower(Trim(key));
  if (modifiers == hotkey::kControlBit && k == "v") return "Ctrl+V";
  if (modifiers == (hotkey::kControlBit | hotkey::kShiftBit) && k == "v") return "Ctrl+Shift+V";
  if (modifiers == hotkey::kShiftBit && k == "insert") return "Shift+Insert";
  return std::nullopt;
}

}  // namespace

// error and warning are omitted when empty; the other four fields are always written.
Json ToJson(const HotkeyValidationResult& r) {
  Json j = Json::object();
  j["valid"] = r.valid;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.warning.empty()) j["warning"] = r.warning;
  j["isReserved"] = r.is_reserved;
  j["modifiers"] = r.modifiers;
  j["hasKey"] = r.has_key;
  return j;
}

HotkeyValidationResult ValidateHotkeyString(std::string_view hotkey) {
  HotkeyValidationResult r;
  // Returns before valid is ever set to true.
  if (hotkey.empty()) {
    r.error = "Hotkey cannot be empty";
    return r;
  }
  std::string_view key;
  std::uint64_t modifier_bits = 0;
  // Each part without a modifier bit replaces key, so in "Ctrl+A+B" the key is "B", and a trailing
  // '+' leaves an empty last part.
  for (std::size_t start = 0;;) {
    std::size_t plus = hotkey.find('+', start);
    std::string_view part = hotkey.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (std::uint64_t bit = hotkey::ModifierWordBit(part); bit != 0) {
      // Counts words, not distinct bits: "Ctrl+Ctrl" counts 2 while modifier_bits holds one bit.
      ++r.modifiers;
      modifier_bits |= bit;
    } else {
      key = part;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  r.has_key = !key.empty();
  if (r.modifiers == 0) {
    r.error = "Hotkey must include at least one modifier (Ctrl, Shift, Alt, Cmd)";
    return r;
  }
  // "Ctrl+Shift" passes here with two modifiers and no key.
  if (!r.has_key && r.modifiers < 2) {
    r.error = "Modifier-only hotkeys require at least two modifiers (e.g., Ctrl+Shift)";
    return r;
  }
  // Checked before the key lookup, so a paste combination gets the paste message.
  if (auto paste = PasteKeys(modifier_bits, key)) {
    r.error = std::format("Velto sends {} to paste text, so it cannot be a shortcut", *paste);
    return r;
  }
  // What the hotkey service would refuse is refused here already.
  if (r.has_key && !hotkey::LookupKey(Trim(key))) {
    r.error = std::format("Unknown key: {}", Trim(key));
    return r;
  }
  // Untrimmed and in its own order, so "cmd+q" matches but "q+cmd" does not.
  std::string lower = Lower(hotkey);
  if (auto it = SystemShortcuts().find(lower); it != SystemShortcuts().end()) {
    r.is_reserved = true;
    r.warning = std::format("This conflicts with system shortcut: {}", it->second);
  }
  // Each later table overwrites the warning, so a text found in several keeps the last one.
  if (auto it = DesktopShortcuts().find(lower); it != DesktopShortcuts().end()) {
    r.is_reserved = true;
    r.warning = std::format("This may conflict with: {}", it->second);
  }
  if (lower.find("cmd+shift+") != std::string::npos) {
    if (auto it = ShiftShortcuts().find(lower); it != ShiftShortcuts().end()) {
      r.is_reserved = true;
      r.warning = std::format("This may conflict with: {}", it->second);
    }
  }
  // A reserved combination stays valid; the warning is advice only.
  r.valid = true;
  return r;
}

}  // namespace velto::app
