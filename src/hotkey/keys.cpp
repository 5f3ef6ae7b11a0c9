#include "hotkey/keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace velto::hotkey {
namespace {

struct KeyEntry {
  const char* name;
  int code;
};

// Order matters only for KeyNameForCode: the first name of a code is the one reported.
constexpr KeyEntry kKeys[] = {
    {"A", 0}, {"B", 11}, {"C", 8}, {"D", 2}, {"E", 14}, {"F", 3}, {"G", 5}, {"H", 4},
    {"I", 34}, {"J", 38}, {"K", 40}, {"L", 37}, {"M", 46}, {"N", 45}, {"O", 31}, {"P", 35},
    {"Q", 12}, {"R", 15}, {"S", 1}, {"T", 17}, {"U", 32}, {"V", 9}, {"W", 13}, {"X", 7},
    {"Y", 16}, {"Z", 6},
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28},
    {"9", 25}, {"0", 29},
    {"Equal", 24}, {"=", 24}, {"Minus", 27}, {"-", 27}, {"LeftBracket", 33}, {"[", 33},
    {"RightBracket", 30}, {"]", 30}, {"Quote", 39}, {"'", 39}, {"Semicolon", 41}, {";", 41},
    {"Backslash", 42}, {"\\", 42}, {"Comma", 43}, {",", 43}, {"Slash", 44}, {"/", 44},
    {"Period", 47}, {".", 47}, {"Grave", 50}, {"`", 50},
    {"Space", 49}, {"Enter", 36}, {"Return", 36}, {"Tab", 48}, {"Esc", 53}, {"Escape", 53},
    {"Delete", 51}, {"Backspace", 51}, {"ForwardDelete", 117}, {"Home", 115}, {"End", 119},
    {"PageUp", 116}, {"PageDown", 121}, {"Left", 123}, {"Right", 124}, {"Up", 126},
    {"Down", 125},
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98},
    {"F8", 100}, {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F13", 105},
    {"F14", 107}, {"F15", 113}, {"F16", 106}, {"F17", 64}, {"F18", 79}, {"F19", 80},
    {"F20", 90},
    {"Shift", 56}, {"RightShift", 60}, {"Control", 59}, {"Ctrl", 59}, {"RightControl", 62},
    {"Option", 58}, {"Alt", 58}, {"RightOption", 61}, {"Command", 55}, {"Cmd", 55},
    {"RightCommand", 54}, {"CapsLock", 57}, {"Function", 63}, {"Fn", 63},
};

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitParts(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = s.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(Trim(s.substr(start)));
      return parts;
    }
    parts.push_back(Trim(s.substr(start, plus - start)));
    start = plus + 1;
  }
}

}  // namespace

std::uint64_t ModifierWordBit(std::string_view part) {
  std::string lower(Trim(part));
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "shift") return kShiftBit;
  if (lower == "ctrl" || lower == "control") return kControlBit;
  if (lower == "alt" || lower == "option") return kAlternateBit;
  if (lower == "cmd" || lower == "command") return kCommandBit;
  return 0;
}

const std::unordered_map<std::string, int>& KeyNameMap() {
  static const std::unordered_map<std::string, int> map = [] {
    std::unordered_map<std::string, int> m;
    for (const auto& k : kKeys) m.emplace(k.name, k.code);
    return m;
  }();
  return map;
}

std::optional<std::string> KeyNameForCode(int code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return std::string(k.name);
  }
  return std::nullopt;
}

bool IsModifierKey(int code) { return ModifierBitOfKey(code) != 0; }

std::uint64_t ModifierBitOfKey(int code) {
  switch (code) {
    case kKeyRightCommand:
    case kKeyCommand:
      return kCommandBit;
    case kKeyShift:
    case kKeyRightShift:
      return kShiftBit;
    case kKeyOption:
    case kKeyRightOption:
      return kAlternateBit;
    case kKeyControl:
    case kKeyRightControl:
      return kControlBit;
    default:
      return 0;
  }
}

std::uint64_t ParseModifiers(std::string_view hotkey) {
  std::uint64_t mask = 0;
  for (auto part : SplitParts(hotkey)) mask |= ModifierWordBit(part);
  return mask;
}

std::string GetKeyName(std::string_view hotkey) {
  if (hotkey.empty()) return "";
  return std::string(SplitParts(hotkey).back());
}

std::optional<int> LookupKey(std::string_view name) {
  const auto& map = KeyNameMap();
  if (auto it = map.find(std::string(name)); it != map.end()) return it->second;
  std::string upper(name);
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (auto it = map.find(upper); it != map.end()) return it->second;
  return std::nullopt;
}

Result<ResolvedHotkey> ResolveHotkey(std::string_view hotkey) {
  std::string name = GetKeyName(hotkey);
  auto code = LookupKey(name);
  if (!code) return Fail("unknown key: " + name);
  ResolvedHotkey r;
  r.key_code = *code;
  r.flags = ParseModifiers(hotkey);
  if (IsModifierKey(*code)) {
    r.modifier_only = true;
    r.flags |= ModifierBitOfKey(*code);
  }
  return r;
}

}  // namespace velto::hotkey
