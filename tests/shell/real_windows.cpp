/*
 * Helpers and fixture methods for tests that run the real executable under Xvfb and judge its
 * windows by their pixels. SetUp must run first: it starts the X session sized 1920x1080 times the
 * scale, opens the display connection `d_`, paints the root and, on a composited desk, starts the
 * compositor. Tests then build a home with Home and EnvFor, spawn velto with Start, click in page
 * pixels through ClickAt and read the framebuffer through `x_`. TallyOf sorts pixels into shares
 * that the Expect methods check, and each check saves its picture under `artefacts_`. TearDown
 * stops every spawned child and copies its log beside the pictures.
 */
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

// Xlib's headers after the fixture's, which ends with them.
#include "shell/real_windows.h"

#include <X11/Xatom.h>

namespace velto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRootColour = 0xff00ff;

// Pixels arrive as 0xRRGGBB, so each channel is one byte shifted out. Max and Min of the three
// channels tell light, dark and grey apart.
int Red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
int Green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
int Blue(std::uint32_t p) { return static_cast<int>(p & 0xff); }
int Max(std::uint32_t p) { return std::max({Red(p), Green(p), Blue(p)}); }
int Min(std::uint32_t p) { return std::min({Red(p), Green(p), Blue(p)}); }

}  // namespace

// Gives the suffix of a parameterised test's name, e.g. Desk{true, 1} gives "CompositedScale1".
std::string DeskName(const ::testing::TestParamInfo<Desk>& info) {
  return std::string(info.param.compositor ? "Composited" : "Plain") + "Scale" + std::to_string(info.param.scale);
}

// Allows each channel to be up to 8 away from pure magenta, so a slightly blended root pixel still
// counts as see-through.
bool IsRoot(std::uint32_t p) { return Red(p) >= 247 && Green(p) <= 8 && Blue(p) >= 247; }

// The rectangle is in screen pixels, clamped to the image, so a rectangle partly off the screen is
// tallied only where it lies on it.
Tally TallyOf(const ScreenImage& img, int x0, int y0, int x1, int y1) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(img.width, x1);
  y1 = std::min(img.height, y1);
  Tally t;
  long n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = img.At(x, y);
      ++n;
      if (IsRoot(p)) {
        t.root += 1;
      } else {
        // Black and bright leave out root pixels. Light and dark need no such test, since
        // magenta's Min of 0 is never light and its Max of 255 is never dark.
        if (Max(p) <= 3) t.black += 1;
        if (Max(p) >= 110) t.bright += 1;
      }
      // The kinds overlap: a white pixel counts as light and bright at once, so the shares need
      // not add up to 1.
      if (Min(p) >= 225) t.light += 1;
      if (Max(p) <= 100) t.dark += 1;
      if (!IsRoot(p) && Max(p) - Min(p) >= 60) t.coloured += 1;
    }
  }
  // An empty or fully clamped rectangle gives all zeros rather than dividing by zero.
  if (n == 0) return t;
  // Counts become shares: e.g. 20 black pixels among 1000 give black 0.02.
  for (double* v : {&t.root, &t.black, &t.light, &t.dark, &t.bright, &t.coloured}) *v /= static_cast<double>(n);
  return t;
}

// Page pixels are scaled and offset by the placement, so the same call works at scale 1 and 2.
double Changed(const ScreenImage& a, const ScreenImage& b, const Placement& p, int scale, int x0, int y0, int x1,
               int y1) {
  long n = 0, changed = 0;
  for (int y = p.y + y0 * scale; y < p.y + y1 * scale; ++y) {
    for (int x = p.x + x0 * scale; x < p.x + x1 * scale; ++x) {
      const std::uint32_t u = a.At(x, y), v = b.At(x, y);
      int most = 0;
      for (int shift : {0, 8, 16}) {
        most = std::max(most, std::abs(static_cast<int>((u >> shift) & 0xff) - static_cast<int>((v >> shift) & 0xff)));
      }
      ++n;
      // A pixel counts as changed only when some channel moved by more than 12: 100 to 112 is
      // noise, 100 to 113 is a change.
      if (most > 12) ++changed;
    }
  }
  // An empty rectangle reports no change.
  return n == 0 ? 0 : static_cast<double>(changed) / static_cast<double>(n);
}

