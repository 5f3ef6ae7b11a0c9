#include "hotkey/tap.h"

#include "logging/log.h"

namespace velto::hotkey {
namespace {

// A hotkey as this desktop names its keys: the Command modifier is the Super key here.
std::string DisplayHotkey(std::string_view hotkey) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t plus = hotkey.find('+', start);
    std::string_view part = hotkey.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    out += ModifierWordBit(part) == kCommandBit ? std::string_view("Super") : part;
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

bool Configured(const HotkeyGrab& g, bool is_main) { return is_main || !g.hotkey.empty(); }

// `report` with every hotkey that resolved failed for `why` (the hook itself was refused).
GrabReport Refused(GrabReport report, const TapConfig& config, const Error& why) {
  for (auto [grab, resolved] : {std::pair{&report.main, &config.main}, {&report.hands_free, &config.hands_free}}) {
    if (resolved->key_code == -1) continue;
    grab->problem = GrabProblem::kFailed;
    grab->cause = why.message();
  }
  return report;
}

}  // namespace

std::string NotInForce(const GrabReport& r) {
  std::string out;
  auto add = [&out](const HotkeyGrab& g, bool is_main) {
    if (!Configured(g, is_main) || g.active) return;
    if (!out.empty()) out += "; ";
    if (!g.hotkey.empty()) out += g.hotkey + ": ";
    out += g.cause.empty() ? "not registered" : g.cause;
  };
  add(r.main, true);
  add(r.hands_free, false);
  return out;
}

std::string_view GrabProblemWord(GrabProblem problem) {
  switch (problem) {
    case GrabProblem::kNone:
      return "";
    case GrabProblem::kTaken:
      return "taken";
    case GrabProblem::kNotInKeymap:
      return "keymap";
    case GrabProblem::kUnknownKey:
      return "unknownKey";
    case GrabProblem::kFailed:
      return "failed";
  }
  return "";
}

std::string GrabProblemText(const HotkeyGrab& grab) {
  if (grab.active) return "";
  const std::string name = grab.hotkey.empty() ? std::string("The shortcut") : DisplayHotkey(grab.hotkey);
  switch (grab.problem) {
    case GrabProblem::kNone:
      return "";
    case GrabProblem::kTaken:
      return name + " is used by another program";
    case GrabProblem::kNotInKeymap:
      return name + " cannot be typed with the current keyboard layout";
    case GrabProblem::kUnknownKey:
      return name + " names a key Velto does not know";
    case GrabProblem::kFailed:
      return name + " could not be registered (" + grab.cause + ")";
  }
  return "";
}

std::string_view HotkeyEventTypeText(HotkeyEventType type) {
  switch (type) {
    case HotkeyEventType::kPress:
      return "Press";
    case HotkeyEventType::kRelease:
      return "Release";
    case HotkeyEventType::kHandsFreeToggle:
      return "HandsFreeToggle";
  }
  return "Unknown";
}

void TapMatcher::Configure(const TapConfig& config) {
  config_ = config;
  ResetPressed();
}

void TapMatcher::ResetPressed() {
  main_pressed_ = false;
  hands_free_pressed_ = false;
}

TapMatcher::Outcome TapMatcher::Handle(const KeyReport& r) {
  using enum HotkeyEventType;
  const std::uint64_t m = r.flags & kModifierMask;
  const ResolvedHotkey& main = config_.main;
  const ResolvedHotkey& hf = config_.hands_free;
  const bool main_on = main.key_code != -1;
  const bool hf_on = hf.key_code != -1;

  if (r.kind == KeyEventKind::kFlagsChanged) {
    if (main_on && main.modifier_only) {
      const bool held = (m & main.flags) == main.flags;
      if (held && !main_pressed_) {
        main_pressed_ = true;
        return {true, kPress};
      }
      if (!held && main_pressed_) {
        main_pressed_ = false;
        return {true, kRelease};
      }
    }
    // A held key hotkey ends as soon as one of its modifiers goes up, whatever is released
    // first, so that a recording never outlives the combination.
    if (main_on && !main.modifier_only && main_pressed_ && (m & main.flags) != main.flags) {
      main_pressed_ = false;
      return {true, kRelease};
    }
    if (hf_on && hf.modifier_only) {
      const bool held = (m & hf.flags) == hf.flags;
      if (held && !hands_free_pressed_) {
        hands_free_pressed_ = true;
        return {true, kHandsFreeToggle};
      }
      if (!held && hands_free_pressed_) {
        hands_free_pressed_ = false;
        return {true, std::nullopt};
      }
    }
    return {false, std::nullopt};
  }

  const bool main_match = main_on && !main.modifier_only && r.key_code == main.key_code &&
                          m == main.flags;
  const bool hf_match = hf_on && !hf.modifier_only && r.key_code == hf.key_code && m == hf.flags;
  const bool main_key_held = main_on && !main.modifier_only && main_pressed_ &&
                             r.key_code == main.key_code;

  if (r.repeat) return {main_match || hf_match || main_key_held, std::nullopt};

  if (r.kind == KeyEventKind::kKeyUp && main_key_held) {
    main_pressed_ = false;
    return {true, kRelease};
  }
  if (main_match) {
    if (r.kind == KeyEventKind::kKeyUp) return {true, kRelease};
    if (main_pressed_) return {true, std::nullopt};
    main_pressed_ = true;
    return {true, kPress};
  }
  if (hf_match) {
    if (r.kind == KeyEventKind::kKeyDown) return {true, kHandsFreeToggle};
    return {true, std::nullopt};
  }
  return {false, std::nullopt};
}

Result<GrabReport> HotkeyTap::StartTapWithChannel(std::string_view hotkey, std::string_view hands_free) {
  queue_.Clear();
  GrabReport configured;
  configured.main.hotkey = std::string(hotkey);
  configured.hands_free.hotkey = std::string(hands_free);
  TapConfig config;
  auto resolve = [](std::string_view text, HotkeyGrab& grab, ResolvedHotkey& into) {
    auto resolved = ResolveHotkey(text);
    if (!resolved) {
      grab.problem = GrabProblem::kUnknownKey;
      grab.cause = resolved.error().message();
      return;
    }
    into = *resolved;
  };
  resolve(hotkey, configured.main, config.main);
  if (!hands_free.empty()) resolve(hands_free, configured.hands_free, config.hands_free);
  {
    std::lock_guard lock(state_mu_);
    matcher_.Configure(config);
  }
  {
    std::lock_guard lock(config_mu_);
    configured_ = configured;
    config_ = config;
    started_ = false;
  }

  GrabReport report = configured;
  if (config.main.key_code != -1 || config.hands_free.key_code != -1) {
    auto held = backend_.Start(config, [this](const KeyReport& r) { HandleKeyReport(r); });
    if (!held) {
      // The hook itself: nothing of it stays, and every hotkey that resolved shares the cause.
      Error refused = Wrap("failed to create event tap (check permissions)", held.error());
      std::lock_guard lock(config_mu_);
      last_ = Refused(report, config, refused);
      return std::unexpected(refused);
    }
    report = Merge(*held);
  }
  if (!report.main.active && !report.hands_free.active) {
    backend_.Stop();
    std::lock_guard lock(config_mu_);
    last_ = report;
    return Fail(NotInForce(report));
  }
  std::lock_guard lock(config_mu_);
  started_ = true;
  return report;
}

GrabReport HotkeyTap::Regrab() {
  TapConfig config;
  {
    std::lock_guard lock(config_mu_);
    if (!started_) return last_;
    config = config_;
  }
  // The same configuration again: the back end lets go of everything and takes what it can.
  auto held = backend_.Start(config, [this](const KeyReport& r) { HandleKeyReport(r); });
  if (!held) {
    std::lock_guard lock(config_mu_);
    return Refused(configured_, config, Wrap("failed to create event tap (check permissions)", held.error()));
  }
  return Merge(*held);
}

GrabReport HotkeyTap::Grabs() {
  {
    std::lock_guard lock(config_mu_);
    if (!started_) return last_;
  }
  return Merge(backend_.Grabs());
}

GrabReport HotkeyTap::Merge(const GrabReport& backend) const {
  std::lock_guard lock(config_mu_);
  GrabReport out = configured_;
  if (config_.main.key_code != -1) {
    out.main = backend.main;
    out.main.hotkey = configured_.main.hotkey;
  }
  if (config_.hands_free.key_code != -1) {
    out.hands_free = backend.hands_free;
    out.hands_free.hotkey = configured_.hands_free.hotkey;
  }
  return out;
}

void HotkeyTap::StopTap() {
  backend_.Stop();
  {
    std::lock_guard lock(state_mu_);
    matcher_.ResetPressed();
  }
  queue_.Clear();
  std::lock_guard lock(config_mu_);
  started_ = false;
  last_ = configured_;  // nothing held; only what the texts themselves lack stays a problem
}

void HotkeyTap::OnHotkeyEvent(HotkeyEventType type, BindingType binding) {
  HotkeyEvent ev{type, binding, std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  if (!queue_.TryPush(ev)) {
    logging::Warn("hotkey event channel full, dropping event",
                  {{"type", HotkeyEventTypeText(type)}});
  }
}

bool HotkeyTap::HandleKeyReport(const KeyReport& report) {
  TapMatcher::Outcome out;
  {
    std::lock_guard lock(state_mu_);
    out = matcher_.Handle(report);
  }
  if (out.event) {
    OnHotkeyEvent(*out.event, *out.event == HotkeyEventType::kHandsFreeToggle
                                  ? BindingType::kHandsFree
                                  : BindingType::kMain);
  }
  return out.swallow;
}

}  // namespace velto::hotkey
