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
#include "support/test_support.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xutil.h>

#include "shell/x11_windows.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// How long a page may take to load and log its first line: WebKit's start-up beside a loaded
// test run (and a session bus that never answers the accessibility bridge) can take minutes.
constexpr auto kPageWait = std::chrono::milliseconds(240s);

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
  }, 60s)) << ReadAll(velto.output);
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
  }, 60s);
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
  EXPECT_TRUE(WaitFor([&] { return MapState(d, *main) != IsViewable; }, 60s));
  // The window manager lets go of the hidden window in its own time; it is still there after.
  EXPECT_TRUE(WaitFor([&] { return FindWindow(d, root, "velto").has_value(); }, 10s));

  // Launching Velto again shows the running instance's main window; the second one ends.
  Child second = Spawn({VELTO_EXE}, env, dir.path() / "second.out");
  EXPECT_EQ(WaitExit(second, 60s), 0) << ReadAll(second.output);
  EXPECT_TRUE(WaitFor([&] { return MapState(d, *main) == IsViewable; }, 60s)) << ReadAll(second.output);
  XCloseDisplay(d);

  // SIGTERM quits the way "Quit Velto" does: shut-down runs, exit status 0.
  kill(velto.pid, SIGTERM);
  EXPECT_EQ(WaitExit(velto, 60s), 0) << ReadAll(velto.output);
  std::string out = ReadAll(velto.output);
  EXPECT_NE(out.find("msg=\"services stopped\""), std::string::npos) << out;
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
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(settings); }, 60s)) << ReadAll(first.output);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first.output).find("velto: main window shows") != std::string::npos; }, 60s))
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
  EXPECT_TRUE(WaitFor([&] { return ReadAll(third.output).find("velto: main window shows") != std::string::npos; }, 60s))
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
