// A fixture for tests of the real velto executable's windows as the X server shows them: the
// pixels of Xvfb's own framebuffer, on a screen without or with a compositing manager (xcompmgr),
// at scale 1 or 2. A page that logs "shown" may still be drawn black, see-through or off the
// screen; these tests look. The root window is painted magenta, so that a see-through or
// cut-away pixel is told apart from one left black or drawn by the page. Every picture is saved
// under the test artefacts (VELTO_ARTIFACTS_DIR, or ./window-artifacts) for people to look at,
// with what Velto logged.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/x11_session.h"
#include "support/test_support.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include "shell/x11_windows.h"

namespace velto::testing {

// WebKit's start-up beside a loaded parallel test run can take minutes.
inline constexpr std::chrono::milliseconds kPageWait{240'000};
// How long the steps' and views' entrance animations take, with a margin.
inline constexpr std::chrono::milliseconds kEntrance{1500};
// How long a page checked for being drawn whole may still be settling on a loaded machine.
inline constexpr std::chrono::milliseconds kSettle{15'000};

struct Desk {
  bool compositor;
  int scale;
};
std::string DeskName(const ::testing::TestParamInfo<Desk>& info);

// What the pixels of a rectangle of the screen are: the share of each kind.
struct Tally {
  double root = 0;    // the root window's magenta: see-through or cut away
  double black = 0;   // never drawn (0, 0, 0)
  double light = 0;   // a light page's background, cards and fields
  double dark = 0;    // text, icons, the pill
  double bright = 0;  // light enough to read on the pill: its bars and letters
  double coloured = 0;  // a clear colour, not grey: pictures (flags, videos), never text or outlines
};
Tally TallyOf(const ScreenImage& img, int x0, int y0, int x1, int y1);
std::string Describe(const Tally& t);
bool IsRoot(std::uint32_t pixel);
// The share of the pixels of a rectangle of the page (page pixels) in a window at `p` that differ
// between two pictures of the screen.
double Changed(const ScreenImage& a, const ScreenImage& b, const Placement& p, int scale, int x0, int y0, int x1,
               int y1);


class RealWindows : public ::testing::TestWithParam<Desk> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A home of its own; `onboarded` skips the first run, `settings` is its settings file.
  std::filesystem::path Home(const std::string& name, bool onboarded,
                             const std::string& settings = R"({"modelSelectionMode": "auto"})");
  // The display, the home's directories and the desktop's scale for a Velto on `home`.
  std::map<std::string, std::string> EnvFor(const std::filesystem::path& home);
  // Starts Velto; answers its main window once shown (0 when it was not).
  ::Window Start(const std::filesystem::path& home, const std::map<std::string, std::string>& env);
  // Quits the Velto started last, as the tray's "Quit Velto" does.
  void Quit();

  std::string Output() const;
  int Count(const std::string& text) const;
  // Waits until Velto has logged `text` `times` times; a failure carries what it logged.
  ::testing::AssertionResult WaitLogged(const std::string& text, int times = 1);
  // Clicks at (x, y) of the window in the page's own pixels.
  void ClickAt(::Window w, int x, int y);
  std::optional<::Window> Find(const std::string& title);
  int Scale() const { return GetParam().scale; }

  // The screen now, with the part around `p` saved as `name`.
  ScreenImage Capture(const std::string& name, const Placement& p);
  // The tally of a rectangle of the page (page pixels, scaled here) in a window at `p`.
  Tally PageTally(const ScreenImage& img, const Placement& p, int x0, int y0, int x1, int y1) const;
  static bool InsideScreen(const Placement& p, const ScreenImage& img);

  // A page of the main window drawn whole: inside its rounded corners nothing is black or
  // see-through, at least `min_light` is the light page and `min_dark` dark text; its corners are
  // cut away (see-through on a composited screen, outside the window's shape on a plain one).
  void ExpectPageDrawn(::Window w, const std::string& name, double min_light = 0.5, double min_dark = 0.001);
  // At the window's smallest size, the page scrolled to its end with the wheel: its scroll bar is
  // drawn and keeps clear of the rounded bottom-right corner. The window's size is given back.
  void ExpectScrollClearOfCorner(::Window w, const std::string& name);
  // The pill drawn whole, bottom-centred on the screen: the window is the pill (with a 2-pixel
  // margin, at most `max_width` page pixels wide in all), black inside with light bars or
  // letters, and its corners show what is behind it.
  void ExpectPillDrawn(::Window w, const std::string& name, int max_width = 150);
  // The same for a picture of the screen taken while the pill was at `p`.
  void ExpectPillDrawnIn(const ScreenImage& img, const Placement& p, const std::string& name, int max_width = 150);
  // The language flags of the first run's languages step drawn as pictures (its dialog opened
  // and closed again).
  void ExpectFlagsDrawn(::Window w);

  TempDir dir_;
  std::unique_ptr<X11Session> x_;
  Display* d_ = nullptr;
  std::filesystem::path artefacts_;
  std::vector<Child> children_;

 private:
  void PaintRoot();
};

}  // namespace velto::testing
