#include "app/hotkey_ops.h"

#include <algorithm>
#include <format>

#include "logging/log.h"

namespace velto::app {

namespace {

// The hotkeys of a report with a text, as the health check lists them.
std::vector<HotkeyState> StatesOf(const hotkey::GrabReport& report) {
  std::vector<HotkeyState> out;
  for (auto [grab, role] : {std::pair{&report.main, "hold"}, {&report.hands_free, "handsFree"}}) {
    if (grab->hotkey.empty()) continue;
    out.push_back({role, grab->hotkey, grab->active, std::string(hotkey::GrabProblemWord(grab->problem)),
                   hotkey::GrabProblemText(*grab)});
  }
  return out;
}

// The messages of the hotkeys not in force, each a sentence.
std::string Sentences(const std::vector<HotkeyState>& hotkeys) {
  std::string out;
  for (const HotkeyState& h : hotkeys) {
    if (h.message.empty()) continue;
    if (!out.empty()) out += ' ';
    out += h.message + ".";
  }
  return out;
}

}  // namespace

Json ToJson(const HotkeyHealthStatus& s) {
  Json j = Json::object();
  j["registered"] = s.registered;
  j["accessibilityGranted"] = s.accessibility_granted;
  j["needsRestart"] = s.needs_restart;
  if (!s.error.empty()) j["error"] = s.error;
  Json list = Json::array();
  for (const HotkeyState& h : s.hotkeys) {
    Json e = Json::object();
    e["role"] = h.role;
    e["hotkey"] = h.hotkey;
    e["registered"] = h.registered;
    if (!h.problem.empty()) e["problem"] = h.problem;
    if (!h.message.empty()) e["message"] = h.message;
    list.push_back(std::move(e));
  }
  j["hotkeys"] = std::move(list);
  return j;
}

void HotkeyOps::ScheduleRegistration(const shell::CancelToken& ctx) {
  logging::Debug("registering ApplicationStarted event listener");
  auto guard = std::make_shared<OnceGuard>();
  if (shell::Shell* shell = core_.Handles().shell; shell != nullptr) {
    shell->Subscribe(shell::AppEvent::kApplicationStarted, [this, guard] {
      logging::Debug("ApplicationStarted event received");
      RegisterOnce(guard, "events.Common.ApplicationStarted");
    });
    shell->Subscribe(shell::AppEvent::kLaunchFinished, [this, guard] {
      logging::Debug("LaunchFinished event received");
      RegisterOnce(guard, "events.LaunchFinished");
    });
  }
  core_.StartDelayed(ctx, core_.Deps().hotkey_fallback_delay,
                     [this, guard] { RegisterOnce(guard, "timer fallback"); });
}

bool HotkeyOps::Registered() {
  std::lock_guard lock(mu_);
  return registered_;
}

void HotkeyOps::RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source) {
  Announcement outcome;
  {
    std::lock_guard lock(guard->mu);  // held through the registration: later triggers wait
    if (!guard->registered) {
      logging::Debug("registering hotkeys", {{"source", source}});
      guard->registered = true;
      std::lock_guard hotkeys(core_.HotkeySettingsMutex());
      // A page may have registered them already (a retry asked for before start-up got here).
      if (core_.Deps().hotkeys->IsRegistered()) {
        logging::Debug("hotkeys already registered", {{"source", source}});
        attempted_ = true;
      } else {
        outcome = RegisterHotkeys();
      }
    }
  }
  Announce(outcome);
  if (core_.Deps().on_hotkey_trigger) core_.Deps().on_hotkey_trigger(source);
}

void HotkeyOps::Announce(const Announcement& a) {
  if (a.event != nullptr) core_.Emit(a.event, a.data);
}

HotkeyOps::Announcement HotkeyOps::Failure(const std::string& error) {
  std::shared_ptr<PermissionsPort> perms = core_.Permissions();
  bool granted = perms != nullptr && perms->AccessibilityStatus() == "granted";
  Json data = Json::object();
  data["error"] = error;
  data["accessibilityGranted"] = granted;
  return {"hotkey:registration-failed", std::move(data)};
}

HotkeyOps::Announcement HotkeyOps::RegisterHotkeys(bool announce_failure) {
  Announcement outcome;
  attempted_ = true;
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  std::string hotkey = kDefaultHotkey;
  std::string hands_free = kDefaultHandsFreeHotkey;
  if (auto store = core_.Settings()) {
    settings::Settings s = store->GetSettings();
    if (!s.Hotkey.empty()) {
      hotkey = s.Hotkey;
      if (!s.HandsFreeHotkey.empty()) hands_free = s.HandsFreeHotkey;
    }
  }
  auto started = hotkeys.StartWithRelease(
      hotkey, hands_free, [this] { dictation_.OnHotkeyPressed(); },
      [this] { dictation_.OnHotkeyReleased(); });
  {
    std::lock_guard lock(mu_);
    registered_ = started.has_value();
  }
  if (!started) {
    // A hotkey another program holds leaves the other registered: the log says which is which.
    logging::Warn("failed to register global hotkey",
                   {{"error", started.error()}, {"registered", hotkeys.IsRegistered()}});
    if (announce_failure) outcome = Failure(started.error().message());
  } else {
    logging::Info("global hotkeys registered successfully");
    outcome = {"hotkey:registration-success", nullptr};
  }
  hotkeys.SetHandsFreeCallback([this](bool enabled) { dictation_.OnHandsFreeToggle(enabled); });
  return outcome;
}

