// Validation of a hotkey string for the pages, with warnings for combinations the system
// already uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velto::app {

struct HotkeyValidationResult {
  bool valid = false;
  std::string error;    // why the hotkey is invalid; left out of the JSON when empty
  std::string warning;  // a conflict with a system shortcut; left out when empty
  bool is_reserved = false;
  std::int64_t modifiers = 0;  // how many parts were modifier words
  bool has_key = false;        // a non-modifier part was found
};
// {"valid", "error", "warning", "isReserved", "modifiers", "hasKey"}
Json ToJson(const HotkeyValidationResult& r);

// The key part must be a key of the key table, so that what validates also registers. The keys
// Velto sends to paste (Ctrl+V, Ctrl+Shift+V, Shift+Insert) are refused: a hotkey on them would
// catch Velto's own paste.
HotkeyValidationResult ValidateHotkeyString(std::string_view hotkey);

}  // namespace velto::app
