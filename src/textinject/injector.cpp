#include "textinject/injector.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "util/concurrency/one_shot.h"

namespace velto::textinject {
namespace {

std::mutex typing_mu;  // serialises typing across every injector

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The first and the last code point of a UTF-8 text; U+FFFD for a broken sequence.
char32_t Decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return 0xFFFD;
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc >> 6) != 2) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return cp;
}

char32_t FirstCodepoint(std::string_view s) { return s.empty() ? 0 : Decode(s, 0); }

// The last character's bytes.
std::string_view LastCharacter(std::string_view s) {
  if (s.empty()) return s;
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) >> 6) == 2) --i;
  return s.substr(i);
}

bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Punctuation that closes what comes before it and takes no space in front.
bool IsClosing(char32_t c) {
  static constexpr std::u32string_view kClosing = U".,;:!?)]}%\u2026\u00BB\u201D\u2019\u203A";
  return kClosing.find(c) != std::u32string_view::npos;
}

// Scripts written without spaces between words and sentences.
bool IsSpacelessScript(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||   // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||   // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||   // Khmer
         (c >= 0x2E80 && c <= 0x30FF) ||   // CJK radicals and punctuation, kana
         (c >= 0x3100 && c <= 0x31FF) ||   // Bopomofo, kana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||   // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||   // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||   // CJK compatibility ideographs
         (c >= 0xFF00 && c <= 0xFFEF) ||   // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);   // CJK extensions
}

// The watch leaves the paste keystroke's own keys out; should one still reach it, it comes a
// moment after the paste returned: a press this close after the paste is not the user's.
constexpr std::chrono::milliseconds kAfterPaste{100};
// The dictation's own key goes down at the press; presses this close before it count as its.
constexpr std::chrono::milliseconds kBeforePress{250};
// A press the watch saw this close to one of Velto's own hotkey presses is that press (the watch
// and the hotkeys read the display on threads of their own).
constexpr std::chrono::milliseconds kAroundOwnPress{250};
// Enough of Velto's own presses for every dictation within a minute.
constexpr std::size_t kKeptOwnPresses = 256;

}  // namespace

bool SpaceBetweenTexts(std::string_view before, std::string_view after) {
  if (before.empty() || after.empty()) return false;
  const std::string_view last = LastCharacter(before);
  const char32_t b = Decode(last, 0);
  const char32_t a = FirstCodepoint(after);
  return !IsSpace(b) && !IsSpace(a) && !IsClosing(a) && !IsSpacelessScript(b) && !IsSpacelessScript(a);
}

bool IsTerminalClass(std::string_view wm_class) {
  static constexpr std::string_view kTerminals[] = {
      "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
      "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis", "konsole", "org.kde.konsole",
      "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix",
      "com.gexperts.tilix", "alacritty", "kitty", "foot", "footclient", "wezterm",
      "org.wezfurlong.wezterm", "urxvt", "rxvt", "st", "st-256color", "sakura", "guake",
      "tilda", "yakuake", "terminology", "cool-retro-term", "eterm", "roxterm", "deepin-terminal",
      "io.elementary.terminal", "blackbox", "com.raggesilver.blackbox", "contour", "ghostty",
      "com.mitchellh.ghostty", "rio", "warp", "hyper", "tabby", "termite", "x-terminal-emulator",
  };
  const std::string c = Lower(wm_class);
  return std::ranges::find(kTerminals, c) != std::end(kTerminals);
}

std::string_view PasteKeysName(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::kCtrlV:
      return "Ctrl+V";
    case PasteKeys::kCtrlShiftV:
      return "Ctrl+Shift+V";
    case PasteKeys::kShiftInsert:
      return "Shift+Insert";
  }
  return "Ctrl+V";
}

