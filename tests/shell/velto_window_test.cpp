// The real velto executable under Xvfb + openbox + a D-Bus session bus: its windows, the
// embedded page, the native page bridge, close-to-hide and quitting on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "shell/x11_session.h"
#include "support/pulse_env.h"
#include "support/test_support.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// How long a page may take to load and log its first line: WebKit's start-up beside a loaded
// test run (and a session bus that never answers the accessibility bridge) can take minutes.
constexpr auto kPageWait = std::chrono::milliseconds(240s);

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 60s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string WindowName(Display* d, ::Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain != nullptr) {
    name = plain;
    XFree(plain);
  }
  return name;
}

// The client window with this title anywhere in the tree.
std::optional<::Window> FindWindow(Display* d, ::Window root, const std::string& title) {
  ::Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (WindowName(d, children[i]) == title) {
      found = children[i];
    } else {
      found = FindWindow(d, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

int MapState(Display* d, ::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  return a.map_state;
}

// Saves the window's picture as a binary PPM under the test artefacts (VELTO_ARTIFACTS_DIR, or
// ./window-artifacts), for people to look at. Answers whether it holds at least three colours,
// that is, whether anything is drawn. Under Xvfb without a compositing manager the picture holds
// only what WebKit repainted lately; the rest of the transparent window reads as black.
bool SaveWindow(Display* d, ::Window w, const std::string& name) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  // Read from the screen, where the window is: the window's own contents miss what WebKit draws
  // through its compositor.
  int left = 0, top = 0;
  ::Window child;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &left, &top, &child)) return false;
  XImage* img = XGetImage(d, DefaultRootWindow(d), left, top, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  const char* env = std::getenv("VELTO_ARTIFACTS_DIR");
  std::filesystem::path dir = env ? std::filesystem::path(env) : std::filesystem::current_path() / "window-artifacts";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << a.width << ' ' << a.height << "\n255\n";
  auto channel = [](unsigned long pixel, unsigned long mask) {
    return static_cast<char>(mask == 0 ? 0 : (pixel & mask) >> __builtin_ctzl(mask));
  };
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      if (colours.size() < 3) colours.insert(p);
      const char rgb[3] = {channel(p, img->red_mask), channel(p, img->green_mask), channel(p, img->blue_mask)};
      out.write(rgb, 3);
    }
  }
  XDestroyImage(img);
  return colours.size() >= 3;
}

// A left click at (x, y) of the window, through the XTEST extension as a user's pointer.
void Click(const std::map<std::string, std::string>& env, const std::filesystem::path& dir, ::Window w, int x, int y) {
  Child xdo = Spawn({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y),
                     "click", "1"},
                    env, dir / "xdotool.out");
  EXPECT_EQ(WaitExit(xdo, 60s), 0) << ReadAll(dir / "xdotool.out");
}

