// The Personalize view's personality animations under a user's fast hands, in the real velto
// executable's main window as the X server shows it (see real_windows.h): the personality tiles
// of an open card clicked half a second apart for a minute, and cards opened and closed at the
// window's smallest size. Whatever the animations do, the window keeps answering: a card closes
// on Escape and opens again on a click, which the screen's pixels show. At the smallest size an
// open card leaves the window's buttons on top, with no scroll bar drawn over it.
#include <algorithm>
#include <cstdint>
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
constexpr Layout kSmallest{560, 480, 280, 400, {20, 20, 540, 200}, 507, 388, 0, 0, 0};

class PersonalityAnimations : public RealWindows {
 protected:
  // Velto on the Personalize view, in a window of `layout`'s size; `with_model`: a speech model
  // is installed (the test model in the place of the recommended one), so no banner shows.
  void OpenPersonalize(const Layout& layout, bool with_model = false) {
    layout_ = layout;
    fs::path home = Home("personalize", true);
    if (with_model) {
      const fs::path models = home / ".local/share/velto/models";
      fs::create_directories(models);
      fs::create_symlink(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), models / "ggml-small.en-q5_1.bin");
    }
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

// The window's own buttons at the window's smallest size, where the window's bar holds them
// (page pixels: their middles, and their colours when nothing is drawn over them).
struct WindowButton {
  const char* name;
  int x, y;
  bool (*drawn)(std::uint32_t pixel);
};
int R(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
int G(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
int B(std::uint32_t p) { return static_cast<int>(p & 0xff); }
constexpr WindowButton kBarButtons[] = {
    {"Close", 22, 22, [](std::uint32_t p) { return R(p) >= 200 && G(p) <= 130 && B(p) <= 130; }},
    {"Minimize", 42, 22, [](std::uint32_t p) { return R(p) >= 200 && G(p) >= 150 && B(p) <= 100; }},
    {"Maximize", 62, 22, [](std::uint32_t p) { return G(p) >= 150 && R(p) <= 110 && B(p) <= 120; }},
};

// A scroll bar's thumb over the open card's animation: its pixels in the page rectangle, each a
// thin grey line (the thumb's outline) clearly lighter than the picture a few pixels to either
// side of it.
int ScrollBarPixels(const ScreenImage& img, const Placement& p, int scale, int x0, int y0, int x1, int y1) {
  auto sum = [](std::uint32_t px) { return R(px) + G(px) + B(px); };
  const int side = 6 * scale;
  int n = 0;
  for (int y = p.y + y0 * scale; y < p.y + y1 * scale; ++y) {
    for (int x = p.x + x0 * scale; x < p.x + x1 * scale; ++x) {
      const std::uint32_t px = img.At(x, y);
      const bool grey = std::max({R(px), G(px), B(px)}) - std::min({R(px), G(px), B(px)}) <= 30;
      n += grey && sum(px) >= sum(img.At(x - side, y)) + 120 && sum(px) >= sum(img.At(x + side, y)) + 120;
    }
  }
  return n;
}

// At the window's smallest size an open card leaves the window's bar uncovered: the window's
// buttons are drawn over it in their colours. While the card opens, the view behind it draws
// no scroll bar over the card's animation (pictures of the screen as fast as they come).
TEST_P(PersonalityAnimations, AtTheSmallestWindowAnOpenCardLeavesTheWindowButtonsAndNoScrollBar) {
  OpenPersonalize(kSmallest, /*with_model=*/true);
  const int s = Scale();
  auto p = PlacementOf(d_, main_);
  ASSERT_TRUE(p.has_value());
  // The view's scroll bar lies at the window's right edge, beside the card's animation: in the
  // pictures that show the card open across the window (the Original animation's blue at its
  // left edge, where the dimmed view behind it is grey), that column is the animation too.
  auto across = [&](const ScreenImage& img) {
    int blue = 0, n = 0;
    for (int y = p->y + 60 * s; y < p->y + 200 * s; ++y) {
      for (int x = p->x + 4 * s; x < p->x + 12 * s; ++x, ++n) blue += B(img.At(x, y)) - R(img.At(x, y)) >= 8;
    }
    return blue >= n * 9 / 10;
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string name = "smallest-buttons-" + std::to_string(attempt);
    ClickAt(main_, kSmallest.card_x, kSmallest.card_y);
    int pictures = 0, open = 0, worst = 0;
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      auto img = x_->Screen();
      if (!img) continue;
      ++pictures;
      if (!across(*img)) continue;
      ++open;
      const int n = ScrollBarPixels(*img, *p, s, 530, 60, 556, 200);
      if (n <= worst) continue;
      worst = n;
      img->SavePpm(artefacts_ / (name + "-scroll-bar.ppm"), p->x, p->y, p->width, p->height);
    }
    ASSERT_TRUE(Shows(true, name + "-opened")) << Output();
    EXPECT_GT(open, 0) << name << ": no picture of the card opening among " << pictures;
    EXPECT_LE(worst, 10 * s) << name << ": a scroll bar drawn over the card in " << open << " pictures of it";
    const ScreenImage img = Capture(name + "-buttons", *p);
    for (const WindowButton& b : kBarButtons) {
      const std::uint32_t px = img.At(p->x + b.x * s, p->y + b.y * s);
      EXPECT_TRUE(b.drawn(px)) << name << ": " << b.name << " is not drawn over the card (" << std::hex << px << ")";
    }
    ASSERT_TRUE(Close(name)) << Output();
    std::this_thread::sleep_for(kEntrance);
  }
}

INSTANTIATE_TEST_SUITE_P(Desks, PersonalityAnimations, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