PasteKeys PasteKeysForWindow(std::string_view instance, std::string_view wm_class, bool terminal_entry) {
  // Their default bindings paste with Shift+Insert only (the X terminals paste the primary
  // selection with it, Emacs yanks the clipboard); Ctrl+Shift+V does nothing there.
  static constexpr std::string_view kShiftInsert[] = {
      "xterm", "uxterm", "urxvt", "urxvtc", "rxvt", "rxvt-unicode", "aterm", "eterm", "emacs",
  };
  for (std::string_view c : {instance, wm_class}) {
    if (std::ranges::find(kShiftInsert, Lower(c)) != std::end(kShiftInsert)) return PasteKeys::kShiftInsert;
  }
  if (IsTerminalClass(instance) || IsTerminalClass(wm_class) || terminal_entry) return PasteKeys::kCtrlShiftV;
  return PasteKeys::kCtrlV;
}

TextInjector::TextInjector(PasteKeystroke* paste, Clipboard* clipboard, KeyTyper* typer,
                           InjectorOptions options)
    : paste_(paste),
      typer_(typer),
      clipboard_(clipboard),
      paste_delay_(options.paste_delay),
      paste_time_limit_(options.paste_time_limit),
      continue_within_(options.continue_within) {}

void TextInjector::SetInputWatch(InputWatch* watch) {
  std::lock_guard lock(mu_);
  watch_ = watch;
}

void TextInjector::NotePaste(std::optional<std::uint64_t> window, std::string_view text) {
  std::lock_guard lock(mu_);
  if (!window) {
    last_paste_.reset();
    return;
  }
  last_paste_ = LastPaste{*window, std::chrono::steady_clock::now(), std::string(LastCharacter(text))};
}

void TextInjector::NoteOwnPress(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mu_);
  own_presses_.push_back(at);
  if (own_presses_.size() > kKeptOwnPresses) own_presses_.pop_front();
}

std::string TextInjector::SpacedText(std::string_view text, std::chrono::steady_clock::time_point pressed) {
  std::optional<LastPaste> last;
  InputWatch* watch;
  std::chrono::milliseconds within;
  std::vector<std::chrono::steady_clock::time_point> own;
  {
    std::lock_guard lock(mu_);
    last = last_paste_;
    watch = watch_;
    within = continue_within_;
    own.assign(own_presses_.begin(), own_presses_.end());
  }
  const std::string plain(text);
  if (!last || watch == nullptr || paste_ == nullptr || last->window == 0) return plain;
  if (!SpaceBetweenTexts(last->tail, text)) return plain;
  if (pressed - last->at > within) return plain;
  // The presses between the last paste and this dictation's key, but for those of Velto's own
  // hotkey; none known: no space.
  const auto from = last->at + kAfterPaste;
  const auto to = std::max(from, pressed - kBeforePress);
  std::ranges::sort(own);
  std::optional<bool> moved = false;
  auto look = [&](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    if (moved && !*moved) moved = watch->PressedBetween(a, std::max(a, b));
  };
  auto at = from;
  for (const auto own_press : own) {
    if (own_press + kAroundOwnPress <= at) continue;
    if (own_press - kAroundOwnPress >= to) break;
    look(at, own_press - kAroundOwnPress);
    at = own_press + kAroundOwnPress;
  }
  look(at, to);
  if (!moved || *moved) return plain;
  if (paste_->TargetWindow() != last->window) return plain;
  logging::Info("the dictation goes on from the last one in the same place: a space before it");
  return " " + plain;
}

void TextInjector::SetClipboard(Clipboard* clipboard) {
  std::lock_guard lock(mu_);
  clipboard_ = clipboard;
}

void TextInjector::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

bool TextInjector::IsEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

void TextInjector::SetPreserveClipboard(bool preserve) {
  std::lock_guard lock(mu_);
  preserve_clipboard_ = preserve;
}

