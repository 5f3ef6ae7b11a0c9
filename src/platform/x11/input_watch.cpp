#include "platform/x11/input_watch.h"
#include "logging/log.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {
namespace {

// Enough for every press between two dictations that could matter.
constexpr std::size_t kKeptPresses = 256;
// An announced keystroke of our own not seen by then is forgotten.
constexpr std::chrono::seconds kOwnPressWait{5};

}  // namespace

X11InputWatch::~X11InputWatch() { Stop(); }

Status X11InputWatch::Start() {
  std::lock_guard api(api_mu_);
  if (thread_.joinable()) return Ok();
  DisplayPtr dpy = OpenDisplay();
  if (!dpy) return Fail("cannot open display " + DisplayName());
  int event = 0, error = 0;
  if (!XQueryExtension(dpy.get(), "XInputExtension", &xi_opcode_, &event, &error)) {
    return Fail("the display offers no XInput2");
  }
  // From 2.1 on, raw events reach every client that asks, whoever holds a grab.
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy.get(), &major, &minor) != Success || major < 2) {
    return Fail("the display offers no XInput2");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(dpy.get(), DefaultRootWindow(dpy.get()), &mask, 1);
  XSync(dpy.get(), False);
  dpy_ = std::move(dpy);
  ReadModifiers();
  {
    std::lock_guard lock(mu_);
    watching_ = true;
    presses_.clear();
    own_.clear();
  }
  wakeup_.emplace();
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  return Ok();
}

void X11InputWatch::Stop() {
  std::lock_guard api(api_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wakeup_->Signal();
  thread_.join();
  thread_ = std::jthread();
  if (lost_.exchange(false)) ForgetDisplay(dpy_.release());
  dpy_.reset();
  wakeup_.reset();
  std::lock_guard lock(mu_);
  watching_ = false;
}

std::optional<bool> X11InputWatch::PressedBetween(TimePoint from, TimePoint to) {
  std::lock_guard lock(mu_);
  if (!watching_) return std::nullopt;
  return std::ranges::any_of(presses_, [&](TimePoint t) { return t > from && t <= to; });
}

void X11InputWatch::ExpectOwnPress(unsigned keycode) {
  std::lock_guard lock(mu_);
  own_.emplace_back(keycode, std::chrono::steady_clock::now());
}

void X11InputWatch::ReadModifiers() {
  modifiers_.clear();
  if (XModifierKeymap* map = XGetModifierMapping(dpy_.get())) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      if (map->modifiermap[i] != 0) modifiers_.insert(map->modifiermap[i]);
    }
    XFreeModifiermap(map);
  }
}

void X11InputWatch::Press(std::optional<unsigned> keycode) {
  const TimePoint now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  while (!own_.empty() && now - own_.front().second > kOwnPressWait) own_.pop_front();
  if (keycode) {
    auto own = std::ranges::find_if(own_, [&](const auto& o) { return o.first == *keycode; });
    if (own != own_.end()) {
      own_.erase(own);
      return;
    }
  }
  presses_.push_back(now);
  if (presses_.size() > kKeptPresses) presses_.pop_front();
}

void X11InputWatch::Run(std::stop_token stop) {
  Display* dpy = dpy_.get();
  while (!stop.stop_requested()) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        ReadModifiers();
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(dpy, &ev.xcookie)) continue;
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      if (ev.xcookie.evtype == XI_RawKeyPress) {
        const auto keycode = static_cast<unsigned>(raw->detail);
        if (!modifiers_.contains(keycode)) Press(keycode);
      } else if (ev.xcookie.evtype == XI_RawButtonPress) {
        // Buttons 4 to 7 are the wheel, which scrolls without moving the caret.
        if (raw->detail < 4 || raw->detail > 7) Press(std::nullopt);
      }
      XFreeEventData(dpy, &ev.xcookie);
    }
    if (stop.stop_requested()) break;
    if (!WaitForInput(dpy, *wakeup_)) {
      logging::Warn("the input watch lost the display", {{"display", DisplayName()}});
      lost_ = true;
      std::lock_guard lock(mu_);
      watching_ = false;
      break;
    }
    wakeup_->Clear();
  }
}

}  // namespace velto::platform::x11
