// Hotkey strings and the key table: the one definition of key names, key codes and modifier
// bits that the hotkey tap, the recorder and the platform back ends share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"

namespace velto::hotkey {

// Modifier bits of a key event's flags word. Only these four take part in comparisons.
inline constexpr std::uint64_t kShiftBit = 0x20000;
inline constexpr std::uint64_t kControlBit = 0x40000;
inline constexpr std::uint64_t kAlternateBit = 0x80000;
inline constexpr std::uint64_t kCommandBit = 0x100000;
inline constexpr std::uint64_t kModifierMask = 0x1E0000;

// Key codes with a meaning of their own.
inline constexpr int kKeyRightCommand = 54;
inline constexpr int kKeyCommand = 55;
inline constexpr int kKeyShift = 56;
inline constexpr int kKeyCapsLock = 57;
inline constexpr int kKeyOption = 58;
inline constexpr int kKeyControl = 59;
inline constexpr int kKeyRightShift = 60;
inline constexpr int kKeyRightOption = 61;
inline constexpr int kKeyRightControl = 62;
inline constexpr int kKeyFunction = 63;

// The key table: key name to key code (109 names; several codes have two names).
const std::unordered_map<std::string, int>& KeyNameMap();

// A name of a key code: the first name the table lists for it, or none.
std::optional<std::string> KeyNameForCode(int code);

// True for the eight modifier keys (left and right Shift, Control, Option, Command).
bool IsModifierKey(int code);

// The modifier bit a modifier key sets; 0 for any other key.
std::uint64_t ModifierBitOfKey(int code);

// The bit of a modifier word ("shift", "ctrl", "control", "alt", "option", "cmd", "command",
// trimmed, in any case); 0 for any other part.
std::uint64_t ModifierWordBit(std::string_view part);

// The mask of the modifier words among the "+"-separated parts (case-insensitive, trimmed);
// the last part counts too.
std::uint64_t ParseModifiers(std::string_view hotkey);

// The last "+"-separated part, trimmed; empty for an empty string.
std::string GetKeyName(std::string_view hotkey);

// A key name looked up as written, then in capitals; none when unknown.
std::optional<int> LookupKey(std::string_view name);

// A hotkey string resolved to what the tap compares.
struct ResolvedHotkey {
  int key_code = -1;              // -1: no hotkey
  std::uint64_t flags = 0;        // required modifier mask
  bool modifier_only = false;

  bool operator==(const ResolvedHotkey&) const = default;
};

// Resolves a hotkey string; an unknown key fails with "unknown key: <name as written>".
Result<ResolvedHotkey> ResolveHotkey(std::string_view hotkey);

}  // namespace velto::hotkey
