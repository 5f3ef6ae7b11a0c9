#include "hotkey/tap.h"

#include "logging/log.h"

namespace velto::hotkey {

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

Status HotkeyTap::StartTapWithChannel(std::string_view hotkey, std::string_view hands_free) {
  queue_.Clear();
  auto main = ResolveHotkey(hotkey);
  if (!main) return std::unexpected(main.error());
  TapConfig config;
  config.main = *main;
  if (!hands_free.empty()) {
    if (auto hf = ResolveHotkey(hands_free)) config.hands_free = *hf;
  }
  {
    std::lock_guard lock(state_mu_);
    matcher_.Configure(config);
  }
  auto st = backend_.Start(config, [this](const KeyReport& r) { HandleKeyReport(r); });
  if (!st) return FailWrap("failed to create event tap (check permissions)", st.error());
  return Ok();
}

void HotkeyTap::StopTap() {
  backend_.Stop();
  {
    std::lock_guard lock(state_mu_);
    matcher_.ResetPressed();
  }
  queue_.Clear();
}

void HotkeyTap::OnHotkeyEvent(HotkeyEventType type, BindingType binding) {
  HotkeyEvent ev{type, binding, std::chrono::system_clock::now()};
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
