// The Personalize view's personality animations under a user's fast hands, in the real velto
// executable's main window as the X server shows it (see real_windows.h): the personality tiles
// of an open card clicked half a second apart for a minute, and cards opened and closed at the
// window's smallest size. Whatever the animations do, the window keeps answering: a card closes
// on Escape and opens again on a click, which the screen's pixels show.
#include <cstdio>
#include <thread>

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a window that answers may take to show a card closing or opening on a loaded machine.
constexpr auto kAnswer = 20s;

// Page pixels of a rectangle.
struct Rect {
  int x0, y0, x1, y1;
};
// Where things are in one window size (page pixels).
struct Layout {
  int width, height;   // the window's size
  int card_x, card_y;  // the Email card in the grid of cards
  Rect top;            // the open card's animation, above its fade; the view's light page when closed
  int close_x, close_y;  // the open card's close button
  int strip_y;           // the middle of the open card's personality strip
  int strip_x0, strip_x1;
};
// The default size and the smallest one (whose card shows the strip at its foot, unused here).
constexpr Layout kDefault{1126, 768, 419, 398, {150, 72, 976, 280}, 935, 412, 583, 190, 960};
constexpr Layout kSmallest{560, 480, 280, 400, {20, 20, 540, 200}, 507, 348, 0, 0, 0};

class PersonalityAnimations : public RealWindows {
 protected:
  // Velto on the Personalize view, in a window of `layout`'s size.
  void OpenPersonalize(const Layout& layout) {
    layout_ = layout;
    fs::path home = Home("personalize", true);
    main_ = Start(home, EnvFor(home));
    ASSERT_NE(main_, 0u);
    ASSERT_TRUE(WaitLogged("velto: view history shown"));
    std::this_thread::sleep_for(kEntrance);
    ASSERT_TRUE(WaitFor([&] {
      ClickAt(main_, 90, 248);  // "Personalize"
      return WaitFor([&] { return Count("velto: view context-routing shown") > 0; }, 10s);
    }, kPageWait)) << Output();
    if (layout.width != kDefault.width) {
      const int w = layout.width * Scale(), h = layout.height * Scale();
      XResizeWindow(d_, main_, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(d_, False);
      ASSERT_TRUE(WaitFor([&] {
        auto p = PlacementOf(d_, main_);
        return p && p->width == w && p->height == h;
      }, 30s));
    }
    std::this_thread::sleep_for(kEntrance);
    ASSERT_TRUE(Shows(false, "closed-at-start")) << Output();
  }

  // Whether the window shows a card open (its animation where the view's light page is
  // otherwise) or closed, within kAnswer; a picture of the window is saved as `name`. With
  // `or_dialog` another of the page's dialogs counts as open too (the page dimmed behind it).
  ::testing::AssertionResult Shows(bool open, const std::string& name, bool or_dialog = false) {
    Tally t;
    const bool seen = WaitFor([&] {
      auto img = x_->Screen();
      auto p = PlacementOf(d_, main_);
      if (!img || !p) return false;
      t = PageTally(*img, *p, layout_.top.x0, layout_.top.y0, layout_.top.x1, layout_.top.y1);
      const bool card = t.light <= 0.02 && t.black <= 0.03;
      const bool dialog = t.black <= 0.03 && t.dark >= 0.5 && t.light < 0.4;
      return open ? card || (or_dialog && dialog) : t.light >= 0.4;
    }, kAnswer);
    Capture(name, PlacementOf(d_, main_).value_or(Placement{}));
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": the card is not " << (open ? "open" : "closed") << " ("
                                         << Describe(t) << ")";
  }

  ::testing::AssertionResult Open(const std::string& name, bool or_dialog = false) {
    ClickAt(main_, layout_.card_x, layout_.card_y);
    return Shows(true, name + "-opened", or_dialog);
  }
  // Closes the open card with Escape; when that fails, the close button is tried too, to tell
  // a window that takes nothing from a lost key.
  ::testing::AssertionResult Close(const std::string& name) {
    Xdotool(x_->Env(), dir_.path(), {"key", "Escape"});
    auto closed = Shows(false, name + "-closed");
    if (closed) return closed;
    ClickAt(main_, layout_.close_x, layout_.close_y);
    return closed << "; a click on its close button " << (Shows(false, name + "-close-button") ? "then closed it" : "did not close it either");
  }

  // Whether the window answers: the open card closes on Escape and opens again on a click (a
  // click among the fast ones may have left the page where the same place opens another of its
  // dialogs: that answers too).
  ::testing::AssertionResult Answers(const std::string& name) {
    // A card that a click on its close button closed answers too: after some of the fast clicks
    // the focus may sit where Escape does not reach the card.
    auto closed = Close(name);
    if (!closed && !Shows(false, name + "-closed-by-its-button")) return closed;
    std::this_thread::sleep_for(kEntrance);
    auto opened = Open(name, /*or_dialog=*/true);
    if (opened) std::this_thread::sleep_for(kEntrance);
    return opened;
  }

  ::Window main_ = 0;
  Layout layout_ = kDefault;
};

// A minute of clicks on the open card's personality tiles, half a second apart, each on the
// next of six places along the strip (the tiles' columns change with the selection, so the
// clicks pick one personality after another); every 20 clicks, and at the end, the window must
// still answer (the click that opens the card again may open another card of the grid: any
// card opening is an answer).
TEST_P(PersonalityAnimations, TilesClickedFastForAMinuteLeaveTheWindowAnswering) {
  const Layout& l = kDefault;
  OpenPersonalize(l);
  ASSERT_TRUE(Open("start"));
  std::this_thread::sleep_for(kEntrance);
  // 120 clicks half a second apart: a minute of clicking, beside the checks' time.
  constexpr int kClicks = 120;
  int clicks = 0, checks = 0;
  while (clicks < kClicks) {
    const int x = l.strip_x0 + (l.strip_x1 - l.strip_x0) * (clicks % 6) / 5;
    ClickAt(main_, x, l.strip_y);  // the pointer rests 200 ms before the click
    ++clicks;
    std::this_thread::sleep_for(300ms);
    if (clicks % 20 == 0 && clicks < kClicks) {
      ASSERT_TRUE(Answers("check-" + std::to_string(++checks))) << "after " << clicks << " clicks\n" << Output();
    }
  }
  ASSERT_TRUE(Answers("end")) << "after " << clicks << " clicks\n" << Output();
  std::printf("%d clicks on the tiles; the window answered all %d checks\n", clicks, checks + 1);
}

// At the window's smallest size the Email card is opened and closed again and again, as fast as
// a hand does (0.6 s open), each time seen on the screen.
TEST_P(PersonalityAnimations, ACardOpenedAndClosedAtTheSmallestWindowLeavesItAnswering) {
  OpenPersonalize(kSmallest);
  constexpr int kTimes = 8;
  for (int i = 1; i <= kTimes; ++i) {
    const std::string name = "smallest-" + std::to_string(i);
    ASSERT_TRUE(Open(name)) << "try " << i << "\n" << Output();
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(Close(name)) << "try " << i << "\n" << Output();
    std::this_thread::sleep_for(600ms);
  }
  std::printf("the card opened and closed %d times at the smallest window\n", kTimes);
}

INSTANTIATE_TEST_SUITE_P(Desks, PersonalityAnimations, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