TEST(VeltoWindow, ShowsThePageAnswersCallsHidesOnCloseAndQuitsOnSigterm) {
  TempDir dir;
  X11Session x(dir.path());
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  std::filesystem::path runtime = dir.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  auto env = x.Env();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  Child velto = Spawn({VELTO_EXE}, env, dir.path() / "velto.out");
  ASSERT_GT(velto.pid, 0);

  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  // Windows come and go while the tree is walked; a vanished window is not a failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window root = DefaultRootWindow(d);

  std::optional<::Window> main;
  ASSERT_TRUE(WaitFor([&] {
    main = FindWindow(d, root, "velto");
    return main && MapState(d, *main) == IsViewable;
  })) << ReadAll(velto.output);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(d, *main, &attrs));
  EXPECT_EQ(attrs.width, 1126);
  EXPECT_EQ(attrs.height, 768);

  // A new home: the page asked IsOnboardingComplete through the native bridge and shows the
  // first run, drawn in the Geist face; the hidden overlay window has loaded its page too.
  auto logged = [&](const std::string& text) { return ReadAll(velto.output).find(text) != std::string::npos; };
  ASSERT_TRUE(WaitFor([&] { return logged("velto: main window shows the first run"); }, kPageWait))
      << ReadAll(velto.output);
  EXPECT_TRUE(WaitFor([&] { return logged("velto: overlay page ready"); }, kPageWait)) << ReadAll(velto.output);
  ASSERT_TRUE(WaitFor([&] { return logged("velto: fonts loaded: "); }, kPageWait)) << ReadAll(velto.output);
  {
    std::string out = ReadAll(velto.output);
    std::string fonts = out.substr(out.find("velto: fonts loaded: "));
    fonts = fonts.substr(0, fonts.find('\n'));
    EXPECT_NE(fonts.find("GeistSans"), std::string::npos) << fonts;
  }

  // The page is drawn: the window holds more than one colour.
  bool drawn = WaitFor([&] {
    XImage* img = XGetImage(d, *main, 0, 0, 1126, 768, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < 768 && colours.size() < 3; y += 7) {
      for (int x = 0; x < 1126 && colours.size() < 3; x += 7) colours.insert(XGetPixel(img, x, y));
    }
    XDestroyImage(img);
    return colours.size() >= 3;
  });
  EXPECT_TRUE(drawn) << "the main window looks blank";

  // The overlay exists, hidden.
  auto overlay = FindWindow(d, root, "velto overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_NE(MapState(d, *overlay), IsViewable);

  // Closing hides the main window; the process keeps running.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *main;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *main, False, NoEventMask, &ev);
  XFlush(d);
  EXPECT_TRUE(WaitFor([&] { return MapState(d, *main) != IsViewable; }));
  EXPECT_TRUE(FindWindow(d, root, "velto").has_value());

  // Launching Velto again shows the running instance's main window; the second one ends.
  Child second = Spawn({VELTO_EXE}, env, dir.path() / "second.out");
  EXPECT_EQ(WaitExit(second, 60s), 0) << ReadAll(second.output);
  EXPECT_TRUE(WaitFor([&] { return MapState(d, *main) == IsViewable; })) << ReadAll(second.output);
  XCloseDisplay(d);

  // SIGTERM quits the way "Quit Velto" does: shut-down runs, exit status 0.
  kill(velto.pid, SIGTERM);
  EXPECT_EQ(WaitExit(velto, 60s), 0) << ReadAll(velto.output);
  std::string out = ReadAll(velto.output);
  EXPECT_NE(out.find("msg=\"services stopped\""), std::string::npos) << out;
}

// The first run and every view drawn by WebKitGTK in real time (no page clock, animations as a
// user sees them), driven by pointer clicks; the pictures are saved for people to look at.
TEST(VeltoWindow, FirstRunStepsAndEveryViewDrawInTheRealWindow) {
  // Beside the recognition suites in a parallel test run, WebKit's software rendering and the
  // page's first script can take minutes.
  TempDir dir;
  X11Session x(dir.path());
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  std::filesystem::path runtime = dir.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // A sound server with a source to record from: the microphone's permission holds.
  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window root = DefaultRootWindow(d);

  // Starts Velto on a home of its own; answers the process and its main window once shown.
  auto start = [&](const std::string& name, bool onboarded) -> std::pair<Child, std::optional<::Window>> {
    std::filesystem::path home = dir.path() / name;
    std::filesystem::create_directories(home / ".velto");
    if (onboarded) {
      std::ofstream(home / ".velto" / "config.json") << R"({"onboarding_complete": true})";
      // The first run also leaves the automatic model choice; without any choice the main
      // window offers the recommended model in a dialog over the views.
      std::ofstream(home / ".velto" / "settings.json") << R"({"modelSelectionMode": "auto"})";
    }
    auto env = x.Env();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["PULSE_SERVER"] = "unix:" + (pulse.runtime_dir() / "pulse" / "native").string();
    Child velto = Spawn({VELTO_EXE}, env, dir.path() / (name + ".out"));
    std::optional<::Window> main;
    WaitFor(
        [&] {
          main = FindWindow(d, root, "velto");
          return main && MapState(d, *main) == IsViewable;
        },
        kPageWait);
    return {std::move(velto), main};
  };
  auto quit = [](Child& velto) {
    kill(velto.pid, SIGTERM);
    EXPECT_EQ(WaitExit(velto, 60s), 0) << ReadAll(velto.output);
  };
  auto env = x.Env();

  {
    auto [velto, main] = start("new", false);
    ASSERT_TRUE(main.has_value()) << ReadAll(velto.output);
    auto logged = [&](const std::string& text) { return ReadAll(velto.output).find(text) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return logged("velto: first run step welcome"); }, kPageWait)) << ReadAll(velto.output);
    std::this_thread::sleep_for(1500ms);  // the entrance animation, in real time
    EXPECT_TRUE(SaveWindow(d, *main, "first-run-1-welcome"));
    Click(env, dir.path(), *main, 563, 538);  // "Get Started"
    // Both permissions hold on this desktop: the step moves on to the shortcuts by itself.
    EXPECT_TRUE(WaitFor([&] { return logged("velto: first run step permissions"); }, kPageWait)) << ReadAll(velto.output);
    EXPECT_TRUE(WaitFor([&] { return logged("velto: first run step hotkey"); }, kPageWait)) << ReadAll(velto.output);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(SaveWindow(d, *main, "first-run-2-hotkey"));
    quit(velto);
  }
  {
    auto [velto, main] = start("onboarded", true);
    ASSERT_TRUE(main.has_value()) << ReadAll(velto.output);
    auto logged = [&](const std::string& text) { return ReadAll(velto.output).find(text) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return logged("velto: view history shown"); }, kPageWait)) << ReadAll(velto.output);
    // The sidebar's items, where the main layout puts them in a 1126 x 768 window.
    const struct {
      const char* view;
      int x, y;
    } items[] = {{"transcriptions", 90, 160}, {"dictionary", 90, 204}, {"context-routing", 90, 248},
                 {"settings", 70, 740},       {"history", 60, 116}};
    for (const auto& item : items) {
      Click(env, dir.path(), *main, item.x, item.y);
      EXPECT_TRUE(WaitFor([&] { return logged(std::string("velto: view ") + item.view + " shown"); }, kPageWait))
          << item.view << "\n" << ReadAll(velto.output);
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(SaveWindow(d, *main, std::string("view-") + item.view)) << item.view;
    }
    quit(velto);
    // No page fault on the way: an uncaught error reaches the console as such.
    std::string out = ReadAll(velto.output);
    for (const char* fault : {"Unhandled Promise Rejection", "TypeError", "ReferenceError", "Uncaught"}) {
      EXPECT_EQ(out.find(fault), std::string::npos) << fault << "\n" << out;
    }
  }
  XCloseDisplay(d);
}

