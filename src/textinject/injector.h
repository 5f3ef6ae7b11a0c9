// Text injection: the finished text is on the clipboard and reaches the focused application by
// a synthetic paste keystroke. Typing key by key is the fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/concurrency/thread_group.h"
#include "util/error.h"

namespace velto::textinject {

// The desktop shell's clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status SetText(std::string_view text) = 0;
  // The primary selection, which X terminals paste with Shift+Insert.
  virtual Status SetPrimaryText(std::string_view) { return Fail("no primary selection on this system"); }
};

// The keystrokes that paste.
enum class PasteKeys { kCtrlV, kCtrlShiftV, kShiftInsert };

// "Ctrl+V", "Ctrl+Shift+V" or "Shift+Insert".
std::string_view PasteKeysName(PasteKeys keys);

// Whether the keys paste the primary selection (which must then hold the text too) rather
// than, or as well as, the clipboard: Shift+Insert does in the X terminals.
inline bool PastesPrimary(PasteKeys keys) { return keys == PasteKeys::kShiftInsert; }

// The paste keystroke a window accepts, by its window class (WM_CLASS instance and class) and
// whether its desktop entry calls it a terminal emulator: Shift+Insert for the X terminals whose
// only default paste it is (xterm, urxvt and their kin) and for Emacs (where Ctrl+V scrolls);
// Ctrl+Shift+V for the other terminals; Ctrl+V everywhere else.
PasteKeys PasteKeysForWindow(std::string_view instance, std::string_view wm_class, bool terminal_entry);

// Sends the paste keystroke to the focused application.
class PasteKeystroke {
 public:
  virtual ~PasteKeystroke() = default;
  // The keys the focused window accepts.
  virtual PasteKeys TargetKeys() = 0;
  virtual Status SendPaste(PasteKeys keys) = 0;
  // The focused window, as the desktop names it; 0 when it cannot tell.
  virtual std::uint64_t TargetWindow() { return 0; }
};

// The user's presses that may move the caret: keys other than modifiers, pointer buttons other
// than the wheel, the paste keystroke's own keys left out. Only their times are kept, never which
// key it was.
class InputWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~InputWatch() = default;
  // Whether such a press came after `from` and up to `to`; none when the desktop does not tell.
  virtual std::optional<bool> PressedBetween(TimePoint from, TimePoint to) = 0;
};

// Whether a space goes between the end of one pasted text and the start of the next, by their
// characters alone: not when either side is white space already, not before closing punctuation,
// not beside a script written without spaces (Chinese, Japanese, Thai, Lao, Khmer, Burmese).
bool SpaceBetweenTexts(std::string_view before, std::string_view after);

// Types a UTF-8 text into the focused application as synthetic key presses.
class KeyTyper {
 public:
  virtual ~KeyTyper() = default;
  virtual Status TypeText(std::string_view text) = 0;
};

// True when a window class (WM_CLASS instance or class) names a terminal emulator, whose paste
// keystroke is Ctrl+Shift+V rather than Ctrl+V.
bool IsTerminalClass(std::string_view wm_class);

struct InjectorOptions {
  // A pause before the paste keystroke. None is needed: the clipboard is filled before Insert is
  // called, and the keystroke's back end waits for the user's modifier keys to be up.
  std::chrono::milliseconds paste_delay{0};
  // A paste keystroke that has not finished by then counts as failed.
  std::chrono::milliseconds paste_time_limit{1500};
  // A dictation pasted into the same window this soon after the last one's paste, with no press
  // between that may have moved the caret, goes on from it (SpacedText).
  std::chrono::milliseconds continue_within{60000};
};

class TextInjector {
 public:
  // The collaborators may be null and must outlive the injector; its destructor waits for a
  // paste keystroke still under way.
  explicit TextInjector(PasteKeystroke* paste, Clipboard* clipboard = nullptr,
                        KeyTyper* typer = nullptr, InjectorOptions options = {});

  // Hands over the shell's clipboard (used by InsertWithClipboard only).
  void SetClipboard(Clipboard* clipboard);
  // Hands over the watch of the user's presses (null: none; SpacedText then adds nothing). It
  // must outlive the injector.
  void SetInputWatch(InputWatch* watch);

  // The text to paste for a dictation whose key went down at `pressed`: with one space before it
  // when it goes on from the text the last paste put in the same place, so that two dictations
  // in a row read as two sentences. That is so only when the last paste went through into the
  // window focused now, its paste was at most `continue_within` before the press, nothing was
  // pressed in between that may have moved the caret (a key other than a modifier, a click; the
  // dictation's own hotkey is the press itself), and the characters on both sides want a space
  // (SpaceBetweenTexts). Anything the desktop cannot tell counts against the space: an empty
  // field, a new line or another field gets none.
  std::string SpacedText(std::string_view text, std::chrono::steady_clock::time_point pressed);
  // A key of Velto's own hotkey went down at `at` (a dictation started or stopped, or one that
  // pasted nothing): the grab kept it from the focused window, so SpacedText does not count the
  // press the watch saw then as one that may have moved the caret.
  void NoteOwnPress(std::chrono::steady_clock::time_point at);

  // Pastes what the caller has already put on the clipboard, with the keys the focused window
  // accepts (for keys that paste the primary selection, the text is put there first) and logs
  // which keys were sent. An empty text does nothing. Fails with "text injection is disabled" or
  // "paste keystroke failed: <cause>"; the clipboard keeps the text either way.
  Status Insert(std::string_view text);
  void SetEnabled(bool enabled);
  bool IsEnabled();
  void SetPreserveClipboard(bool preserve);
  // Puts the text on the clipboard, then pastes.
  Status InsertWithClipboard(std::string_view text);
  // Types the text key by key; one typing at a time in the whole process.
  Status TypeText(std::string_view text);
  // InsertWithClipboard, and typing when that fails.
  Status InsertWithFallback(std::string_view text);

 private:
  // `text` goes to the primary selection when the target's keys paste that.
  Status SimulatePaste(std::string_view text, std::chrono::milliseconds time_limit);
  // Remembers where and when a text was pasted (none: the paste failed).
  void NotePaste(std::optional<std::uint64_t> window, std::string_view text);

  // The last paste that went through.
  struct LastPaste {
    std::uint64_t window = 0;
    std::chrono::steady_clock::time_point at;
    std::string tail;  // the text's last character (UTF-8)
  };

  PasteKeystroke* paste_;
  KeyTyper* typer_;
  // Lock order: mu_ is a leaf, never held while the clipboard, the keystroke or the typer
  // runs; typing across every injector is serialised by a process-wide lock taken alone.
  std::mutex mu_;
  Clipboard* clipboard_;             // guarded by mu_
  bool preserve_clipboard_ = false;  // guarded by mu_
  std::chrono::milliseconds paste_delay_;       // guarded by mu_
  std::chrono::milliseconds paste_time_limit_;  // guarded by mu_
  std::chrono::milliseconds continue_within_;   // guarded by mu_
  bool enabled_ = true;                         // guarded by mu_
  InputWatch* watch_ = nullptr;                 // guarded by mu_
  std::optional<LastPaste> last_paste_;         // guarded by mu_
  std::deque<std::chrono::steady_clock::time_point> own_presses_;  // guarded by mu_: the latest, oldest first
  ThreadGroup pastes_;  // keystrokes on threads of their own; last member, joined first
};

}  // namespace velto::textinject
