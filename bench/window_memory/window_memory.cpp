// The main window's memory over a long session of fast use: the real velto executable under Xvfb
// + openbox (a D-Bus session), driven through XTest (xdotool) as a user's mouse and keyboard for
// a while (10 minutes by default), then left alone for a minute. It prints the resident memory of
// the main window's web process (the first web process Velto starts) at the start, every minute,
// at the end of the use and after the idle minute, and what was done (views shown as Velto logged
// them, cards seen open on the screen's pixels, personality tiles clicked, scrolls, sidebar
// toggles). The memory should come back to near its start once the user stops.
//
// One round of use, again and again: the Personalize view; the Email, Messaging and Notes cards
// opened in turn, in each two personality tiles clicked, the card scrolled down and up and closed
// with Escape; the five views clicked in the sidebar half a second apart; Settings scrolled to its
// end and back with the wheel; the sidebar collapsed and expanded with Ctrl+B; Personalize and
// Home in turn.
//
//   bench_window_memory [--minutes N] [--idle SECONDS] [--scale 2] [--compositor] [--shots DIR]
//                       [--smaps DIR] [--velto PATH] [MODEL]
// --scale 2 runs a 3840x2160 screen with GDK_SCALE=2; --compositor runs xcompmgr; --shots saves
// pictures of the screen (PPM) at each step of the first round, to check where the clicks land;
// --smaps copies the web process's memory map (/proc/PID/smaps) at each figure, for looking closer.
// MODEL (the speech model loaded, as a user has one) defaults to $VELTO_FIXTURES/whisper/ggml-base.bin.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/x11_session.h"
#include "support/test_support.h"

#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;
using Clock = std::chrono::steady_clock;

// Page pixels of the main window at its default size (1126 x 768).
struct Point {
  int x, y;
};
constexpr Point kHome{60, 116}, kTranscriptions{90, 160}, kDictionary{90, 204}, kPersonalize{90, 248},
    kSettings{70, 740};
// The cards of the Personalize view's grid (Email, Messaging, Notes).
constexpr Point kCards[] = {{419, 398}, {659, 398}, {899, 398}};
const char* const kCardNames[] = {"email", "messaging", "notes"};
// Six places along the open card's personality strip; two are clicked in each card, the next two
// each time (the wide column follows the selection, so the clicks pick one personality after
// another).
constexpr int kStripY = 583;
constexpr int kStripX[] = {250, 420, 606, 705, 805, 904};
// Where the content scrolls (the open card; Settings).
constexpr Point kCardMiddle{563, 500}, kContent{640, 420};

struct Options {
  int minutes = 10;
  int idle = 60;
  int scale = 1;
  bool compositor = false;
  fs::path shots;
  fs::path smaps;
  fs::path velto = VELTO_EXE;
  fs::path model;
};