Status HotkeyOps::StartHotkeyRecording() {
  ShellHandles h = core_.Handles();
  auto started = core_.Deps().hotkeys->StartRecordingWithEmitter(h.shell != nullptr ? &recorder_events_ : nullptr);
  if (started) recording_ = true;
  if (!started && h.Windows()) {
    Json data = Json::object();
    data["error"] = started.error().message();
    data["context"] = "recording";
    core_.Emit("hotkey:error", data);
  }
  return started;
}

void HotkeyOps::StopHotkeyRecording() {
  core_.Deps().hotkeys->StopRecording();
  recording_ = false;
}

Status HotkeyOps::StartHotkeyTest(std::string main_hotkey, std::string hands_free_hotkey) {
  Announcement outcome;
  Status result = TestHotkeys(main_hotkey, hands_free_hotkey, outcome);
  Announce(outcome);
  return result;
}

Status HotkeyOps::TestHotkeys(const std::string& main_hotkey, const std::string& hands_free_hotkey,
                              Announcement& outcome) {
  std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  hotkeys.Stop();
  auto emit_if_valid = [this](const char* name) {
    if (core_.ContextValid()) core_.Emit(name, nullptr);
  };
  auto started = hotkeys.StartWithRelease(
      main_hotkey, hands_free_hotkey, [emit_if_valid] { emit_if_valid("hotkey:test:pressed"); },
      [emit_if_valid] { emit_if_valid("hotkey:test:released"); });
  if (!started) {
    // Told as the user would want it: which combination, and why.
    std::string why = Sentences(StatesOf(hotkeys.Grabs()));
    if (why.empty()) {
      why = started.error().message();
    } else {
      why.pop_back();  // the final full stop: the page adds its own words after it
    }
    // No test keys remain (one of them may be registered): back to the configured ones, unless
    // the hotkeys are paused.
    hotkeys.Stop();
    test_mode_ = false;
    if (!paused_) outcome = RegisterHotkeys();
    return Fail(std::format("failed to register test hotkey: {}", why));
  }
  hotkeys.SetHandsFreeCallback([emit_if_valid](bool) { emit_if_valid("hotkey:test:handsfree"); });
  test_mode_ = true;
  return Ok();
}

Status HotkeyOps::StopHotkeyTest() {
  Announcement outcome;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    if (!test_mode_) return Ok();
    core_.Deps().hotkeys->Stop();
    test_mode_ = false;
    // A pause holds until ResumeHotkeys.
    if (!paused_) outcome = RegisterHotkeys();
  }
  Announce(outcome);
  return Ok();
}

Status HotkeyOps::PauseHotkeys() {
  std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
  if (test_mode_) return Ok();
  core_.Deps().hotkeys->Stop();
  paused_ = true;
  logging::Info("hotkeys paused");
  return Ok();
}

Status HotkeyOps::ResumeHotkeys() {
  Announcement outcome;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    if (test_mode_) {
      paused_ = false;
      return Ok();
    }
    if (!paused_) return Ok();
    paused_ = false;
    // Saved hotkeys may have been registered during the pause: they are kept as they are.
    if (!core_.Deps().hotkeys->IsRegistered()) outcome = RegisterHotkeys();
  }
  Announce(outcome);
  logging::Info("hotkeys resumed");
  return Ok();
}

HotkeyOps::Access HotkeyOps::InputAccess() {
  std::shared_ptr<PermissionsPort> perms = core_.AwaitPermissions();
  if (perms == nullptr) return {false, "Velto cannot tell whether this display lets it control input."};
  permissions::PermissionsState state = perms->GetPermissionsState();
  return {state.accessibility == permissions::kGranted, state.accessibility_problem};
}

HotkeyOps::Announcement HotkeyOps::Repair(bool announce_failure) {
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  // Nothing registered, or a port that cannot say which hotkey holds: register anew.
  if (!hotkeys.IsRegistered() || hotkeys.Grabs().main.hotkey.empty()) {
    hotkeys.Stop();
    return RegisterHotkeys(announce_failure);
  }
  std::string missing = hotkey::NotInForce(hotkeys.Regrab());
  if (missing.empty()) {
    logging::Info("global hotkeys registered successfully");
    std::lock_guard lock(mu_);
    registered_ = true;
    return {"hotkey:registration-success", nullptr};
  }
  std::string error = "hotkey not registered: " + missing;
  logging::Warn("failed to register global hotkey", {{"error", error}, {"registered", true}});
  return announce_failure ? Failure(error) : Announcement{};
}

