// The real velto executable's frameless main window resized by its edges and corners (see
// real_windows.h), with the pointer driven through XTEST as a user's mouse: over an edge the
// pointer shows the resize cursor, and a drag from it resizes the window by the drag (the window
// manager does, as for a framed window), never below the window's minimum size; the page is
// drawn whole at its new size, and keeps that size when a compositing manager comes or goes.
#include <thread>

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

#include <X11/extensions/Xfixes.h>

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowEdges : public RealWindows {
 protected:
  void Pointer(const std::vector<std::string>& args) { Xdotool(x_->Env(), dir_.path(), args); }
  void MoveTo(int x, int y) { Pointer({"mousemove", std::to_string(x), std::to_string(y)}); }

  // The name of the cursor the X server shows now (as the program that set it named it).
  std::string CursorName() {
    XFixesCursorImage* image = XFixesGetCursorImage(d_);
    if (image == nullptr) return "";
    std::string name = image->name != nullptr ? image->name : "";
    XFree(image);
    return name;
  }
  // Waits until the cursor is `name`; the name seen last otherwise.
  std::string WaitCursor(const std::string& name) {
    std::string seen;
    WaitFor([&] { return (seen = CursorName()) == name; }, 10s);
    return seen;
  }

  // Presses the first button at (x, y) of the screen, moves by (dx, dy) in steps as a hand
  // does, and lets go; then waits until the window's size has stopped changing.
  Placement Drag(::Window w, int x, int y, int dx, int dy) {
    MoveTo(x, y);
    std::this_thread::sleep_for(300ms);
    Pointer({"mousedown", "1"});
    std::this_thread::sleep_for(300ms);
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
      MoveTo(x + dx * i / kSteps, y + dy * i / kSteps);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    Pointer({"mouseup", "1"});
    Placement last = PlacementOf(d_, w).value_or(Placement{});
    WaitFor(
        [&] {
          std::this_thread::sleep_for(500ms);
          Placement now = PlacementOf(d_, w).value_or(Placement{});
          const bool settled = now.width == last.width && now.height == last.height;
          last = now;
          return settled;
        },
        30s);
    return last;
  }
};

TEST_P(WindowEdges, EdgesAndCornersResizeTheWindowWithTheirCursor) {
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XFixesQueryExtension(d_, &event_base, &error_base)) << "the X server offers no XFIXES";
  fs::path home = Home("edges", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  const int s = Scale();
  const Placement start = PlacementOf(d_, main).value_or(Placement{});
  ASSERT_EQ(start.width, 1126 * s);
  ASSERT_EQ(start.height, 768 * s);

  // Over the page the page's own cursor; over an edge or a corner a resize cursor.
  MoveTo(start.x + start.width / 2, start.y + start.height / 2);
  std::this_thread::sleep_for(500ms);
  const std::string page_cursor = CursorName();
  EXPECT_EQ(page_cursor.find("resize"), std::string::npos) << page_cursor;

  // Two drags add to the height and the last takes it back: the window stays inside the screen
  // (1920 x 1080 page pixels), where the window manager keeps it.
  const int dx = 120 * s, dy = 60 * s;
  const struct {
    const char* name;
    const char* cursor;
    int x, y;            // where the drag starts, from the window's bottom-right corner
    bool width, height;  // what the drag changes
    int direction;       // 1: larger, -1: smaller
  } edges[] = {
      {"right", "e-resize", -2 * s, -start.height / 2, true, false, 1},
      {"bottom", "s-resize", -start.width / 2, -2 * s, false, true, 1},
      // Beside the rounded corner, which is cut away on a screen without a compositing manager.
      {"bottom-right", "se-resize", -10 * s, -3 * s, true, true, 1},
      // On the rounding itself, where the corner is drawn: inside its outline on either screen.
      {"bottom-right rounding", "se-resize", -6 * s, -6 * s, true, true, -1},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.name);
    const Placement before = PlacementOf(d_, main).value_or(Placement{});
    const int x = before.x + before.width + e.x, y = before.y + before.height + e.y;
    MoveTo(x, y);
    EXPECT_EQ(WaitCursor(e.cursor), e.cursor);
    const int ddx = e.width ? e.direction * dx : 0, ddy = e.height ? e.direction * dy : 0;
    const Placement after = Drag(main, x, y, ddx, ddy);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_NEAR(after.width, before.width + ddx, 2 * s);
    EXPECT_NEAR(after.height, before.height + ddy, 2 * s);
    // Back over the page, the page's cursor again.
    MoveTo(after.x + after.width / 2, after.y + after.height / 2);
    std::string cursor;
    EXPECT_TRUE(WaitFor([&] { return (cursor = CursorName()).find("resize") == std::string::npos; }, 10s)) << cursor;
    std::this_thread::sleep_for(kEntrance);
    ExpectPageDrawn(main, std::string("resized-") + e.name);
  }

  // The window stops at its minimum size however far the corner is dragged.
  const Placement before = PlacementOf(d_, main).value_or(Placement{});
  const Placement smallest = Drag(main, before.x + before.width - 10 * s, before.y + before.height - 3 * s,
                                  -before.width + 100 * s, -before.height + 100 * s);
  EXPECT_EQ(smallest.width, 560 * s);
  EXPECT_EQ(smallest.height, 480 * s);
  MoveTo(smallest.x + smallest.width / 2, smallest.y + smallest.height / 2);
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "resized-smallest");
}