// kB of a "Key:   N kB" line of a /proc file; -1 when the file or key is not there.
long KiB(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Memory {
  double rss = -1, anon = -1, pss = -1;  // MiB
};

Memory MemoryOf(pid_t pid) {
  const fs::path base = "/proc/" + std::to_string(pid);
  auto mib = [](long kib) { return kib < 0 ? -1.0 : static_cast<double>(kib) / 1024.0; };
  return {mib(KiB(base / "status", "VmRSS")), mib(KiB(base / "status", "RssAnon")),
          mib(KiB(base / "smaps_rollup", "Pss"))};
}

std::string WindowName(Display* d, ::Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

std::optional<::Window> FindViewable(Display* d, ::Window at, const std::string& title) {
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, at, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (WindowName(d, children[i]) == title && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable) {
      found = children[i];
    } else {
      found = FindViewable(d, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

class Session {
 public:
  Session(const Options& o, const fs::path& dir, X11Session& x, Display* d) : o_(o), dir_(dir), x_(x), d_(d) {}

  bool Start(const fs::path& home) {
    auto env = x_.Env();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    const fs::path runtime = dir_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = runtime.string();
    if (o_.scale != 1) env["GDK_SCALE"] = std::to_string(o_.scale);
    velto_ = Spawn({o_.velto.string()}, env, dir_ / "velto.out");
    if (!WaitFor([&] { return Logged("velto: view history shown") > 0; }, 240s)) return false;
    return WaitFor([&] {
      main_ = FindViewable(d_, DefaultRootWindow(d_), "velto").value_or(0);
      return main_ != 0 && !WebProcesses(velto_.pid).empty();
    }, 60s);
  }
  void Stop() {
    if (velto_.pid <= 0) return;
    kill(velto_.pid, SIGTERM);
    if (WaitExit(velto_, 60s) < 0) std::fprintf(stderr, "velto did not quit; killed\n");
  }

  pid_t velto_pid() const { return velto_.pid; }
  std::string Output() const { return ReadAll(velto_.output); }
  int Logged(const std::string& text) const {
    const std::string out = Output();
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  void Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = Spawn(argv, x_.Env(), dir_ / "xdotool.out");
    if (WaitExit(c, 60s) != 0) std::fprintf(stderr, "xdotool %s failed\n", args.empty() ? "" : args[0].c_str());
  }
  void MoveTo(Point p) {
    Xdo({"mousemove", "--window", std::to_string(main_), std::to_string(p.x * o_.scale),
         std::to_string(p.y * o_.scale)});
  }
  // As a hand does: the pointer arrives, rests a moment, the button goes down.
  void Click(Point p) {
    MoveTo(p);
    std::this_thread::sleep_for(150ms);
    Xdo({"click", "1"});
  }
  void Wheel(Point p, bool down, int clicks) {
    MoveTo(p);
    Xdo({"click", "--repeat", std::to_string(clicks), "--delay", "40", down ? "5" : "4"});
  }
  void Key(const std::string& key) { Xdo({"key", key}); }

  // Where the main window is on the screen and how large: x, y, width, height.
  std::optional<std::tuple<int, int, int, int>> Placement() {
    XWindowAttributes a;
    ::Window child;
    int wx = 0, wy = 0;
    if (!XGetWindowAttributes(d_, main_, &a) ||
        !XTranslateCoordinates(d_, main_, DefaultRootWindow(d_), 0, 0, &wx, &wy, &child)) {
      return std::nullopt;
    }
    return std::tuple{wx, wy, a.width, a.height};
  }

  // The share of light pixels in the page rectangle (page pixels) of the main window.
  double Light(int x0, int y0, int x1, int y1) {
    auto img = x_.Screen();
    auto at = Placement();
    if (!img || !at) return -1;
    const auto [wx, wy, w, h] = *at;
    long n = 0, light = 0;
    for (int y = wy + y0 * o_.scale; y < wy + y1 * o_.scale; ++y) {
      for (int x = wx + x0 * o_.scale; x < wx + x1 * o_.scale; ++x) {
        const std::uint32_t p = img->At(x, y);
        ++n;
        light += ((p >> 16) & 0xff) >= 225 && ((p >> 8) & 0xff) >= 225 && (p & 0xff) >= 225;
      }
    }
    return n == 0 ? -1 : static_cast<double>(light) / static_cast<double>(n);
  }
  // Whether an open card shows at the window's top (its animation where the view's light page is
  // otherwise), within a few seconds.
  bool CardOpen() {
    return WaitFor([&] { return Light(150, 72, 976, 280) <= 0.02; }, 5s);
  }

  // A picture of the window, in the first round only.
  void Shot(const std::string& name) {
    if (o_.shots.empty() || round_ > 1) return;
    auto img = x_.Screen();
    auto at = Placement();
    if (!img || !at) return;
    const auto [wx, wy, w, h] = *at;
    char file[64];
    std::snprintf(file, sizeof file, "%02d-%s.ppm", ++shot_, name.c_str());
    img->SavePpm(o_.shots / file, wx, wy, w, h);
  }

  // Shows a view through the sidebar and waits until Velto logged it.
  bool View(Point at, const std::string& view) {
    const std::string text = "velto: view " + view + " shown";
    const int before = Logged(text);
    Click(at);
    if (!WaitFor([&] { return Logged(text) > before; }, 10s)) return false;
    ++views_;
    return true;
  }

  // The first click after start-up can go unnoticed while the page settles, as a user would
  // find: Personalize is clicked until it shows.
  bool FirstView() {
    return WaitFor([&] { return View(kPersonalize, "context-routing"); }, 120s) && View(kHome, "history");
  }

  // One round of use.
  void Round() {
    ++round_;
    if (!View(kPersonalize, "context-routing")) ++missed_;
    std::this_thread::sleep_for(1500ms);
    Shot("personalize");
    for (int c = 0; c < 3; ++c) {
      Click(kCards[c]);
      std::this_thread::sleep_for(1200ms);
      if (CardOpen()) {
        ++cards_;
      } else {
        ++missed_;
      }
      Shot(std::string("card-") + kCardNames[c]);
      for (int t = 0; t < 2; ++t) {
        Click({kStripX[next_tile_++ % 6], kStripY});
        ++tiles_;
        std::this_thread::sleep_for(1000ms);
        Shot(std::string("tile-") + kCardNames[c]);
      }
      Wheel(kCardMiddle, true, 5);
      std::this_thread::sleep_for(400ms);
      Shot(std::string("card-scrolled-") + kCardNames[c]);
      Wheel(kCardMiddle, false, 5);
      scrolls_ += 2;
      std::this_thread::sleep_for(400ms);
      Key("Escape");
      std::this_thread::sleep_for(900ms);
    }
    // The sidebar, fast.
    const std::pair<Point, const char*> items[] = {{kHome, "history"},
                                                   {kTranscriptions, "transcriptions"},
                                                   {kDictionary, "dictionary"},
                                                   {kPersonalize, "context-routing"},
                                                   {kSettings, "settings"}};
    for (const auto& [at, view] : items) {
      if (!View(at, view)) ++missed_;
      std::this_thread::sleep_for(400ms);
    }
    Shot("settings");
    Wheel(kContent, true, 25);
    std::this_thread::sleep_for(300ms);
    Shot("settings-scrolled");
    Wheel(kContent, false, 25);
    scrolls_ += 2;
    for (int i = 0; i < 2; ++i) {
      Key("ctrl+b");
      std::this_thread::sleep_for(700ms);
      Shot(i == 0 ? "collapsed" : "expanded");
      ++toggles_;
    }
    for (int i = 0; i < 2; ++i) {
      if (!View(kPersonalize, "context-routing")) ++missed_;
      std::this_thread::sleep_for(700ms);
      if (!View(kHome, "history")) ++missed_;
      std::this_thread::sleep_for(700ms);
    }
  }

  void PrintDone() const {
    std::printf("done: %d rounds, %d views shown, %d cards seen open, %d tiles clicked, %d scrolls, %d sidebar "
                "toggles; %d steps not seen to happen\n",
                round_, views_, cards_, tiles_, scrolls_, toggles_, missed_);
  }

 private:
  const Options& o_;
  fs::path dir_;
  X11Session& x_;
  Display* d_;
  Child velto_;
  ::Window main_ = 0;
  int next_tile_ = 0;
  int round_ = 0, shot_ = 0, views_ = 0, cards_ = 0, tiles_ = 0, scrolls_ = 0, toggles_ = 0, missed_ = 0;
};

Memory PrintMemory(const Options& o, const char* when, double minutes, pid_t pid) {
  const Memory m = MemoryOf(pid);
  if (!o.smaps.empty()) {
    std::error_code ec;
    fs::create_directories(o.smaps, ec);
    char name[64];
    std::snprintf(name, sizeof name, "%04.1f-%s.smaps", minutes, when);
    std::replace(name, name + std::strlen(name), ' ', '-');
    fs::copy_file("/proc/" + std::to_string(pid) + "/smaps", o.smaps / name, fs::copy_options::overwrite_existing, ec);
  }
  std::printf("%-12s %5.1f min  pid %-7d RSS %7.1f MiB  anon %7.1f MiB  PSS %7.1f MiB\n", when, minutes, pid, m.rss,
              m.anon, m.pss);
  std::fflush(stdout);
  return m;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--compositor") {
      o.compositor = true;
    } else if ((a == "--minutes" || a == "--idle" || a == "--scale" || a == "--shots" || a == "--smaps" ||
                a == "--velto") &&
               (v = next())) {
      if (a == "--minutes") o.minutes = std::atoi(v);
      if (a == "--idle") o.idle = std::atoi(v);
      if (a == "--scale") o.scale = std::atoi(v);
      if (a == "--shots") o.shots = v;
      if (a == "--smaps") o.smaps = v;
      if (a == "--velto") o.velto = v;
    } else if (a.rfind("--", 0) != 0 && o.model.empty()) {
      o.model = a;
    } else {
      return false;
    }
  }
  return o.scale >= 1 && o.minutes >= 0 && o.idle >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_window_memory [--minutes N] [--idle SECONDS] [--scale 2] [--compositor] "
                 "[--shots DIR] [--smaps DIR] [--velto PATH] [MODEL]\n");
    return 2;
  }
  if (o.model.empty()) o.model = FixtureCache() / "whisper" / "ggml-base.bin";
  if (!fs::exists(o.model)) {
    std::fprintf(stderr, "no model at %s (run scripts/fixtures)\n", o.model.c_str());
    return 1;
  }
  TempDir dir;
  X11Session x(dir.path(), 1920 * o.scale, 1080 * o.scale);
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  if (o.compositor && !x.StartCompositor()) {
    std::fprintf(stderr, "xcompmgr did not start\n");
    return 1;
  }
  Display* d = XOpenDisplay(x.display().c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", x.display().c_str());
    return 1;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".velto");
  fs::create_directories(home / ".local/share/velto/models");
  WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
  WriteAll(home / ".velto" / "settings.json", R"({"languages": ["English"], "activeWhisperModel": "base", "modelSelectionMode": "manual"})");
  fs::create_symlink(fs::absolute(o.model), home / ".local/share/velto/models" / "ggml-base.bin");

  std::printf("the main window's web process over %d minutes of use and %d s idle; scale %d, %s; velto %s\n",
              o.minutes, o.idle, o.scale, o.compositor ? "xcompmgr" : "no compositing manager", o.velto.c_str());
  Session s(o, dir.path(), x, d);
  if (!s.Start(home)) {
    std::fprintf(stderr, "velto did not show its main window:\n%s\n", s.Output().c_str());
    s.Stop();
    return 1;
  }
  // The page settles: fonts, the views' first data, the prefetched animations.
  std::this_thread::sleep_for(20s);
  const pid_t web = WebProcesses(s.velto_pid()).front();
  const Memory start = PrintMemory(o, "start", 0, web);

  if (!s.FirstView()) {
    std::fprintf(stderr, "the main window takes no clicks:\n%s\n", s.Output().c_str());
    s.Stop();
    return 1;
  }
  const auto begin = Clock::now();
  auto minutes = [&] { return std::chrono::duration<double>(Clock::now() - begin).count() / 60.0; };
  int printed = 0;
  while (minutes() < o.minutes) {
    s.Round();
    if (static_cast<int>(minutes()) > printed) {
      printed = static_cast<int>(minutes());
      PrintMemory(o, "in use", minutes(), web);
    }
  }
  PrintMemory(o, "end of use", minutes(), web);
  std::this_thread::sleep_for(std::chrono::seconds(o.idle));
  const Memory idle = PrintMemory(o, "after idle", minutes(), web);
  s.PrintDone();

  const auto pages = WebProcesses(s.velto_pid());
  if (pages.empty() || pages.front() != web) {
    std::printf("the main window's web process ended during the run: its figures after that are not its own\n");
  }
  for (const char* fault : {"Unhandled Promise Rejection", "TypeError", "ReferenceError", "web process ended"}) {
    if (s.Output().find(fault) != std::string::npos) std::printf("Velto logged: %s\n", fault);
  }
  std::printf("after idle - start: RSS %+.1f MiB, PSS %+.1f MiB (the goal: within 100 MiB of the start: %s)\n",
              idle.rss - start.rss, idle.pss - start.pss, idle.rss - start.rss <= 100 ? "met" : "missed");
  s.Stop();
  XCloseDisplay(d);
  return 0;
}