HotkeyHealthStatus HotkeyOps::Health(const Access& access, bool may_retry, Announcement& outcome) {
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  auto in_force = [&hotkeys](const hotkey::GrabReport& r) {
    if (!hotkeys.IsRegistered()) return false;
    if (r.main.hotkey.empty()) return true;  // the port can say no more
    return r.main.active && (r.hands_free.hotkey.empty() || r.hands_free.active);
  };
  hotkey::GrabReport report = hotkeys.Grabs();
  bool all = in_force(report);
  if (may_retry && access.granted && !all && !paused_ && !test_mode_ && attempted_ && !dictation_.IsTranscribing()) {
    auto now = core_.Deps().now();
    bool due;
    {
      std::lock_guard lock(mu_);
      due = !last_auto_retry_ || now - *last_auto_retry_ >= kHealthRetryInterval;
      if (due) last_auto_retry_ = now;
    }
    if (due) {
      logging::Info("accessibility granted but hotkeys not registered, auto-retrying");
      // Its failure is this check's answer; an event would only bring the next check.
      outcome = Repair(false);
      report = hotkeys.Grabs();
      all = in_force(report);
    }
  }
  HotkeyHealthStatus s;
  s.registered = all;
  s.accessibility_granted = access.granted;
  s.hotkeys = StatesOf(report);
  std::string errors;
  if (!access.granted) {
    errors = access.problem.empty() ? "Velto cannot control input on this display." : access.problem;
  }
  if (!all) {
    std::string why = Sentences(s.hotkeys);
    // A cause nobody can name (or one only a new start might mend): a restart may help.
    bool unexplained = why.empty();
    bool failed = std::ranges::any_of(s.hotkeys, [](const HotkeyState& h) { return h.problem == "failed"; });
    if (why.empty()) why = paused_ ? "Hotkeys are paused while shortcuts are edited." : "Hotkeys could not be registered.";
    s.needs_restart = access.granted && !paused_ && (unexplained || failed);
    errors += (errors.empty() ? "" : " ") + why;
  }
  s.error = errors;
  return s;
}

// Input control is asked before HotkeySettingsMutex is taken: early in start-up it waits for the
// permissions service.
HotkeyHealthStatus HotkeyOps::CheckHotkeyHealth() {
  Access access = InputAccess();
  Announcement outcome;
  HotkeyHealthStatus s;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    s = Health(access, true, outcome);
  }
  Announce(outcome);
  return s;
}

HotkeyHealthStatus HotkeyOps::RetryHotkeyRegistration() {
  Access access = InputAccess();
  Announcement outcome, none;
  HotkeyHealthStatus s;
  {
    std::lock_guard hotkeys_lock(core_.HotkeySettingsMutex());
    outcome = Repair(true);
    s = Health(access, false, none);
  }
  Announce(outcome);
  return s;
}

std::pair<bool, std::string> HotkeyOps::ValidateHotkey(std::string hotkey) {
  HotkeyValidationResult r = ValidateHotkeyString(hotkey);
  return {r.valid, r.error};
}

HotkeyValidationResult HotkeyOps::ValidateHotkeyDetailed(std::string hotkey) {
  return ValidateHotkeyString(hotkey);
}

Status HotkeyOps::Restart(const std::string& hotkey, const std::string& hands_free_hotkey) {
  HotkeyPort& hotkeys = *core_.Deps().hotkeys;
  hotkeys.Stop();
  attempted_ = true;
  auto started = hotkeys.StartWithRelease(
      hotkey, hands_free_hotkey, [this] { dictation_.OnHotkeyPressed(); },
      [this] { dictation_.OnHotkeyReleased(); });
  {
    std::lock_guard lock(mu_);
    registered_ = started.has_value();
  }
  // The hotkey service keeps its hands-free callback across registrations: after a test of the
  // shortcuts it is still the test's, which only tells the page and leaves hands-free mode on in
  // the handler (so that the next press of the hold key merely ends it). Any test is over now.
  hotkeys.SetHandsFreeCallback([this](bool enabled) { dictation_.OnHandsFreeToggle(enabled); });
  test_mode_ = false;
  if (started) return Ok();
  // Said as the user would want it: which combination, and why.
  std::string why = Sentences(StatesOf(hotkeys.Grabs()));
  if (why.empty()) return started;
  why.pop_back();
  return Fail(why);
}

std::string HotkeyOps::GetConfiguredHotkey() {
  if (auto store = core_.AwaitSettings()) {
    std::string hotkey = store->GetSettings().Hotkey;
    if (!hotkey.empty()) return hotkey;
  }
  return kDefaultHotkey;
}

void HotkeyOps::RequestHotkeyUpdate() { core_.Emit("settings:hotkey", GetConfiguredHotkey()); }

}  // namespace velto::app
