// The key table's codes as X key symbols, and the layout of the modifiers on the display.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hotkey/keys.h"
#include "util/error.h"

struct _XDisplay;

namespace velto::platform::x11 {

using Display = ::_XDisplay;
using KeySym = unsigned long;  // as X defines it

// Codes given to keys that the key table does not name: this offset plus the X keycode, so
// that the recorder names them "Key<n>".
inline constexpr int kUnnamedKeyBase = 1000;

// The key symbol of a key-table code; NoSymbol when the key has none here (Fn).
KeySym KeysymForCode(int code);

// The key-table code of a key symbol; -1 when the table has no such key.
int CodeForKeysym(KeySym sym);

// The key-table code of an X keycode (its unshifted symbol), or kUnnamedKeyBase + keycode.
int CodeForKeycode(Display* dpy, unsigned keycode);

// Which X modifier masks carry Shift, Control, Alt and Super (Cmd), and which keycodes set them.
struct ModifierLayout {
  // Index 0 Shift, 1 Control, 2 Alt, 3 Super.
  std::array<unsigned, 4> masks{1u << 0, 1u << 2, 1u << 3, 1u << 6};  // Shift, Control, Mod1, Mod4
  std::array<std::vector<unsigned>, 4> keycodes;
  unsigned num_lock = 1u << 4;  // Mod2

  // X modifier state of key-table modifier bits.
  unsigned XMask(std::uint64_t flags) const;
  // Key-table modifier bits of an X modifier state.
  std::uint64_t Flags(unsigned state) const;
  // The key-table modifier bit a keycode sets; 0 for other keys.
  std::uint64_t BitOfKeycode(unsigned keycode) const;
};

// Reads the modifier mapping of the display.
ModifierLayout ReadModifierLayout(Display* dpy);

// One passive grab: a keycode with an exact modifier state.
struct KeyGrab {
  unsigned keycode = 0;
  unsigned modifiers = 0;
  bool operator==(const KeyGrab&) const = default;
  bool operator<(const KeyGrab& o) const {
    return keycode != o.keycode ? keycode < o.keycode : modifiers < o.modifiers;
  }
};

// The grabs that make a hotkey reach only us, with the Caps Lock and Num Lock variants: a key
// hotkey with exactly its modifiers; a modifier-only hotkey as each of its modifier keys pressed
// while the others are held, whatever else is held. `keycode_of` answers 0 for a symbol with no
// keycode, which fails as "no keycode for key <name> in the current keymap".
Result<std::vector<KeyGrab>> PlanGrabs(const hotkey::ResolvedHotkey& hotkey,
                                       const ModifierLayout& layout,
                                       const std::function<unsigned(KeySym)>& keycode_of);

}  // namespace velto::platform::x11
