// The main window and the recording overlay: showing, hiding and placing the overlay at the
// bottom of the main window's screen, and raising the main window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/core.h"
#include "shell/shell.h"

namespace velto::app {

namespace testing {
class AppAccess;
}

class Windows : public AppPart {
 public:
  using AppPart::AppPart;

  // Bound operations.
  void ResizeOverlay(int width, int height);
  void ShowMainWindow();

  // The overlay in recording state, with the dictation's application, category and personality.
  void ShowOverlay();
  void ShowOverlayHandsFree();
  // The same for a dictation about to start, which owns the overlay from the show on (a delayed
  // hide of an earlier dictation no longer hides it); the dictation's generation, or none when
  // there is no overlay to show.
  std::optional<std::uint64_t> ShowOverlayForDictation(bool hands_free);
  // A short message in the overlay pill ("Microphone unavailable"), with a second line when
  // `detail` is not empty.
  void ShowOverlayMessage(const std::string& message, const std::string& detail = "");
  void HideOverlay();
  // Hides the overlay only while no newer dictation has started since `generation`'s.
  void HideOverlayOf(std::uint64_t generation);
  // A new dictation owns the overlay from now on; its generation.
  std::uint64_t NextGeneration();
  bool OverlayVisible();
  // Bottom-centre of the main window's screen's work area, wholly inside it. Sizes and
  // positions are in the desktop's application pixels, whatever its scale.
  void PositionOverlayOnMainWindowScreen(int width, int height);
  shell::Rect GetScreenWorkArea();

 private:
  friend class testing::AppAccess;

  // Shows the overlay; with `claim`, a new generation owns it. False: nothing to show.
  bool ShowOverlayWith(bool hands_free, std::uint64_t* claim = nullptr);

  // Lock order: mu_ is a leaf, never held across a call out (the core, the shell, windows).
  std::mutex mu_;  // guards the fields below
  bool overlay_visible_ = false;
  std::uint64_t overlay_generation_ = 0;  // counts dictation starts and the hotkey shows that precede them
  int overlay_width_ = 0;                 // the size the page asked for last; 0: none yet
  int overlay_height_ = 0;
  int skipped_hides_ = 0;  // delayed hides that found a newer dictation owning the overlay
};

}  // namespace velto::app