Status TextInjector::SimulatePaste(std::string_view text, std::chrono::milliseconds time_limit) {
  if (paste_ == nullptr) return Fail("paste keystroke failed: no paste keystroke on this system");
  // The keystroke runs on a thread of its own so that a display that stops answering cannot
  // hold the caller beyond the time limit; a late keystroke still takes effect, and the
  // injector waits for it when it is destroyed.
  auto done = std::make_shared<OneShot<Status>>();
  PasteKeystroke* paste = paste_;
  Clipboard* clipboard;
  {
    std::lock_guard lock(mu_);
    clipboard = clipboard_;
  }
  // The thread may end after the caller stopped waiting; the injector outlives it (its
  // destructor waits for the keystrokes), so it notes the paste itself.
  pastes_.Start([this, done, paste, clipboard, text = std::string(text)] {
    try {
      const PasteKeys keys = paste->TargetKeys();
      const std::uint64_t window = paste->TargetWindow();
      if (PastesPrimary(keys)) {
        // Without the text there, these keys would paste whatever was selected last.
        Status primary = clipboard != nullptr ? clipboard->SetPrimaryText(text) : Fail("no clipboard to set");
        if (!primary) {
          NotePaste(std::nullopt, text);
          done->Set(FailWrap("cannot set the primary selection for " + std::string(PasteKeysName(keys)),
                             primary.error()));
          return;
        }
      }
      Status sent = paste->SendPaste(keys);
      if (sent) logging::Info("paste keystroke sent", {{"keys", PasteKeysName(keys)}});
      NotePaste(sent ? std::optional<std::uint64_t>(window) : std::nullopt, text);
      done->Set(std::move(sent));
    } catch (...) {
      logging::Error("panic in simulatePaste", {{"panic", FaultText(std::current_exception())}});
      NotePaste(std::nullopt, text);
      done->Set(Fail("fault while sending the keystroke"));
    }
  });
  std::optional<Status> answer = done->WaitFor(time_limit);
  if (!answer) {
    return Fail("paste keystroke failed: no answer within " + std::to_string(time_limit.count()) +
                " ms");
  }
  Status st = std::move(*answer);
  if (!st) return FailWrap("paste keystroke failed", st.error());
  return Ok();
}

Status TextInjector::Insert(std::string_view text) {
  if (text.empty()) return Ok();
  std::chrono::milliseconds delay, limit;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return Fail("text injection is disabled");
    delay = paste_delay_;
    limit = paste_time_limit_;
  }
  try {
    std::this_thread::sleep_for(delay);
    return SimulatePaste(text, limit);
  } catch (...) {
    std::string fault = FaultText(std::current_exception());
    logging::Error("text injection panic recovered", {{"panic", fault}});
    return Fail("panic during text injection: " + fault);
  }
}

Status TextInjector::InsertWithClipboard(std::string_view text) {
  if (text.empty()) return Ok();
  std::chrono::milliseconds delay, limit;
  Clipboard* clipboard;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return Fail("text injection is disabled");
    if (clipboard_ == nullptr) return Fail("clipboard not initialized - call SetClipboard first");
    clipboard = clipboard_;
    delay = paste_delay_;
    limit = paste_time_limit_;
  }
  try {
    if (auto st = clipboard->SetText(text); !st) {
      return FailWrap("failed to set clipboard text", st.error());
    }
    std::this_thread::sleep_for(delay);
    return SimulatePaste(text, limit);
  } catch (...) {
    std::string fault = FaultText(std::current_exception());
    logging::Error("text injection panic recovered", {{"panic", fault}});
    SetEnabled(false);
    return Fail("panic during text injection: " + fault);
  }
}

Status TextInjector::TypeText(std::string_view text) {
  if (text.empty()) return Ok();
  if (typer_ == nullptr) return Fail("failed to type text: no key typing on this system");
  std::lock_guard lock(typing_mu);
  try {
    if (auto st = typer_->TypeText(text); !st) return FailWrap("failed to type text", st.error());
  } catch (...) {
    std::string fault = FaultText(std::current_exception());
    logging::Error("panic in TypeText", {{"panic", fault}});
    return Fail("failed to type text: " + fault);
  }
  return Ok();
}

Status TextInjector::InsertWithFallback(std::string_view text) {
  auto st = InsertWithClipboard(text);
  if (st) return Ok();
  logging::Warn("clipboard paste failed, falling back to typing", {{"error", st.error()}});
  return TypeText(text);
}

}  // namespace velto::textinject
