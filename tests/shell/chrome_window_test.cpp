// The main window's own buttons in the real velto executable's window as the X server shows it
// (see real_windows.h): the tooltip that names a button (the desktop's own tooltip, a window of
// its own) shows while the pointer rests on the button and goes at the click, and stays away
// while the pointer, as a hand's does, still moves a little over the pressed button.
#include <thread>

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowButtonTooltips : public RealWindows {};

// The window in the screen's corner keeps its Maximize button where it is when maximised and
// restored: the button is pressed twice (maximise, restore), the pointer resting on it before
// each press and moving on by a pixel at a time for half a second after it.
TEST_P(WindowButtonTooltips, GoAtTheClick) {
  fs::path home = Home("tooltips", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  XMoveWindow(d_, main, 0, 0);
  XSync(d_, False);
  ASSERT_TRUE(WaitFor([&] {
    auto p = PlacementOf(d_, main);
    return p && p->x == 0 && p->y == 0;
  }, 30s));
  std::this_thread::sleep_for(kEntrance);
  const int s = Scale();
  const std::string maximise_x = std::to_string(62 * s), maximise_y = std::to_string(22 * s);
  for (const char* press : {"maximise", "restore"}) {
    // The pointer comes from the page onto the button and rests there: the tooltip shows.
    Xdotool(x_->Env(), dir_.path(), {"mousemove", "--window", std::to_string(main), std::to_string(400 * s),
                                     std::to_string(300 * s)});
    std::this_thread::sleep_for(500ms);
    Xdotool(x_->Env(), dir_.path(), {"mousemove", "--window", std::to_string(main), maximise_x, maximise_y});
    ASSERT_TRUE(WaitFor([&] { return !ShownTooltips(d_).empty(); }, 20s))
        << press << ": no tooltip on the Maximize button\n" << Output();
    Capture(std::string(press) + "-tooltip", PlacementOf(d_, main).value_or(Placement{}));
    Xdotool(x_->Env(), dir_.path(), {"click", "1"});
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(100ms);
      Xdotool(x_->Env(), dir_.path(), {"mousemove_relative", "1", "0"});
    }
    std::this_thread::sleep_for(1500ms);
    Capture(std::string(press) + "-after-click", PlacementOf(d_, main).value_or(Placement{}));
    EXPECT_TRUE(ShownTooltips(d_).empty()) << press << ": the tooltip stays on the screen after the click";
  }
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowButtonTooltips,
                         ::testing::Values(Desk{false, 1}, Desk{true, 1}, Desk{false, 2}, Desk{true, 2}), DeskName);

}  // namespace
}  // namespace velto::testing