std::string Describe(const Tally& t) {
  char text[200];
  std::snprintf(text, sizeof text, "root %.3f black %.3f light %.3f dark %.3f bright %.3f coloured %.4f", t.root,
                t.black, t.light, t.dark, t.bright, t.coloured);
  return text;
}

void RealWindows::SetUp() {
  const int s = Scale();
  // The screen grows with the scale, so a window at scale 2 has the same room as at scale 1.
  x_ = std::make_unique<X11Session>(dir_.path(), 1920 * s, 1080 * s);
  ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
  d_ = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d_, nullptr);
  // Windows come and go while the tree is walked; a vanished window is not a failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  PaintRoot();
  if (GetParam().compositor) {
    ASSERT_TRUE(x_->StartCompositor()) << ReadAll(dir_.path() / "xcompmgr.log");
  }
  // Parameterised names contain '/', which becomes '-' so each test gets a single directory under
  // the artefacts.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* env = std::getenv("VELTO_ARTIFACTS_DIR");
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::replace(name.begin(), name.end(), '/', '-');
  artefacts_ = (env ? fs::path(env) : fs::current_path() / "window-artifacts") / name;
}

void RealWindows::TearDown() {
  // Each child with a pid is asked to stop with SIGTERM and given 60 s. Its log is copied whether
  // or not it quit, and the error_code keeps a missing file from throwing.
  for (Child& c : children_) {
    if (c.pid > 0) {
      kill(c.pid, SIGTERM);
      if (WaitExit(c, 60s) < 0) ADD_FAILURE() << "velto did not quit: " << ReadAll(c.output);
    }
    // What Velto logged, beside the pictures.
    std::error_code ec;
    fs::create_directories(artefacts_, ec);
    fs::copy_file(c.output, artefacts_ / c.output.filename(), fs::copy_options::overwrite_existing, ec);
  }
  // Closing the connection also frees the root's pixmap, which lives only as long as this
  // connection.
  if (d_ != nullptr) XCloseDisplay(d_);
}

