// Synthetic keyboard input through XTest: the paste keystroke and typing a text.
#pragma once

#include <chrono>
#include <string_view>

#include "permissions/permissions.h"
#include "platform/x11/input_watch.h"
#include "textinject/injector.h"

namespace velto::platform::x11 {

// The paste keys of the active window's class (textinject::PasteKeysForWindow; a terminal also
// by its desktop entry's categories), sent through XTest.
// The keys are sent once no key is down any more, waiting at most `modifier_wait`: the user's
// fingers may still be on the hotkey's Ctrl and Shift, which would turn Ctrl+V into
// Ctrl+Shift+V, or on its key, whose grab would take the keystroke from the focused window.
// `watch` (may be null; it must outlive this) is told the keystroke's own keys, which are not the
// user's presses.
class X11PasteKeystroke final : public textinject::PasteKeystroke {
 public:
  explicit X11PasteKeystroke(std::chrono::milliseconds modifier_wait = std::chrono::milliseconds(1000),
                             X11InputWatch* watch = nullptr)
      : modifier_wait_(modifier_wait), watch_(watch) {}
  textinject::PasteKeys TargetKeys() override;
  // Fails with "cannot open display <name>", "the display offers no XTest" or
  // "no keycode for <key> in the current keymap".
  Status SendPaste(textinject::PasteKeys keys) override;
  // The active window (_NET_ACTIVE_WINDOW, else the input focus).
  std::uint64_t TargetWindow() override;

 private:
  std::chrono::milliseconds modifier_wait_;
  X11InputWatch* watch_;
};

// Types each character as a key press; a character with no key in the keymap is typed through
// a spare keycode mapped to it for the moment.
class X11KeyTyper final : public textinject::KeyTyper {
 public:
  explicit X11KeyTyper(std::chrono::milliseconds pace = std::chrono::milliseconds(4))
      : pace_(pace) {}
  Status TypeText(std::string_view text) override;

 private:
  std::chrono::milliseconds pace_;
};

// Input control is possible when the display offers XTest and XInput2.
class X11InputAccessProbe final : public permissions::InputAccessProbe {
 public:
  // Both when the display cannot be opened.
  std::vector<std::string> MissingInputExtensions() override;
};

}  // namespace velto::platform::x11