TEST(VeltoWindow, WithoutASessionBusASecondVeltoOnTheSameHomeRefusesToStart) {
  TempDir dir;
  X11Session x(dir.path());
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  auto env = x.Env();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  // No bus: the single-instance check through the application id cannot run.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
  Child first = Spawn({VELTO_EXE}, env, dir.path() / "first.out");
  ASSERT_GT(first.pid, 0);
  const auto settings = home / ".velto" / "settings.json";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(settings); })) << ReadAll(first.output);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first.output).find("velto: main window shows") != std::string::npos; }))
      << ReadAll(first.output);
  const std::string settings_before = ReadAll(settings);
  const auto written_before = std::filesystem::last_write_time(settings);

  Child second = Spawn({VELTO_EXE}, env, dir.path() / "second.out");
  EXPECT_EQ(WaitExit(second, 60s), 1) << ReadAll(second.output);
  const std::string said = ReadAll(second.output);
  EXPECT_NE(said.find("velto: another Velto is already running with the data directory " + (home / ".velto").string() +
                      " (process " + std::to_string(first.pid) + ")"),
            std::string::npos)
      << said;
  // The second process never touched the stores.
  EXPECT_EQ(ReadAll(settings), settings_before);
  EXPECT_EQ(std::filesystem::last_write_time(settings), written_before);

  // The first one runs on; once it has ended, Velto starts again on that home.
  EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitExit(first, 60s), 0) << ReadAll(first.output);
  Child third = Spawn({VELTO_EXE}, env, dir.path() / "third.out");
  EXPECT_TRUE(WaitFor([&] { return ReadAll(third.output).find("velto: main window shows") != std::string::npos; }))
      << ReadAll(third.output);
  kill(third.pid, SIGTERM);
  EXPECT_EQ(WaitExit(third, 60s), 0) << ReadAll(third.output);
}

TEST(VeltoWindow, WithoutADisplayPrintsTheErrorAndExitsWithStatusOne) {
  TempDir dir;
  Child velto = Spawn({VELTO_EXE}, {{"DISPLAY", ""}, {"HOME", dir.path().string()}, {"WAYLAND_DISPLAY", ""}},
                      dir.path() / "velto.out");
  EXPECT_EQ(WaitExit(velto, 60s), 1);
  EXPECT_NE(ReadAll(velto.output).find("cannot open display"), std::string::npos) << ReadAll(velto.output);
}

}  // namespace
}  // namespace velto::testing
