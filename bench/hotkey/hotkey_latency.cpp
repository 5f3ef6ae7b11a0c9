// How long a press of the hold hotkey takes to show the overlay and to start the capture, through
// the real X11 hotkey tap and the real lookup of the application in front (its window class
// matched against the installed desktop entries), under Xvfb with openbox.
//
// The key is pressed through XTest from this process; the clock starts just before the press
// is sent. "overlay" is the moment App emits overlay:show (the overlay window is shown right
// after it); "first sample" is the moment the capture device starts and a first block of
// samples is delivered to it (a scripted device that delivers at once, so that the sound card's
// own start-up is not measured). Between presses the dictation ends and its capture tail runs out.
//
// The installed applications are a generated catalog of ENTRIES desktop entries (each with 40
// translations of its name and comment, as distribution entries have) in a private XDG data
// directory; the window in front matches the last of them. The lookup of the window's entry on its
// own is timed too.
//
//   bench_hotkey [--entries N] [--presses N]
// Defaults: 400 entries, 30 presses (the first is a warm-up and is not counted).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/wiring.h"
#include "platform/x11/frontmost.h"
#include "platform/xdg/desktop_entry.h"
#include "support/test_support.h"
#include "support/x11_env.h"
#include "testing/fake_shell.h"
#include "testing/scripted_capture.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace velto;
using namespace std::chrono_literals;

constexpr const char* kLanguages[] = {"af", "ar", "be", "bg", "bn", "ca", "cs", "da", "de", "el",
                                      "eo", "es", "et", "eu", "fa", "fi", "fr", "ga", "gl", "he",
                                      "hi", "hr", "hu", "id", "it", "ja", "ka", "kk", "ko", "lt",
                                      "lv", "nb", "nl", "pl", "pt", "pt_BR", "ro", "ru", "sk", "sl"};

// A catalog of `count` applications; the last one's window class is `wm_class`.
void WriteCatalog(const fs::path& dir, int count, const std::string& wm_class) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    std::ofstream out(dir / ("org.example.App" + std::to_string(i) + ".desktop"));
    out << "[Desktop Entry]\nType=Application\nName=Example Application " << i << "\n";
    for (const char* l : kLanguages) out << "Name[" << l << "]=Example Application " << i << " (" << l << ")\n";
    out << "Comment=Does the things example application " << i << " does\n";
    for (const char* l : kLanguages) out << "Comment[" << l << "]=Does the things application " << i << " does\n";
    out << "Exec=example-app-" << i << " %U\nIcon=example-app-" << i << "\nTerminal=false\n"
        << "Categories=Utility;GTK;\nKeywords=example;application;\n";
    out << "StartupWMClass=" << (last ? wm_class : "ExampleApp" + std::to_string(i)) << "\n";
    out << "\n[Desktop Action new-window]\nName=New Window\n";
    for (const char* l : kLanguages) out << "Name[" << l << "]=New Window (" << l << ")\n";
  }
}

// A recogniser that is loaded and hears nothing: the press path, not recognition, is measured.
class SilentRecognition final : public app::RecognitionPort {
 public:
  void SetShell(shell::Shell*) override {}
  bool ModelFilePresent(const std::string&) override { return true; }
  Status Initialize(const std::string&) override { return Ok(); }
  bool IsInitialized() override { return true; }
  void SetUnloadTimeout(const std::string&) override {}
  Status Close() override { return Ok(); }
  Result<app::Recognition> Process(std::span<const float>) override { return app::Recognition{}; }
};

// A top-level window of the given class, mapped and given the focus by the window manager.
class FrontWindow {
 public:
  FrontWindow(const char* instance, const char* wm_class) : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 300, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wm_class)};
    XSetClassHint(dpy_, win_, &hint);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    ok_ = testing::x11env::WaitUntil([&] {
      return testing::x11env::Run({"xdotool", "windowactivate", "--sync", std::to_string(win_)}).exit_code == 0;
    });
  }
  ~FrontWindow() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

 private:
  Display* dpy_;
  ::Window win_ = 0;
  bool ok_ = false;
};

struct Times {
  std::vector<double> overlay_ms, sample_ms;
};

