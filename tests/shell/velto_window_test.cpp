// The real velto executable under Xvfb + openbox + a D-Bus session bus: its windows, the
// embedded page, the native page bridge, close-to-hide and quitting on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "shell/x11_session.h"
#include "support/test_support.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(WaitFor([&] { return logged("velto: main window shows the first run"); })) << ReadAll(velto.output);
  EXPECT_TRUE(WaitFor([&] { return logged("velto: overlay page ready"); })) << ReadAll(velto.output);
  ASSERT_TRUE(WaitFor([&] { return logged("velto: fonts loaded: "); })) << ReadAll(velto.output);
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
