// Hotkey handlers, the recording overlay's placement and events, and the effective context of a
// dictation.
#include <cmath>

#include "app/app.h"
#include "logging/log.h"

namespace velto::app {
namespace {

constexpr shell::Rect kFallbackWorkArea{0, 0, 1920, 1080};
constexpr int kPillWidth = 100;
constexpr int kPillHeight = 40;
constexpr int kBottomMargin = 40;

}  // namespace

void App::OnHotkeyPressed() {
  bool has_ctx;
  bool running;
  {
    std::lock_guard lock(state_mu_);
    has_ctx = ctx_.has_value();
    running = transcription_running_;
  }
  if (!has_ctx) {
    logging::Warn("context not available for hotkey handler");
    return;
  }
  if (running) return;
  if (!IsReady()) {
    logging::Warn("transcription service not ready yet");
    return;
  }
  context_detector_.DetectActiveApp();
  ShowOverlay();
  StartTranscription(SelectedLanguage());
}

void App::OnHotkeyReleased() {
  bool has_ctx;
  {
    std::lock_guard lock(state_mu_);
    has_ctx = ctx_.has_value();
  }
  if (!has_ctx) {
    logging::Warn("context not available for hotkey handler");
    return;
  }
  if (IsTranscribing()) StopTranscription();
}

void App::OnHandsFreeToggle(bool enabled) {
  {
    std::lock_guard lock(state_mu_);
    if (!ctx_) return;
    hands_free_ = enabled;
  }
  if (enabled) {
    logging::Info("hands-free mode enabled - starting continuous recording");
    if (IsReady()) {
      context_detector_.DetectActiveApp();
      ShowOverlayHandsFree();
      StartTranscription(SelectedLanguage());
    }
    Emit("hands-free:start", nullptr);
  } else {
    logging::Info("hands-free mode disabled - stopping recording");
    if (IsTranscribing()) StopTranscription();
    Emit("hands-free:stop", nullptr);
  }
}

void App::ToggleHandsFreeMode() { deps_.hotkeys->ToggleHandsFreeMode(); }

bool App::IsHandsFreeMode() {
  std::lock_guard lock(state_mu_);
  return hands_free_;
}

bool App::IsContextValid() {
  std::lock_guard lock(state_mu_);
  return ctx_.has_value() && !ctx_->Cancelled() && shell_ != nullptr && main_window_ != nullptr;
}

bool App::OverlayVisible() {
  std::lock_guard lock(state_mu_);
  return overlay_visible_;
}

void App::ShowOverlay() { ShowOverlayWith(false); }
void App::ShowOverlayHandsFree() { ShowOverlayWith(true); }

void App::ShowOverlayWith(bool hands_free) {
  if (!IsContextValid()) return;
  shell::Window* overlay;
  {
    std::lock_guard lock(state_mu_);
    overlay = overlay_window_;
    if (overlay == nullptr) return;
    overlay_visible_ = true;
  }
  context::AppContext last = context_detector_.GetLastContext();
  auto [category, personality] = GetEffectiveContext();
  auto store = Settings();
  bool is_override = store != nullptr && !store->GetActiveOverridePersonality().empty();

  Json data = Json::object();
  data["state"] = "recording";
  data["overlayMode"] = true;
  if (hands_free) data["handsFree"] = true;
  data["appName"] = last.name;
  data["category"] = category;
  data["personality"] = personality;
  data["isOverride"] = is_override;
  Emit("overlay:show", data);

  PositionOverlayOnMainWindowScreen(kPillWidth, kPillHeight);
  overlay->Show();
  overlay->SetAlwaysOnTop(true);
}

void App::HideOverlay() {
  shell::Window* overlay;
  {
    std::lock_guard lock(state_mu_);
    overlay = overlay_window_;
    if (overlay == nullptr) return;
    overlay_visible_ = false;
  }
  Emit("overlay:hide", nullptr);
  overlay->Hide();
}

// Hides the overlay only while no newer dictation has started since the one that asks.
void App::HideOverlayOf(std::uint64_t generation) {
  {
    std::lock_guard lock(state_mu_);
    if (overlay_generation_ != generation) {
      logging::Debug("overlay hide skipped: a newer dictation shows it");
      ++skipped_hides_;
      return;
    }
  }
  HideOverlay();
}

void App::PositionOverlayOnMainWindowScreen(int pill_width, int pill_height) {
  shell::Window* overlay;
  {
    std::lock_guard lock(state_mu_);
    overlay = overlay_window_;
  }
  if (overlay == nullptr) return;
  shell::Rect area = GetScreenWorkArea();
  int x = area.x + (area.width - pill_width) / 2;
  int y = area.y + area.height - pill_height - kBottomMargin;
  std::optional<shell::Screen> screen = overlay->CurrentScreen();
  if (!screen) {
    overlay->SetPosition(x, y);
    return;
  }
  float factor = static_cast<float>(screen->scale);
  if (factor < 1.0f) factor = 1.0f;
  overlay->SetPosition(static_cast<int>(std::trunc(static_cast<float>(x) * factor)),
                       static_cast<int>(std::trunc(static_cast<float>(y) * factor)));
}

void App::ResizeOverlay(int width, int height) {
  shell::Window* overlay;
  {
    std::lock_guard lock(state_mu_);
    overlay = overlay_window_;
  }
  if (overlay == nullptr) return;
  overlay->SetSize(width, height);
  PositionOverlayOnMainWindowScreen(width, height);
}

shell::Rect App::GetScreenWorkArea() {
  shell::Shell* shell;
  shell::Window* main;
  {
    std::lock_guard lock(state_mu_);
    shell = shell_;
    main = main_window_;
  }
  if (shell == nullptr) return kFallbackWorkArea;
  std::vector<shell::Screen> screens = shell->Screens();
  if (!screens.empty() && main != nullptr) {
    shell::Rect b = main->Bounds();
    int cx = b.x + b.width / 2;
    int cy = b.y + b.height / 2;
    for (const auto& s : screens) {
      if (s.bounds.x <= cx && cx < s.bounds.x + s.bounds.width && s.bounds.y <= cy &&
          cy < s.bounds.y + s.bounds.height) {
        return s.work_area;
      }
    }
  }
  if (main != nullptr) {
    if (auto s = main->CurrentScreen()) return s->work_area;
  }
  for (const auto& s : screens) {
    if (s.primary) return s.work_area;
  }
  if (!screens.empty()) return screens.front().work_area;
  return kFallbackWorkArea;
}

std::pair<std::string, std::string> App::GetEffectiveContext() {
  auto store = Settings();
  if (store) {
    std::string override_personality = store->GetActiveOverridePersonality();
    if (!override_personality.empty()) return {"general", override_personality};
  }
  context::AppContext last = context_detector_.GetLastContext();
  std::string category;
  if (store && store->GetDisableAutoContext()) {
    category = store->GetDefaultCategory();
  } else {
    category = last.category;
  }
  if (category.empty()) category = "general";
  if (store && !last.bundle_id.empty() && store->HasAppContext(last.bundle_id)) {
    category = "app:" + last.bundle_id;
  }
  std::string personality = store ? store->GetSelectedPersonality(category) : "original";
  return {category, personality};
}

}  // namespace velto::app
