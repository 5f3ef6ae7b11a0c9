#include "platform/x11/paste.h"
#include "logging/log.h"
#include "platform/xdg/desktop_entry.h"
#include "platform/x11/display.h"
#include "platform/x11/frontmost.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {
namespace {

Result<DisplayPtr> OpenWithXTest() {
  DisplayPtr dpy = OpenDisplay();
  if (!dpy) return Fail("cannot open display " + DisplayName());
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor)) {
    return Fail("the display offers no XTest");
  }
  return dpy;
}

// Decodes UTF-8; invalid bytes become U+FFFD.
std::vector<char32_t> Codepoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Whether any key is down on the keyboard.
bool AnyKeyDown(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char byte) { return byte != 0; });
}

// Waits until no key is down, for at most `limit`; false when one still is. A modifier still
// down would change the keystroke (Ctrl+V into Ctrl+Shift+V), and the key of the hotkey that was
// held keeps the hotkey's grab, which would take the keystroke from the focused window: a held
// hotkey ends when one of its modifiers goes up, its key may go up a moment later.
bool WaitForKeysUp(Display* d, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (AnyKeyDown(d)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

KeySym KeysymOf(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

}  // namespace

textinject::PasteKeys X11PasteKeystroke::TargetKeys() {
  auto win = QueryActiveWindow();
  if (!win) return textinject::PasteKeys::kCtrlV;
  textinject::PasteKeys keys = textinject::PasteKeysForWindow(win->instance, win->wm_class, false);
  if (keys == textinject::PasteKeys::kCtrlV) {
    // A terminal the table does not know may say so in its desktop entry.
    auto entry = xdg::FindDesktopEntry(win->instance, win->wm_class);
    if (entry && entry->terminal_emulator) keys = textinject::PasteKeys::kCtrlShiftV;
  }
  logging::Debug("paste target", {{"instance", win->instance}, {"class", win->wm_class},
                                  {"keys", textinject::PasteKeysName(keys)}});
  return keys;
}

std::uint64_t X11PasteKeystroke::TargetWindow() {
  auto win = QueryActiveWindow();
  return win ? win->window : 0;
}

Status X11PasteKeystroke::SendPaste(textinject::PasteKeys keys) {
  auto dpy = OpenWithXTest();
  if (!dpy) return std::unexpected(dpy.error());
  Display* d = dpy->get();
  struct Key {
    KeySym sym;
    const char* name;
  };
  std::vector<Key> chord;
  switch (keys) {
    case textinject::PasteKeys::kCtrlV:
      chord = {{XK_Control_L, "Control"}, {XK_v, "V"}};
      break;
    case textinject::PasteKeys::kCtrlShiftV:
      chord = {{XK_Control_L, "Control"}, {XK_Shift_L, "Shift"}, {XK_v, "V"}};
      break;
    case textinject::PasteKeys::kShiftInsert:
      chord = {{XK_Shift_L, "Shift"}, {XK_Insert, "Insert"}};
      break;
  }
  std::vector<KeyCode> codes;
  for (const Key& k : chord) {
    const KeyCode kc = XKeysymToKeycode(d, k.sym);
    if (kc == 0) return Fail(std::string("no keycode for ") + k.name + " in the current keymap");
    codes.push_back(kc);
  }
  if (!WaitForKeysUp(d, modifier_wait_)) {
    logging::Warn("keys still down: the paste keystroke is sent with them",
                  {{"waited_ms", modifier_wait_.count()}});
  }
  // The last key of the chord is the one that is not a modifier: not the user's press.
  if (watch_ != nullptr) watch_->ExpectOwnPress(codes.back());
  // Modifiers down in order, the key, then up in reverse order.
  bool sent = true;
  for (KeyCode kc : codes) sent = XTestFakeKeyEvent(d, kc, True, CurrentTime) && sent;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) sent = XTestFakeKeyEvent(d, *it, False, CurrentTime) && sent;
  XSync(d, False);
  if (!sent) return Fail("the display refused the synthetic keystroke");
  return Ok();
}

Status X11KeyTyper::TypeText(std::string_view text) {
  auto dpy = OpenWithXTest();
  if (!dpy) return std::unexpected(dpy.error());
  Display* d = dpy->get();
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);

  // Keycodes without symbols, borrowed for characters the keymap lacks.
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  std::vector<KeyCode> spares;
  if (KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per)) {
    for (int kc = max_kc; kc >= min_kc; --kc) {
      bool empty = true;
      for (int k = 0; k < per; ++k) {
        if (syms[(kc - min_kc) * per + k] != NoSymbol) empty = false;
      }
      if (empty) spares.push_back(static_cast<KeyCode>(kc));
    }
    XFree(syms);
  }

  struct Stroke {
    KeyCode keycode;
    bool shift;
  };
  const std::vector<char32_t> cps = Codepoints(text);
  bool sent = true;
  size_t i = 0;
  while (i < cps.size()) {
    // One batch: every character up to the point where the spare keycodes run out. Each
    // missing character gets a keycode of its own, mapped before the batch is typed, so that
    // no application reads a keycode after it has been given another meaning.
    std::map<KeySym, KeyCode> borrowed;
    std::vector<Stroke> strokes;
    for (; i < cps.size(); ++i) {
      const KeySym sym = KeysymOf(cps[i]);
      KeyCode kc = XKeysymToKeycode(d, sym);
      bool need_shift = false;
      if (kc != 0 && XkbKeycodeToKeysym(d, kc, 0, 0) != sym) {
        need_shift = XkbKeycodeToKeysym(d, kc, 0, 1) == sym && shift != 0;
        if (!need_shift) kc = 0;
      }
      if (kc == 0) {
        if (auto it = borrowed.find(sym); it != borrowed.end()) {
          kc = it->second;
        } else if (borrowed.size() < spares.size()) {
          kc = spares[borrowed.size()];
          borrowed.emplace(sym, kc);
        } else if (spares.empty()) {
          return Fail("no spare keycode to type a character the keymap lacks");
        } else {
          break;  // typed in the next batch
        }
      }
      strokes.push_back({kc, need_shift});
    }
    for (const auto& [sym, kc] : borrowed) {
      KeySym pair[2] = {sym, sym};
      XChangeKeyboardMapping(d, kc, 2, pair, 1);
    }
    XSync(d, False);
    if (!borrowed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Stroke& s : strokes) {
      if (s.shift) sent = XTestFakeKeyEvent(d, shift, True, CurrentTime) && sent;
      sent = XTestFakeKeyEvent(d, s.keycode, True, CurrentTime) && sent;
      sent = XTestFakeKeyEvent(d, s.keycode, False, CurrentTime) && sent;
      if (s.shift) sent = XTestFakeKeyEvent(d, shift, False, CurrentTime) && sent;
      XSync(d, False);
      if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    }
    if (!borrowed.empty()) {
      // Give the application time to read the borrowed keys before they go back to nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (const auto& [sym, kc] : borrowed) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, kc, 2, none, 1);
      }
      XSync(d, False);
    }
  }
  if (!sent) return Fail("the display refused the synthetic keystrokes");
  return Ok();
}

std::vector<std::string> X11InputAccessProbe::MissingInputExtensions() {
  DisplayPtr dpy = OpenDisplay();
  if (!dpy) return {"XTEST", "XInput2"};
  std::vector<std::string> missing;
  int ev = 0, err = 0, major = 0, minor = 0, opcode = 0;
  if (!XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor)) missing.push_back("XTEST");
  int xi_major = 2, xi_minor = 0;
  if (!XQueryExtension(dpy.get(), "XInputExtension", &opcode, &ev, &err) ||
      XIQueryVersion(dpy.get(), &xi_major, &xi_minor) != Success || xi_major < 2) {
    missing.push_back("XInput2");
  }
  return missing;
}

}  // namespace velto::platform::x11
