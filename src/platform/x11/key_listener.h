// The key recorder's listener on X11: XInput2 raw key events on the root window, read on a
// thread of its own with its own display connection, only while a recording runs. Raw events
// reach us whoever holds the keyboard, and nothing is taken from the focused application.
// Keys are never logged.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "hotkey/recorder.h"
#include "platform/x11/display.h"
#include "platform/x11/keymap.h"

namespace velto::platform::x11 {

class X11KeyListener final : public hotkey::KeyListener {
 public:
  X11KeyListener() = default;
  ~X11KeyListener() override;
  X11KeyListener(const X11KeyListener&) = delete;
  X11KeyListener& operator=(const X11KeyListener&) = delete;

  // Fails with "cannot open display <name>" or "the display offers no XInput2".
  Status Start(ReportFn on_key) override;
  void Stop() override;

 private:
  void Run(std::stop_token stop);
  void Handle(unsigned keycode, bool press);

  std::mutex api_mu_;
  DisplayPtr dpy_;
  std::optional<Wakeup> wakeup_;
  std::jthread thread_;
  int xi_opcode_ = 0;
  std::atomic<bool> lost_{false};  // the display went away

  // Owned by the thread.
  ReportFn report_;
  ModifierLayout layout_;
  std::set<unsigned> down_;
};

}  // namespace velto::platform::x11
