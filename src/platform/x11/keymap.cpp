#include "platform/x11/keymap.h"

#include <algorithm>
#include <set>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {
namespace {

struct CodeSym {
  int code;
  KeySym sym;
};

// The one table between the key table's codes and X key symbols. Cmd is the Super key.
constexpr CodeSym kCodeSyms[] = {
    {0, XK_a}, {11, XK_b}, {8, XK_c}, {2, XK_d}, {14, XK_e}, {3, XK_f}, {5, XK_g}, {4, XK_h},
    {34, XK_i}, {38, XK_j}, {40, XK_k}, {37, XK_l}, {46, XK_m}, {45, XK_n}, {31, XK_o},
    {35, XK_p}, {12, XK_q}, {15, XK_r}, {1, XK_s}, {17, XK_t}, {32, XK_u}, {9, XK_v},
    {13, XK_w}, {7, XK_x}, {16, XK_y}, {6, XK_z},
    {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6}, {26, XK_7},
    {28, XK_8}, {25, XK_9}, {29, XK_0},
    {24, XK_equal}, {27, XK_minus}, {33, XK_bracketleft}, {30, XK_bracketright},
    {39, XK_apostrophe}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {47, XK_period}, {50, XK_grave},
    {49, XK_space}, {36, XK_Return}, {48, XK_Tab}, {53, XK_Escape}, {51, XK_BackSpace},
    {117, XK_Delete}, {115, XK_Home}, {119, XK_End}, {116, XK_Prior}, {121, XK_Next},
    {123, XK_Left}, {124, XK_Right}, {126, XK_Up}, {125, XK_Down},
    {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
    {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
    {80, XK_F19}, {90, XK_F20},
    {56, XK_Shift_L}, {60, XK_Shift_R}, {59, XK_Control_L}, {62, XK_Control_R},
    {58, XK_Alt_L}, {61, XK_Alt_R}, {55, XK_Super_L}, {54, XK_Super_R}, {57, XK_Caps_Lock},
};

constexpr std::uint64_t kBits[4] = {hotkey::kShiftBit, hotkey::kControlBit,
                                    hotkey::kAlternateBit, hotkey::kCommandBit};

}  // namespace

KeySym KeysymForCode(int code) {
  for (const auto& cs : kCodeSyms) {
    if (cs.code == code) return cs.sym;
  }
  return NoSymbol;
}

int CodeForKeysym(KeySym sym) {
  if (sym >= XK_A && sym <= XK_Z) sym = sym - XK_A + XK_a;
  if (sym == XK_Meta_L) sym = XK_Alt_L;
  if (sym == XK_Meta_R || sym == XK_ISO_Level3_Shift) sym = XK_Alt_R;
  if (sym == XK_KP_Enter) sym = XK_Return;
  for (const auto& cs : kCodeSyms) {
    if (cs.sym == sym) return cs.code;
  }
  return -1;
}

int CodeForKeycode(Display* dpy, unsigned keycode) {
  KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
  int code = CodeForKeysym(sym);
  return code >= 0 ? code : kUnnamedKeyBase + static_cast<int>(keycode);
}

unsigned ModifierLayout::XMask(std::uint64_t flags) const {
  unsigned m = 0;
  for (int i = 0; i < 4; ++i) {
    if (flags & kBits[i]) m |= masks[i];
  }
  return m;
}

std::uint64_t ModifierLayout::Flags(unsigned state) const {
  std::uint64_t f = 0;
  for (int i = 0; i < 4; ++i) {
    if (state & masks[i]) f |= kBits[i];
  }
  return f;
}

std::uint64_t ModifierLayout::BitOfKeycode(unsigned keycode) const {
  for (int i = 0; i < 4; ++i) {
    if (std::ranges::find(keycodes[i], keycode) != keycodes[i].end()) return kBits[i];
  }
  return 0;
}

ModifierLayout ReadModifierLayout(Display* dpy) {
  ModifierLayout layout;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (map == nullptr) return layout;
  const int per = map->max_keypermod;
  // Mod1..Mod5: find the ones holding Alt, Super and Num Lock.
  std::set<unsigned> alt_mods, super_mods;
  for (int mod = 3; mod < 8; ++mod) {
    for (int k = 0; k < per; ++k) {
      KeyCode kc = map->modifiermap[mod * per + k];
      if (kc == 0) continue;
      KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
      if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) {
        layout.masks[2] = 1u << mod;
      } else if (sym == XK_Super_L || sym == XK_Super_R) {
        layout.masks[3] = 1u << mod;
      } else if (sym == XK_Num_Lock) {
        layout.num_lock = 1u << mod;
      }
    }
  }
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < 4; ++i) {
      if (layout.masks[i] != (1u << mod)) continue;
      for (int k = 0; k < per; ++k) {
        KeyCode kc = map->modifiermap[mod * per + k];
        if (kc != 0) layout.keycodes[i].push_back(kc);
      }
    }
  }
  XFreeModifiermap(map);
  return layout;
}

Result<std::vector<KeyGrab>> PlanGrabs(const hotkey::ResolvedHotkey& hk,
                                       const ModifierLayout& layout,
                                       const std::function<unsigned(KeySym)>& keycode_of) {
  const std::string name = hotkey::KeyNameForCode(hk.key_code).value_or("?");
  const unsigned locks[4] = {0, LockMask, layout.num_lock, LockMask | layout.num_lock};
  std::set<KeyGrab> grabs;
  if (!hk.modifier_only) {
    KeySym sym = KeysymForCode(hk.key_code);
    unsigned kc = sym == NoSymbol ? 0 : keycode_of(sym);
    if (kc == 0) return Fail("no keycode for key " + name + " in the current keymap");
    const unsigned mods = layout.XMask(hk.flags);
    for (unsigned lock : locks) grabs.insert({kc, mods | lock});
  } else {
    const std::uint64_t required = hk.flags & hotkey::kModifierMask;
    for (int i = 0; i < 4; ++i) {
      if (!(required & kBits[i])) continue;
      if (layout.keycodes[i].empty()) {
        return Fail("no keycode for key " + name + " in the current keymap");
      }
      const std::uint64_t others = required & ~kBits[i];
      std::vector<std::uint64_t> free;
      for (int j = 0; j < 4; ++j) {
        if (!(required & kBits[j])) free.push_back(kBits[j]);
      }
      for (unsigned subset = 0; subset < (1u << free.size()); ++subset) {
        std::uint64_t extra = 0;
        for (size_t j = 0; j < free.size(); ++j) {
          if (subset & (1u << j)) extra |= free[j];
        }
        const unsigned mods = layout.XMask(others | extra);
        for (unsigned kc : layout.keycodes[i]) {
          for (unsigned lock : locks) grabs.insert({kc, mods | lock});
        }
      }
    }
  }
  return std::vector<KeyGrab>(grabs.begin(), grabs.end());
}

}  // namespace velto::platform::x11
