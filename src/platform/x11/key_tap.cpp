#include "platform/x11/key_tap.h"
#include "logging/log.h"

#include <algorithm>
#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {

X11KeyTap::~X11KeyTap() { Stop(); }

Result<hotkey::GrabReport> X11KeyTap::Start(const hotkey::TapConfig& config, ReportFn on_key) {
  std::lock_guard api(api_mu_);
  bool ended;
  {
    std::lock_guard lock(cmd_mu_);
    ended = finished_;
  }
  if (ended) StopLocked();  // the display went away: start over with a new connection
  if (!thread_.joinable()) {
    dpy_ = OpenDisplay();
    if (!dpy_) return Fail("cannot open display " + DisplayName());
    wakeup_.emplace();
    {
      std::lock_guard lock(cmd_mu_);
      finished_ = false;
    }
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  Result<hotkey::GrabReport> result;
  {
    std::unique_lock lock(cmd_mu_);
    pending_ = config;
    on_key_ = std::move(on_key);
    result_.reset();
    wakeup_->Signal();
    cmd_cv_.wait(lock, [&] { return result_.has_value(); });
    result = *result_;
  }
  if (!result) StopLocked();
  return result;
}

void X11KeyTap::Stop() {
  std::lock_guard api(api_mu_);
  StopLocked();
}

hotkey::GrabReport X11KeyTap::Grabs() {
  std::lock_guard lock(cmd_mu_);
  return held_;
}

void X11KeyTap::StopLocked() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wakeup_->Signal();
  thread_.join();
  thread_ = std::jthread();
  bool lost;
  {
    std::lock_guard lock(cmd_mu_);
    lost = lost_;
    lost_ = false;
    held_ = {};
  }
  // A connection whose server went away is not touched again, not even to close it.
  if (lost) ForgetDisplay(dpy_.release());
  dpy_.reset();
  wakeup_.reset();
}

void X11KeyTap::Run(std::stop_token stop) {
  Display* dpy = dpy_.get();
  XkbSetDetectableAutoRepeat(dpy, True, nullptr);
  // The end of each active grab arrives as a focus change on the root window.
  XSelectInput(dpy, DefaultRootWindow(dpy), FocusChangeMask);
  layout_ = ReadModifierLayout(dpy);
  bool lost = false;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(cmd_mu_);
      if (pending_) {
        config_ = *pending_;
        pending_.reset();
        report_ = on_key_;
        lock.unlock();
        hotkey::GrabReport held = Apply(config_);
        lock.lock();
        held_ = held;
        result_ = held;
        cmd_cv_.notify_all();
      }
    }
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case KeyPress:
        case KeyRelease:
          HandleKey(ev);
          break;
        case FocusOut:
          // Keys pressed during the grab and released after it were never seen going up.
          if (ev.xfocus.mode == NotifyUngrab) down_.clear();
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          if (ev.xmapping.request != MappingPointer) {
            layout_ = ReadModifierLayout(dpy);
            hotkey::GrabReport held = Apply(config_);
            for (auto [grab, which] : {std::pair{&held.main, "main"}, {&held.hands_free, "hands-free"}}) {
              if (grab->problem != hotkey::GrabProblem::kNone) {
                logging::Error("hotkey lost after a keyboard mapping change",
                               {{"binding", which}, {"error", grab->cause}});
              }
            }
            std::lock_guard lock(cmd_mu_);
            held_ = held;
          }
          break;
        default:
          break;
      }
    }
    if (stop.stop_requested()) break;
    if (!WaitForInput(dpy, *wakeup_)) {
      logging::Error("hotkey tap lost the display", {{"display", DisplayName()}});
      lost = true;
      break;
    }
    wakeup_->Clear();
  }
  if (!lost) {
    Ungrab();
    XSync(dpy, False);
  }
  // A Start still waiting (the thread ended on a poll failure) must not wait for ever.
  std::lock_guard lock(cmd_mu_);
  finished_ = true;
  lost_ = lost;
  for (auto [grab, resolved] : {std::pair{&held_.main, &config_.main}, {&held_.hands_free, &config_.hands_free}}) {
    *grab = {};
    if (lost && resolved->key_code != -1) {
      grab->problem = hotkey::GrabProblem::kFailed;
      grab->cause = "the connection to the display was lost";
    }
  }
  if (pending_) {
    pending_.reset();
    result_ = Fail("the hotkey thread stopped");
    cmd_cv_.notify_all();
  }
}