void PrintRow(const char* what, std::vector<double> v, const char* unit = "presses") {
  if (v.empty()) {
    std::printf("%-26s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  std::printf("%-26s median %7.2f ms   p90 %7.2f ms   min %7.2f ms   max %7.2f ms   (%zu %s)\n", what, at(0.5),
              at(0.9), v.front(), v.back(), v.size(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 400, presses = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries" && i + 1 < argc) {
      entries = std::atoi(argv[++i]);
    } else if (a == "--presses" && i + 1 < argc) {
      presses = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_hotkey [--entries N] [--presses N]\n");
      return 2;
    }
  }
  if (entries < 1 || presses < 2) {
    std::fprintf(stderr, "at least one entry and two presses\n");
    return 2;
  }

  testing::x11env::X11Env env;
  if (!env.ok()) {
    std::fprintf(stderr, "no X display: %s\n", env.error().c_str());
    return 1;
  }
  testing::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir.path() / "system").c_str(), 1);
  WriteCatalog(dir.path() / "system" / "applications", entries, "VeltoBench");
  FrontWindow front("veltobench", "VeltoBench");
  if (!front.ok()) {
    std::fprintf(stderr, "the test window did not come to the front\n");
    return 1;
  }

  // The lookup of the window's entry on its own.
  std::vector<double> lookup_ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = clock_type::now();
    auto entry = platform::xdg::FindDesktopEntry("veltobench", "VeltoBench");
    lookup_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    if (!entry || entry->id != "org.example.App" + std::to_string(entries - 1)) {
      std::fprintf(stderr, "the window's desktop entry was not found\n");
      return 1;
    }
  }

  auto microphone = std::make_shared<audio::ScriptedCaptureBackend>();
  shell::FakeShell shell;
  shell.SetJournaling(false);
  std::mutex mu;
  std::optional<clock_type::time_point> overlay_at, sample_at;
  shell.SetEmitListener([&](const std::string& name, const Json& data) {
    if (name != "overlay:show" || !data.is_object() || data.value("state", "") != "recording") return;
    std::lock_guard lock(mu);
    if (!overlay_at) overlay_at = clock_type::now();
  });
  // The device delivers its first block the moment it is started.
  std::atomic<bool> quit{false};
  std::thread device([&] {
    bool was = false;
    const std::vector<float> block(160, 0.0f);
    while (!quit) {
      bool now = microphone->started();
      if (now && !was) {
        microphone->FeedSamples(block);
        std::lock_guard lock(mu);
        if (!sample_at) sample_at = clock_type::now();
      }
      was = now;
      std::this_thread::yield();
    }
  });

  app::AppDeps deps;
  deps.audio = app::NewAudioPort(microphone);
  deps.recognition = std::make_unique<SilentRecognition>();
  deps.hotkeys = app::NewHotkeyPort();
  deps.frontmost = std::make_unique<platform::x11::X11FrontmostApp>();
  deps.make_permissions = []() -> Result<std::unique_ptr<app::PermissionsPort>> { return Fail("none"); };
  app::App app(std::move(deps));
  app.SetApp(&shell);
  app.RegisterWindows(shell.CreateWindow(app::MainWindowOptions()), shell.CreateWindow(app::OverlayWindowOptions()));
  shell::CancelToken token;
  app.ServiceStartup(token);
  if (!testing::x11env::WaitUntil([&] { return app.hotkey_ops().Registered(); })) {
    std::fprintf(stderr, "the hotkeys were not registered\n");
    return 1;
  }

  Display* keys = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(keys, XK_Control_L), shift = XKeysymToKeycode(keys, XK_Shift_L),
                space = XKeysymToKeycode(keys, XK_space);
  auto key = [&](KeyCode kc, bool down) {
    XTestFakeKeyEvent(keys, kc, down ? True : False, CurrentTime);
    XFlush(keys);
  };
  Times times;
  bool failed = false;
  for (int i = 0; i < presses && !failed; ++i) {
    {
      std::lock_guard lock(mu);
      overlay_at.reset();
      sample_at.reset();
    }
    key(ctrl, true);
    key(shift, true);
    XSync(keys, False);
    const auto t0 = clock_type::now();
    key(space, true);
    bool both = testing::x11env::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return overlay_at && sample_at;
        },
        10s);
    key(space, false);
    key(shift, false);
    key(ctrl, false);
    if (!both) {
      std::fprintf(stderr, "press %d: no overlay or no capture within 10 s\n", i + 1);
      failed = true;
      break;
    }
    if (i > 0) {
      std::lock_guard lock(mu);
      times.overlay_ms.push_back(std::chrono::duration<double, std::milli>(*overlay_at - t0).count());
      times.sample_ms.push_back(std::chrono::duration<double, std::milli>(*sample_at - t0).count());
    }
    // The dictation ends and its capture tail runs out before the next press.
    testing::x11env::WaitUntil([&] { return !app.dictation().IsTranscribing() && !microphone->started(); }, 10s);
    std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(keys);
  quit = true;
  device.join();
  token.Cancel();
  app.ServiceShutdown();
  if (failed) return 1;

  std::printf("hotkey press latency: %d desktop entries, %d presses (the first not counted)\n", entries, presses);
  PrintRow("desktop entry lookup", lookup_ms, "lookups");
  PrintRow("press -> overlay shown", times.overlay_ms);
  PrintRow("press -> first sample", times.sample_ms);
  return 0;
}
