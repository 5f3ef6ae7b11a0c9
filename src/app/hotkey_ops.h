// Hotkeys: the registration of the global hotkeys at start-up (once, by whichever trigger comes
// first), and the hotkey operations of the pages (not available yet).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/core.h"
#include "app/dictation.h"
#include "shell/shell.h"

namespace velto::app {

class HotkeyOps : public AppPart {
 public:
  HotkeyOps(AppCore& core, Dictation& dictation) : AppPart(core), dictation_(dictation) {}

  // Registers the hotkeys on the first of: the shell's start events, a fallback timer.
  void ScheduleRegistration(const shell::CancelToken& ctx);
  // The last registration succeeded.
  bool Registered();

 private:
  // Shared by the registration triggers of one start-up.
  struct OnceGuard {
    // Guards `registered` and is held through the registration, which calls the hotkey service
    // and emits: later triggers wait for it. Taken before any other lock, only by the triggers.
    std::mutex mu;
    bool registered = false;
  };
  void RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source);
  void RegisterHotkeys();

  Dictation& dictation_;

  std::mutex mu_;  // guards registered_; a leaf lock (may be taken while a OnceGuard's is held)
  bool registered_ = false;
};

}  // namespace velto::app
