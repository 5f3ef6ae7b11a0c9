/*
 * Keeps the overlay's visibility, the size the page last asked for and a generation counter under
 * mu_, and drives the overlay and main windows through the shell. Each dictation show, and each
 * NextGeneration call, raises the generation. HideOverlayOf compares its own generation with the
 * current one, so a delayed hide from an older dictation does nothing once a newer one has claimed
 * the overlay. Showing emits "overlay:show" with the dictation's context for the page, then sizes
 * the overlay and places it at the bottom centre of a screen's work area chosen by a chain of
 * fallbacks.
 */
#include "app/windows.h"

#include <algorithm>

#include "logging/log.h"

namespace velto::app {
namespace {

// Work area used when there is no shell, or when no screen at all can be found.
constexpr shell::Rect kFallbackWorkArea{0, 0, 1920, 1080};
constexpr int kBottomMargin = 40;

}  // namespace

bool Windows::OverlayVisible() {
  std::lock_guard lock(mu_);
  return overlay_visible_;
}

std::uint64_t Windows::NextGeneration() {
  std::lock_guard lock(mu_);
  return ++overlay_generation_;
}

void Windows::ShowOverlay() { ShowOverlayWith(false); }
void Windows::ShowOverlayHandsFree() { ShowOverlayWith(true); }

std::optional<std::uint64_t> Windows::ShowOverlayForDictation(bool hands_free) {
  std::uint64_t generation = 0;
  if (!ShowOverlayWith(hands_free, &generation)) return std::nullopt;
  return generation;
}

void Windows::ShowOverlayMessage(const std::string& message, const std::string& detail) {
  Json data = Json::object();
  data["state"] = "message";
  data["overlayMode"] = true;
  data["message"] = message;
  if (!detail.empty()) data["detail"] = detail;
  core_.Emit("overlay:show", data);
}

bool Windows::ShowOverlayWith(bool hands_free, std::uint64_t* claim) {
  // Returns false with no state changed when the context is gone or there is no overlay window, so
  // a failed show never takes a generation.
  if (!core_.ContextValid()) return false;
  shell::Window* overlay = core_.Handles().overlay_window;
  if (overlay == nullptr) return false;
  {
    std::lock_guard lock(mu_);
    overlay_visible_ = true;
    // The lock is released before the detector, settings and shell are called, keeping mu_ a leaf
    // lock.
    if (claim != nullptr) *claim = ++overlay_generation_;
  }
  context::AppContext last = core_.Detector().GetLastContext();
  auto [category, personality] = core_.EffectiveContext();
  auto store = core_.Settings();
  // True only when a settings store exists and its override personality is not empty.
  bool is_override = store != nullptr && !store->GetActiveOverridePersonality().empty();

  Json data = Json::object();
  data["state"] = "recording";
  data["overlayMode"] = true;
  if (hands_free) data["handsFree"] = true;
  data["appName"] = last.name;
  data["category"] = category;
  data["personality"] = personality;
  data["isOverride"] = is_override;
  core_.Emit("overlay:show", data);

  int width = 0, height = 0;
  {
    std::lock_guard lock(mu_);
    width = overlay_width_;
    height = overlay_height_;
  }
  // Until ResizeOverlay has accepted a size, both fields stay 0 and the window's configured size
  // is used.
  if (width <= 0 || height <= 0) {
    width = overlay->Options().width;
    height = overlay->Options().height;
  }
  PositionOverlayOnMainWindowScreen(width, height);
  overlay->Show();
  overlay->SetAlwaysOnTop(true);
  return true;
}

void Windows::HideOverlay() {
  shell::Window* overlay = core_.Handles().overlay_window;
  if (overlay == nullptr) return;
  {
    std::lock_guard lock(mu_);
    overlay_visible_ = false;
  }
  core_.Emit("overlay:hide", nullptr);
  overlay->Hide();
}

void Windows::HideOverlayOf(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // Example: dictation 3 schedules a hide, then dictation 4 shows and the generation becomes 4;
    // the hide for 3 finds 4 and is only counted.
    if (overlay_generation_ != generation) {
      logging::Debug("overlay hide skipped: a newer dictation shows it");
      ++skipped_hides_;
      return;
    }
  }
  HideOverlay();
}

void Windows::PositionOverlayOnMainWindowScreen(int width, int height) {
  shell::Window* overlay = core_.Handles().overlay_window;
  if (overlay == nullptr) return;
  shell::Rect area = GetScreenWorkArea();
  // Example: with work area {0, 0, 1920, 1080} and a 400 by 80 overlay, x = 760 and y = 1080 − 80
  // − 40 = 960.
  int x = area.x + (area.width - width) / 2;
  int y = area.y + area.height - height - kBottomMargin;
  // Wholly inside the work area, however small it is.
  x = std::max(area.x, std::min(x, area.x + area.width - width));
  y = std::max(area.y, std::min(y, area.y + area.height - height));
  overlay->SetPosition(x, y);
}

void Windows::ResizeOverlay(int width, int height) {
  shell::Window* overlay = core_.Handles().overlay_window;
  // Non-positive sizes are ignored, and the stored size and the window stay as they were.
  if (overlay == nullptr || width <= 0 || height <= 0) return;
  {
    std::lock_guard lock(mu_);
    overlay_width_ = width;
    overlay_height_ = height;
  }
  overlay->SetSize(width, height);
  PositionOverlayOnMainWindowScreen(width, height);
}

// Tries, in order: the screen whose half-open bounds contain the main window's centre, the main
// window's current screen, the primary screen, the first screen, and then the fixed fallback.
shell::Rect Windows::GetScreenWorkArea() {
  ShellHandles h = core_.Handles();
  shell::Shell* shell = h.shell;
  shell::Window* main = h.main_window;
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

void Windows::ShowMainWindow() {
  shell::Window* window = core_.Handles().main_window;
  if (window == nullptr) return;
  window->Show();
  // Pinning the window on top and at once unpinning it raises it above other windows without
  // leaving it always on top.
  window->SetAlwaysOnTop(true);
  window->SetAlwaysOnTop(false);
  window->Focus();
}

}  // namespace velto::app
