#include "platform/x11/key_tap.h"
#include "logging/log.h"

#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

// Xlib names its status type with a macro; past this point Status is velto::Status.
#undef Status

namespace velto::platform::x11 {

X11KeyTap::~X11KeyTap() { Stop(); }

Status X11KeyTap::Start(const hotkey::TapConfig& config, ReportFn on_key) {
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
  Status result;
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
        Status st = Apply(config_);
        lock.lock();
        result_ = st;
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
            if (auto st = Apply(config_); !st) {
              logging::Warn("hotkeys lost after a keyboard mapping change", {{"error", st.error()}});
            }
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
  if (pending_) {
    pending_.reset();
    result_ = Fail("the hotkey thread stopped");
    cmd_cv_.notify_all();
  }
}

Status X11KeyTap::Apply(const hotkey::TapConfig& config) {
  Display* dpy = dpy_.get();
  Ungrab();
  auto keycode_of = [dpy](KeySym sym) -> unsigned { return XKeysymToKeycode(dpy, sym); };
  auto plan = PlanGrabs(config.main, layout_, keycode_of);
  if (!plan) return std::unexpected(plan.error());
  std::vector<KeyGrab> all = *plan;
  if (config.hands_free.key_code != -1) {
    auto hf = PlanGrabs(config.hands_free, layout_, keycode_of);
    if (!hf) return FailWrap("hands-free hotkey", hf.error());
    all.insert(all.end(), hf->begin(), hf->end());
  }
  XFlush(dpy);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(all.size());
  for (const KeyGrab& g : all) {
    cookies.push_back(xcb_grab_key_checked(c, 0, root, static_cast<std::uint16_t>(g.modifiers),
                                           static_cast<xcb_keycode_t>(g.keycode),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  grabs_ = all;
  std::optional<Error> failure;
  for (auto cookie : cookies) {
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    if (err == nullptr) continue;
    if (!failure) {
      failure = err->error_code == XCB_ACCESS
                    ? Error("already grabbed by another application")
                    : Error("the display refused the key grab (X error " +
                            std::to_string(err->error_code) + ")");
    }
    std::free(err);
  }
  if (failure) {
    Ungrab();
    return std::unexpected(*failure);
  }
  return Ok();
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
