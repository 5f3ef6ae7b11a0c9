// The hotkey tap on X11: passive key grabs on the root window (with the Caps Lock and Num Lock
// variants), so the hotkeys reach only Velto, and a thread of its own with its own display
// connection that reports what the grabs deliver. Auto-repeats are marked by tracking which
// keys are down.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "hotkey/tap.h"
#include "platform/x11/display.h"
#include "platform/x11/keymap.h"

union _XEvent;

namespace velto::platform::x11 {

class X11KeyTap final : public hotkey::KeyTap {
 public:
  X11KeyTap() = default;
  ~X11KeyTap() override;
  X11KeyTap(const X11KeyTap&) = delete;
  X11KeyTap& operator=(const X11KeyTap&) = delete;

  // Grabs each hotkey on its own; one that cannot be grabbed ("no keycode for key <name> in the
  // current keymap", "already grabbed by another application") leaves the other grabbed. Fails
  // with "cannot open display <name>" or "the hotkey thread stopped"; nothing stays then.
  Result<hotkey::GrabReport> Start(const hotkey::TapConfig& config, ReportFn on_key) override;
  hotkey::GrabReport Grabs() override;
  void Stop() override;

 private:
  void StopLocked();
  void Run(std::stop_token stop);
  hotkey::GrabReport Apply(const hotkey::TapConfig& config);
  // Grabs one hotkey's keys beside those already held; on any refusal lets go of the ones it
  // took and says why.
  void GrabHotkey(const hotkey::ResolvedHotkey& hotkey, hotkey::HotkeyGrab& result);
  void Ungrab();
  void HandleKey(::_XEvent& ev);

  std::mutex api_mu_;  // serialises Start and Stop
  DisplayPtr dpy_;
  std::optional<Wakeup> wakeup_;
  std::jthread thread_;

  // The command slot between Start and the thread.
  std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::optional<hotkey::TapConfig> pending_;
  std::optional<Result<hotkey::GrabReport>> result_;
  hotkey::GrabReport held_;  // cmd_mu_: what the grabs hold now
  ReportFn on_key_;  // written under cmd_mu_ with a command, read on the thread
  bool finished_ = false;  // the thread has ended (stopped or lost the display); cmd_mu_
  bool lost_ = false;      // the display went away; cmd_mu_

  // Owned by the thread.
  hotkey::TapConfig config_;
  ModifierLayout layout_;
  std::vector<KeyGrab> grabs_;
  std::set<unsigned> down_;
  ReportFn report_;
};

}  // namespace velto::platform::x11
