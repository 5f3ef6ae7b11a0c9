#include "textinject/injector.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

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
      paste_time_limit_(options.paste_time_limit) {}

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
  pastes_.Start([done, paste, clipboard, text = std::string(text)] {
    try {
      const PasteKeys keys = paste->TargetKeys();
      if (PastesPrimary(keys)) {
        // Without the text there, these keys would paste whatever was selected last.
        Status primary = clipboard != nullptr ? clipboard->SetPrimaryText(text) : Fail("no clipboard to set");
        if (!primary) {
          done->Set(FailWrap("cannot set the primary selection for " + std::string(PasteKeysName(keys)),
                             primary.error()));
          return;
        }
      }
      Status sent = paste->SendPaste(keys);
      if (sent) logging::Info("paste keystroke sent", {{"keys", PasteKeysName(keys)}});
      done->Set(std::move(sent));
    } catch (...) {
      logging::Error("panic in simulatePaste", {{"panic", FaultText(std::current_exception())}});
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