hotkey::GrabReport X11KeyTap::Apply(const hotkey::TapConfig& config) {
  Ungrab();
  hotkey::GrabReport held;
  GrabHotkey(config.main, held.main);
  GrabHotkey(config.hands_free, held.hands_free);
  return held;
}

void X11KeyTap::GrabHotkey(const hotkey::ResolvedHotkey& hotkey, hotkey::HotkeyGrab& result) {
  if (hotkey.key_code == -1) return;
  Display* dpy = dpy_.get();
  auto keycode_of = [dpy](KeySym sym) -> unsigned { return XKeysymToKeycode(dpy, sym); };
  auto plan = PlanGrabs(hotkey, layout_, keycode_of);
  if (!plan) {
    result.problem = hotkey::GrabProblem::kNotInKeymap;
    result.cause = plan.error().message();
    return;
  }
  // Keys the other hotkey holds already (both hotkeys the same) are not grabbed twice, so that
  // letting go of this one never lets go of the other's.
  std::vector<KeyGrab> mine;
  for (const KeyGrab& g : *plan) {
    if (std::ranges::find(grabs_, g) == grabs_.end()) mine.push_back(g);
  }
  XFlush(dpy);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(mine.size());
  for (const KeyGrab& g : mine) {
    cookies.push_back(xcb_grab_key_checked(c, 0, root, static_cast<std::uint16_t>(g.modifiers),
                                           static_cast<xcb_keycode_t>(g.keycode),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  std::optional<hotkey::HotkeyGrab> failure;
  for (auto cookie : cookies) {
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    if (err == nullptr) continue;
    if (!failure) {
      failure.emplace();
      if (err->error_code == XCB_ACCESS) {
        failure->problem = hotkey::GrabProblem::kTaken;
        failure->cause = "already grabbed by another application";
      } else {
        failure->problem = hotkey::GrabProblem::kFailed;
        failure->cause = "the display refused the key grab (X error " + std::to_string(err->error_code) + ")";
      }
    }
    std::free(err);
  }
  if (failure) {
    // Letting go of a grab that failed is harmless: the server only removes grabs of our own.
    for (const KeyGrab& g : mine) {
      xcb_ungrab_key(c, static_cast<xcb_keycode_t>(g.keycode), root, static_cast<std::uint16_t>(g.modifiers));
    }
    xcb_flush(c);
    result = *failure;
    return;
  }
  grabs_.insert(grabs_.end(), mine.begin(), mine.end());
  result.active = true;
}

void X11KeyTap::Ungrab() {
  if (grabs_.empty()) return;
  Display* dpy = dpy_.get();
  XFlush(dpy);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  for (const KeyGrab& g : grabs_) {
    xcb_ungrab_key(c, static_cast<xcb_keycode_t>(g.keycode), root,
                   static_cast<std::uint16_t>(g.modifiers));
  }
  xcb_flush(c);
  grabs_.clear();
}

void X11KeyTap::HandleKey(XEvent& ev) {
  Display* dpy = dpy_.get();
  const unsigned kc = ev.xkey.keycode;
  const bool press = ev.type == KeyPress;
  bool repeat = false;
  if (press) {
    repeat = !down_.insert(kc).second;
  } else {
    // Without detectable auto-repeat a repeat is a release and a press with the same time.
    if (XEventsQueued(dpy, QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(dpy, &next);
      if (next.type == KeyPress && next.xkey.keycode == kc && next.xkey.time == ev.xkey.time) {
        XNextEvent(dpy, &next);
        ev = next;
        repeat = true;
      }
    }
    if (!repeat) down_.erase(kc);
  }
  const bool down = ev.type == KeyPress;
  const std::uint64_t before = layout_.Flags(ev.xkey.state);
  const std::uint64_t bit = layout_.BitOfKeycode(kc);
  hotkey::KeyReport r;
  r.key_code = CodeForKeycode(dpy, kc);
  r.repeat = repeat;
  if (bit != 0) {
    r.kind = hotkey::KeyEventKind::kFlagsChanged;
    bool other_down = false;
    for (unsigned k : down_) {
      if (k != kc && layout_.BitOfKeycode(k) == bit) other_down = true;
    }
    r.flags = down || other_down ? before | bit : before & ~bit;
  } else {
    r.kind = down ? hotkey::KeyEventKind::kKeyDown : hotkey::KeyEventKind::kKeyUp;
    r.flags = before;
  }
  if (report_) report_(r);
}

}  // namespace velto::platform::x11
