// The user's presses on X11 that may move the caret: XInput2 raw key and button presses on the
// root window, read on a thread of its own with its own display connection. Modifier keys and the
// wheel are left out, and so are the paste keystroke's own keys (X11PasteKeystroke announces them).
// Only the time of each press is kept, never which key it was; the keys are never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/x11/display.h"
#include "textinject/injector.h"

namespace velto::platform::x11 {

class X11InputWatch final : public textinject::InputWatch {
 public:
  X11InputWatch() = default;
  ~X11InputWatch() override;
  X11InputWatch(const X11InputWatch&) = delete;
  X11InputWatch& operator=(const X11InputWatch&) = delete;

  // Fails with "cannot open display <name>" or "the display offers no XInput2"; the watch then
  // tells nothing (PressedBetween answers none).
  Status Start();
  void Stop();

  std::optional<bool> PressedBetween(TimePoint from, TimePoint to) override;
  // The next press of `keycode` (within a few seconds) is the paste keystroke's, not the user's.
  void ExpectOwnPress(unsigned keycode);

 private:
  void Run(std::stop_token stop);
  void ReadModifiers();
  void Press(std::optional<unsigned> keycode);

  std::mutex api_mu_;  // serialises Start and Stop
  DisplayPtr dpy_;
  std::optional<Wakeup> wakeup_;
  std::jthread thread_;
  int xi_opcode_ = 0;
  std::atomic<bool> lost_{false};  // the display went away

  // Lock order: mu_ is a leaf.
  std::mutex mu_;
  bool watching_ = false;              // mu_: presses are being seen
  std::deque<TimePoint> presses_;      // mu_: the latest presses, oldest first
  std::deque<std::pair<unsigned, TimePoint>> own_;  // mu_: keystrokes of our own yet to be seen

  // Owned by the thread.
  std::set<unsigned> modifiers_;
};

}  // namespace velto::platform::x11