// The root window in magenta, for the server and for a compositing manager (which paints the
// picture named by _XROOTPMAP_ID). The picture lives as long as this connection.
void RealWindows::PaintRoot() {
  ::Window root = DefaultRootWindow(d_);
  // The server clears the root to its background, but a compositing manager paints the pixmap
  // named by the property below instead, so both are set.
  XSetWindowBackground(d_, root, kRootColour);
  XClearWindow(d_, root);
  Pixmap tile = XCreatePixmap(d_, root, 1, 1, static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
  GC gc = XCreateGC(d_, tile, 0, nullptr);
  XSetForeground(d_, gc, kRootColour);
  XFillRectangle(d_, tile, gc, 0, 0, 1, 1);
  XFreeGC(d_, gc);
  Atom id = XInternAtom(d_, "_XROOTPMAP_ID", False);
  // Replace leaves exactly one pixmap id in the property.
  XChangeProperty(d_, root, id, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
  // The sync makes the painting take effect before anything is drawn on the screen.
  XSync(d_, False);
}

// Each name gets its own directory under the temporary dir. The settings file is written only for
// an onboarded home and only when non-empty.
fs::path RealWindows::Home(const std::string& name, bool onboarded, const std::string& settings) {
  fs::path home = dir_.path() / name;
  fs::create_directories(home / ".velto");
  if (onboarded) {
    WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
    if (!settings.empty()) WriteAll(home / ".velto" / "settings.json", settings);
  }
  return home;
}

std::map<std::string, std::string> RealWindows::EnvFor(const fs::path& home) {
  auto env = x_->Env();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  // The runtime directory sits beside the home as "<name>-run" with owner-only permissions, which
  // the XDG base directory rules require of it.
  fs::path runtime = home.parent_path() / (home.filename().string() + "-run");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  // GDK_SCALE is set only on scaled desks; at scale 1 the default applies.
  if (Scale() != 1) env["GDK_SCALE"] = std::to_string(Scale());
  return env;
}

::Window RealWindows::Start(const fs::path& home, const std::map<std::string, std::string>& env) {
  // The child is recorded before the wait, so TearDown stops it and keeps its log even when no
  // window ever shows.
  children_.push_back(Spawn({VELTO_EXE}, env, dir_.path() / (home.filename().string() + ".out")));
  std::optional<::Window> main;
  EXPECT_TRUE(WaitFor(
      [&] {
        main = Find("velto");
        // Waits for a window titled "velto" that is viewable. A failed wait is a non-fatal
        // expectation, and 0 is returned.
        return main && MapState(d_, *main) == IsViewable;
      },
      kPageWait))
      << Output();
  return main.value_or(0);
}

void RealWindows::Quit() {
  // Acts on the most recently started child only and expects it to exit with status 0 within 60 s.
  Child& c = children_.back();
  kill(c.pid, SIGTERM);
  EXPECT_EQ(WaitExit(c, 60s), 0) << ReadAll(c.output);
}

// Reads the log of the last child afresh on each call, or gives an empty string before any child
// starts.
std::string RealWindows::Output() const { return children_.empty() ? "" : ReadAll(children_.back().output); }

int RealWindows::Count(const std::string& text) const {
  const std::string out = Output();
  int n = 0;
  // Searching again from one past each match counts overlapping matches: "aa" in "aaa" counts 2.
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

::testing::AssertionResult RealWindows::WaitLogged(const std::string& text, int times) {
  if (WaitFor([&] { return Count(text) >= times; }, kPageWait)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never logged: " << text << "\n" << Output();
}

// Page pixels become screen pixels: (90, 248) at scale 2 is clicked at (180, 496).
void RealWindows::ClickAt(::Window w, int x, int y) { Click(x_->Env(), dir_.path(), w, x * Scale(), y * Scale()); }

std::optional<::Window> RealWindows::Find(const std::string& title) {
  return FindWindow(d_, DefaultRootWindow(d_), title);
}

ScreenImage RealWindows::Capture(const std::string& name, const Placement& p) {
  auto img = x_->Screen();
  // When the framebuffer cannot be read, an empty image is returned, which callers catch with
  // their width checks.
  if (!img) {
    ADD_FAILURE() << "the framebuffer could not be read";
    return {};
  }
  // The saved picture reaches 8 page pixels past the window on every side, so its cut corners and
  // edges can be seen.
  const int margin = 8 * Scale();
  img->SavePpm(artefacts_ / (name + ".ppm"), p.x - margin, p.y - margin, p.width + 2 * margin, p.height + 2 * margin);
  return *img;
}

Tally RealWindows::PageTally(const ScreenImage& img, const Placement& p, int x0, int y0, int x1, int y1) const {
  const int s = Scale();
  return TallyOf(img, p.x + x0 * s, p.y + y0 * s, p.x + x1 * s, p.y + y1 * s);
}

bool RealWindows::InsideScreen(const Placement& p, const ScreenImage& img) {
  return p.x >= 0 && p.y >= 0 && p.x + p.width <= img.width && p.y + p.height <= img.height;
}

void RealWindows::ExpectPageDrawn(::Window w, const std::string& name, double min_light, double min_dark) {
  auto p = PlacementOf(d_, w);
  ASSERT_TRUE(p.has_value()) << name;
  // Tallying 20 page pixels in from each edge leaves out the rounded corners, whose pixels are
  // meant to be see-through.
  const int inset = 20 * Scale();
  auto tally = [&](const ScreenImage& img) {
    return TallyOf(img, p->x + inset, p->y + inset, p->x + p->width - inset, p->y + p->height - inset);
  };
  auto drawn = [&](const ScreenImage& img) {
    const Tally t = tally(img);
    return InsideScreen(*p, img) && t.root <= 0.001 && t.black <= 0.03 && t.light >= min_light &&
           t.dark >= min_dark && IsRoot(img.At(p->x + 1, p->y + 1));
  };
  // An entrance animation may still run on a loaded machine: the page has a while to settle. A
  // page drawn black, see-through or only where the pointer passed stays so, and fails below.
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  // Polls every 250 ms until the page looks drawn, the framebuffer cannot be read or kSettle runs
  // out. The checks below then run on one final capture, each reporting what failed.
  for (auto img = x_->Screen(); img && img->width > 0 && !drawn(*img) && std::chrono::steady_clock::now() < deadline;
       img = x_->Screen()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const ScreenImage img = Capture(name, *p);
  ASSERT_GT(img.width, 0);
  EXPECT_TRUE(InsideScreen(*p, img)) << name;
  const Tally t = tally(img);
  EXPECT_LE(t.root, 0.001) << name << ": see-through inside the page: " << Describe(t);
  EXPECT_LE(t.black, 0.03) << name << ": not drawn: " << Describe(t);
  EXPECT_GE(t.light, min_light) << name << ": " << Describe(t);
  EXPECT_GE(t.dark, min_dark) << name << ": no text: " << Describe(t);
  // The pixel one in from the top-left corner must be root colour, which shows the corner is cut
  // away.
  EXPECT_TRUE(IsRoot(img.At(p->x + 1, p->y + 1))) << name << ": the corner is not cut away";
}

void RealWindows::ExpectPillDrawn(::Window w, const std::string& name, int max_width) {
  auto p = PlacementOf(d_, w);
  ASSERT_TRUE(p.has_value()) << name;
  ExpectPillDrawnIn(Capture(name, *p), *p, name, max_width);
}

void RealWindows::ExpectPillDrawnIn(const ScreenImage& img, const Placement& placement, const std::string& name,
                                    int max_width) {
  const Placement* p = &placement;
  ASSERT_GT(img.width, 0);
  const int s = Scale();
  EXPECT_TRUE(InsideScreen(*p, img)) << name << ": " << p->width << "x" << p->height << "+" << p->x << "+" << p->y
                                     << " on " << img.width << "x" << img.height;
  // The pill must be 34 to 40 page pixels tall, centred within 2 page pixels of the screen's
  // middle, and in the screen's lower half.
  EXPECT_GE(p->height, 34 * s) << name;
  EXPECT_LE(p->height, 40 * s) << name;
  EXPECT_GE(p->width, 90 * s) << name;
  EXPECT_LE(p->width, max_width * s) << name;
  EXPECT_NEAR(p->x + p->width / 2, img.width / 2, 2 * s) << name << ": not centred";
  EXPECT_GT(p->y, img.height / 2) << name << ": not at the bottom";
  const Tally t =
      TallyOf(img, p->x + p->height / 2, p->y + 4 * s, p->x + p->width - p->height / 2, p->y + p->height - 4 * s);
  EXPECT_EQ(t.root, 0) << name << ": " << Describe(t);
  EXPECT_GE(t.dark, 0.5) << name << ": no pill: " << Describe(t);
  EXPECT_GE(t.bright, 0.003) << name << ": an empty pill: " << Describe(t);
  const int right = p->x + p->width - 2, bottom = p->y + p->height - 2;
  // Each corner pixel, one in from the edge, must show the root, so no box is drawn around the
  // pill.
  for (auto [x, y] : {std::pair{p->x + 1, p->y + 1}, {right, p->y + 1}, {p->x + 1, bottom}, {right, bottom}}) {
    EXPECT_TRUE(IsRoot(img.At(x, y))) << name << ": a box around the pill at " << x << "," << y;
  }
}

// Light enough to be the light page's background (a scroll bar's thumb is darker).
static bool Light(std::uint32_t p) {
  // Every channel must be at least 225.
  return ((p >> 16) & 0xff) >= 225 && ((p >> 8) & 0xff) >= 225 && (p & 0xff) >= 225;
}

// The step shown in `w` at the window's smallest size, scrolled to its end with the wheel as a
// user would: its scroll bar is drawn, and nothing of it lies in the rounded bottom-right corner
// (16 page pixels), where the window's shape would cut it. The window gets its size back after.
void RealWindows::ExpectScrollClearOfCorner(::Window w, const std::string& name) {
  auto before = PlacementOf(d_, w);
  ASSERT_TRUE(before.has_value());
  const int width = 560 * Scale(), height = 480 * Scale();
  // 560x480 page pixels is the size the test file names as the window's smallest.
  XResizeWindow(d_, w, width, height);
  XSync(d_, False);
  ASSERT_TRUE(WaitFor([&] {
    auto p = PlacementOf(d_, w);
    return p && p->width == width && p->height == height;
  }, 30s)) << name;
  std::this_thread::sleep_for(1s);
  Xdotool(x_->Env(), dir_.path(),
          {"mousemove", "--window", std::to_string(w), std::to_string(width / 2), std::to_string(height / 2)});
  // Button 5 is the wheel down, so 20 clicks 40 ms apart scroll the page towards its end.
  Xdotool(x_->Env(), dir_.path(), {"click", "--repeat", "20", "--delay", "40", "5"});
  std::this_thread::sleep_for(1500ms);
  auto p = PlacementOf(d_, w);
  ASSERT_TRUE(p.has_value());
  const ScreenImage img = Capture(name, *p);
  ASSERT_GT(img.width, 0);
  // At scale 1, the corner's radius is 16 pixels and the bar's strip is 12 wide.
  const int r = 16 * Scale(), bar = 12 * Scale();
  // Inside the rounded corner (2 pixels in from its arc), the page's background only.
  int in_corner = 0, corner_pixels = 0;
  for (int y = p->height - r; y < p->height; ++y) {
    for (int x = p->width - bar; x < p->width; ++x) {
      const int dx = x - (p->width - r), dy = y - (p->height - r);
      // Pixels beyond the arc are left out, since the window's shape cuts them. At scale 1, dx 15
      // and dy 15 give 450 > 196 and are skipped, while dx 4 and dy 10 give 116 and are checked.
      if (dx > 0 && dy > 0 && dx * dx + dy * dy > (r - 2) * (r - 2)) continue;
      ++corner_pixels;
      if (!Light(img.At(p->x + x, p->y + y))) ++in_corner;
    }
  }
  EXPECT_GT(corner_pixels, 0);
  EXPECT_EQ(in_corner, 0) << name << ": the scroll bar reaches into the rounded corner";
  // Above the corner, beside the page's foot, its thumb is drawn.
  int thumb = 0;
  // The thumb is looked for from half the height down to just above the corner. It needs more than
  // 10 page pixels' worth that are neither light nor root.
  for (int y = p->height / 2; y < p->height - r; ++y) {
    for (int x = p->width - bar; x < p->width - 1; ++x) thumb += !Light(img.At(p->x + x, p->y + y)) && !IsRoot(img.At(p->x + x, p->y + y));
  }
  EXPECT_GT(thumb, 10 * Scale()) << name << ": no scroll bar drawn";
  // The window goes back to the size it had before, so later checks see it unchanged.
  XResizeWindow(d_, w, before->width, before->height);
  XSync(d_, False);
  ASSERT_TRUE(WaitFor([&] {
    auto q = PlacementOf(d_, w);
    return q && q->width == before->width && q->height == before->height;
  }, 30s)) << name;
  std::this_thread::sleep_for(1s);
}

// Flags are pictures, drawn whether or not the desktop has a colour emoji font (this one has
// none: a flag emoji is drawn as two empty boxes there): on the first run's languages step, the
// English badge of the chosen languages, then the 71 languages of the dialog, show their colours.
void RealWindows::ExpectFlagsDrawn(::Window w) {
  auto p = PlacementOf(d_, w);
  ASSERT_TRUE(p.has_value());
  // The card of the chosen languages (page pixels of a 1126 x 768 window).
  const Tally card = PageTally(Capture("languages-card", *p), *p, 332, 494, 794, 542);
  EXPECT_GE(card.coloured, 0.002) << "the English badge has no flag: " << Describe(card);
  ClickAt(w, 711, 466);  // "Manage Languages"
  std::this_thread::sleep_for(kEntrance);
  const ScreenImage img = Capture("languages-dialog", *p);
  // The language grid; its other controls are black, white and grey.
  const Tally grid = PageTally(img, *p, 140, 185, 716, 645);
  EXPECT_GE(grid.coloured, 0.005) << "the languages have no flags: " << Describe(grid);
  EXPECT_GE(grid.light, 0.5) << "the dialog is not drawn: " << Describe(grid);
  ClickAt(w, 812, 684);  // "Cancel"
  std::this_thread::sleep_for(kEntrance);
}

}  // namespace velto::testing