// A compositing manager that comes or goes while Velto runs makes the window anew on another kind
// of surface (see-through or shaped): it keeps the size the user gave it, as well as its place.
TEST_P(WindowEdges, TheUsersSizeOutlivesACompositingManagerComingOrGoing) {
  fs::path home = Home("compositing", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  const int s = Scale();
  // On a loaded machine the window may still settle after its page shows: the pointer goes to
  // the corner where the window is now, again, until the corner's cursor shows there.
  Placement start{};
  std::string cursor;
  ASSERT_TRUE(WaitFor([&] {
    start = PlacementOf(d_, main).value_or(Placement{});
    MoveTo(start.x + start.width / 2, start.y + start.height / 2);
    MoveTo(start.x + start.width - 10 * s, start.y + start.height - 3 * s);
    WaitFor([&] { return (cursor = CursorName()) == "se-resize"; }, 3s);
    return cursor == "se-resize";
  }, 30s)) << cursor;
  const Placement resized =
      Drag(main, start.x + start.width - 10 * s, start.y + start.height - 3 * s, 150 * s, 80 * s);
  ASSERT_NEAR(resized.width, start.width + 150 * s, 2 * s);
  ASSERT_NEAR(resized.height, start.height + 80 * s, 2 * s);

  const int surfaces = Count("msg=\"window surface\" window=main");
  if (GetParam().compositor) {
    x_->StopCompositor();
  } else {
    ASSERT_TRUE(x_->StartCompositor());
  }
  ASSERT_TRUE(WaitLogged("msg=\"window surface\" window=main", surfaces + 1));
  std::optional<::Window> again;
  ASSERT_TRUE(WaitFor(
      [&] {
        again = Find("velto");
        return again && MapState(d_, *again) == IsViewable;
      },
      60s))
      << Output();
  std::this_thread::sleep_for(kEntrance);
  const Placement after = PlacementOf(d_, *again).value_or(Placement{});
  EXPECT_EQ(after.x, resized.x);
  EXPECT_EQ(after.y, resized.y);
  EXPECT_EQ(after.width, resized.width);
  EXPECT_EQ(after.height, resized.height);
  ExpectPageDrawn(*again, "resized-surface-changed");
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowEdges,
                         ::testing::Values(Desk{false, 1}, Desk{true, 1}, Desk{false, 2}, Desk{true, 2}), DeskName);

}  // namespace
}  // namespace velto::testing
