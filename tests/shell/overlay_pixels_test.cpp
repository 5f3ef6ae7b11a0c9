// The real velto executable's overlay pill as the X server shows it (see real_windows.h), through
// whole dictations: the hold key held while speech plays into the capture (PulseAudio), let go
// while the language model polishes (a stand-in server that takes its time), then hands-free.
// The whisper base weights recognise the speech, so that there is text to polish. Without a
// speech model, the hold key shows why in the pill for a moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/config.h"
#include "support/pulse_env.h"

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

// Whether nothing listens on `port` of 127.0.0.1 (a bind succeeds).
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return free;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough to look at the pill while it polishes.
constexpr int kPolishMs = 8000;

class Overlay : public RealWindows {
 protected:
  // An onboarded home that dictates with the base weights and the voice-activity model and
  // polishes "formal" with the stand-in language-model server.
  fs::path DictationHome() {
    fs::path home = Home("dictation", true,
                         R"({"languages": ["English"], "activeWhisperModel": "base", "modelSelectionMode": "manual",)"
                         R"( "activePresetOverride": "formal"})");
    const fs::path data = home / ".local/share/velto";
    fs::create_directories(data / "models");
    fs::create_symlink(FixtureCache() / "whisper" / "ggml-base.bin", data / "models" / "ggml-base.bin");
    fs::copy_file(SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"), data / "models" / "ggml-silero-v6.2.0.bin");
    const fs::path server_dir = data / "llm" / llm::kServerDirName;
    fs::create_directories(server_dir);
    fs::copy_file(FAKE_LLM_SERVER, server_dir / llm::kServerExeName);
    WriteAll(server_dir / "fake.json", R"({"delay_ms": )" + std::to_string(kPolishMs) +
                                           R"(, "content": "Please send the quarterly report to the team."})");
    // The model file only has to be there, at a plausible size.
    std::ofstream(data / "llm" / llm::kModelFileName).close();
    fs::resize_file(data / "llm" / llm::kModelFileName, 4 << 20);
    return home;
  }

  ::Window WaitOverlay(bool shown) {
    std::optional<::Window> overlay;
    EXPECT_TRUE(WaitFor(
        [&] {
          overlay = Find("velto overlay");
          return overlay && (MapState(d_, *overlay) == IsViewable) == shown;
        },
        kPageWait))
        << (shown ? "the overlay never showed" : "the overlay never hid") << "\n"
        << Output();
    return overlay.value_or(0);
  }

  // Where the pill was is what is behind it again.
  void ExpectHidden(const Placement& was, const std::string& name) {
    std::this_thread::sleep_for(500ms);  // a compositing manager repaints in its own time
    const ScreenImage img = Capture(name, was);
    const Tally t = TallyOf(img, was.x, was.y, was.x + was.width, was.y + was.height);
    EXPECT_GE(t.root, 0.99) << name << ": " << Describe(t);
  }
};

TEST_P(Overlay, ThePillIsDrawnOnTheScreenWhileRecordingPolishingAndHandsFree) {
  if (FixtureCache().empty() || !fs::exists(FixtureCache() / "whisper" / "ggml-base.bin")) {
    GTEST_SKIP() << "the whisper base weights are missing (run scripts/fixtures)";
  }
  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const fs::path wav = dir_.path() / "speech.wav";
  std::string error;
  ASSERT_TRUE(MakeSpeechWav("Please send the quarterly report to the whole team before Friday. "
                            "The numbers for the spring are in the second table, and the notes from the "
                            "meeting are at the end.",
                            wav, 16000, &error))
      << error;

  fs::path home = DictationHome();
  auto env = EnvFor(home);
  env["XDG_RUNTIME_DIR"] = pulse.runtime_dir().string();  // the test's sound server
  // The stand-in serves on the language model's port; a server another test started there may
  // still be ending (the tests that use the port never run at once).
  ASSERT_TRUE(WaitFor([] { return PortFree(llm::LlmConfig{}.port); }, 60s)) << "the language model's port stays taken";
  ::Window main = Start(home, env);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  ASSERT_TRUE(WaitLogged("velto: overlay page ready"));

  // Hold the key while the speech plays; the hotkeys answer once start-up has registered them
  // and the model is loaded, so the press is tried again until the pill shows.
  std::optional<::Window> overlay;
  ASSERT_TRUE(WaitFor(
      [&] {
        pulse.StopPlayback();
        pulse.StartPlayback(wav);
        Xdotool(x_->Env(), dir_.path(), {"keydown", "ctrl+shift+space"});
        const bool shown = WaitFor(
            [&] {
              overlay = Find("velto overlay");
              return overlay && MapState(d_, *overlay) == IsViewable;
            },
            5s);
        if (!shown) Xdotool(x_->Env(), dir_.path(), {"keyup", "ctrl+shift+space"});
        return shown;
      },
      kPageWait))
      << Output();
  std::this_thread::sleep_for(kEntrance);  // the pill widens for the context label, then the window follows
  ExpectPillDrawn(*overlay, "overlay-1-recording");
  pulse.WaitPlayback();
  // Quiet after the last word while the key is held, long enough for the dictation's words to be
  // settled (two recognitions agree, with 3 s heard after them).
  std::this_thread::sleep_for(7s);

  Xdotool(x_->Env(), dir_.path(), {"keyup", "ctrl+shift+space"});
  ASSERT_TRUE(WaitLogged("StopTranscription called"));
  std::this_thread::sleep_for(kEntrance);
  ExpectPillDrawn(*overlay, "overlay-2-polishing");
  const Placement polishing = PlacementOf(d_, *overlay).value_or(Placement{});
  WaitOverlay(false);
  ExpectHidden(polishing, "overlay-3-hidden");

  Xdotool(x_->Env(), dir_.path(), {"key", "ctrl+shift+Return"});
  ::Window hands_free = WaitOverlay(true);
  std::this_thread::sleep_for(kEntrance);
  ExpectPillDrawn(hands_free, "overlay-4-hands-free");
  Xdotool(x_->Env(), dir_.path(), {"key", "ctrl+shift+Return"});
  WaitOverlay(false);
}

// After a first run without a network: no speech model, so a press of the hold key starts
// nothing, and the pill says so and where to get one (two lines) for a moment, then goes.
TEST_P(Overlay, WithoutASpeechModelThePillSaysSoAndGoes) {
  fs::path home = Home("no-model", true,
                       R"({"languages": ["English"], "modelSelectionMode": "auto", "activeWhisperModel": "small.en-q5_1"})");
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: overlay page ready"));
  ASSERT_TRUE(WaitLogged("no speech model installed yet"));

  // The hotkeys answer once start-up has registered them, and the message stays 2.5 s: the press
  // is tried again until the wider pill was seen on the screen while it was shown.
  ::Window overlay = 0;
  std::optional<ScreenImage> seen;
  Placement shown;
  ASSERT_TRUE(WaitFor(
      [&] {
        Xdotool(x_->Env(), dir_.path(), {"keydown", "ctrl+shift+space"});
        Xdotool(x_->Env(), dir_.path(), {"keyup", "ctrl+shift+space"});
        auto viewable = [&] { return overlay != 0 && MapState(d_, overlay) == IsViewable; };
        // The message pill is wider than the recording one: the window follows the page's size.
        if (!WaitFor(
                [&] {
                  if (auto found = Find("velto overlay")) overlay = *found;
                  return viewable() && PlacementOf(d_, overlay).value_or(Placement{}).width >= 220 * Scale();
                },
                5s)) {
          return false;
        }
        std::this_thread::sleep_for(300ms);  // the message fades in
        shown = PlacementOf(d_, overlay).value_or(Placement{});
        ScreenImage img = Capture("overlay-no-model", shown);
        if (!viewable()) return false;  // gone before the picture was taken
        seen = std::move(img);
        return true;
      },
      kPageWait))
      << Output();
  ASSERT_TRUE(WaitLogged("velto: overlay message: No speech model yet / Get one in Settings \u2192 AI Models"));
  EXPECT_TRUE(WaitLogged("msg=\"transcription service not ready yet\" reason=\"no speech model installed\""));
  ExpectPillDrawnIn(*seen, shown, "overlay-no-model", 224);
  EXPECT_NEAR(shown.width, 224 * Scale(), 2 * Scale());
  // The second line, "Get one in Settings \u2192 AI Models", as the screen shows it: bright enough
  // to read on the black pill and its words apart (at 9 px and 60 % white "Get" and "one" were
  // one or two pixels apart, like the letters). Columns of the line's lower half of the pill with
  // any letter pixel; the gaps between them at least 3 page pixels wide are the gaps between words.
  {
    const int s = Scale();
    const int y0 = shown.y + shown.height / 2 + s, y1 = shown.y + shown.height - 6 * s;
    const int x0 = shown.x + 20 * s, x1 = shown.x + shown.width - 20 * s;
    int brightest = 0, first = -1, last = -1;
    std::vector<bool> ink(static_cast<std::size_t>(x1 - x0), false);
    for (int x = x0; x < x1; ++x) {
      for (int y = y0; y < y1; ++y) {
        const std::uint32_t p = seen->At(x, y);
        if (IsRoot(p)) continue;
        const int level = static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
        brightest = std::max(brightest, level);
        if (level > 60) ink[static_cast<std::size_t>(x - x0)] = true;
      }
      if (ink[static_cast<std::size_t>(x - x0)]) {
        if (first < 0) first = x;
        last = x;
      }
    }
    ASSERT_GE(first, 0) << "no second line";
    std::vector<int> gaps;
    int run = 0;
    for (int x = first; x <= last; ++x) {
      if (!ink[static_cast<std::size_t>(x - x0)]) {
        ++run;
      } else {
        if (run > 0) gaps.push_back(run);
        run = 0;
      }
    }
    std::string seen_gaps;
    for (int g : gaps) seen_gaps += std::to_string(g) + " ";
    EXPECT_GE(std::ranges::count_if(gaps, [&](int g) { return g >= 3 * s; }), 6) << "gaps: " << seen_gaps;
    EXPECT_GE(brightest, 190) << "the second line is too faint";
  }
  WaitOverlay(false);
  ExpectHidden(shown, "overlay-no-model-hidden");
  EXPECT_EQ(Count("StartTranscription called"), 0) << Output();
}

// The main page hangs (its web process stopped by a signal, as one caught in a deadlock is): the
// overlay's page runs in a web process of its own and still draws what a new press of the hold
// key shows, the wider pill that says why nothing records.
TEST_P(Overlay, ThePillDrawsWhileTheMainPageHangs) {
  fs::path home = Home("hung-main", true,
                       R"({"languages": ["English"], "modelSelectionMode": "auto", "activeWhisperModel": "small.en-q5_1"})");
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  ASSERT_TRUE(WaitLogged("velto: overlay page ready"));
  ASSERT_TRUE(WaitLogged("no speech model installed yet"));
  std::vector<pid_t> web = WebProcesses(children_.back().pid);
  ASSERT_FALSE(web.empty());
  const pid_t page = web.front();  // the main window's
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{page};

  ::Window overlay = 0;
  std::optional<ScreenImage> seen;
  Placement shown;
  const bool drawn = WaitFor(
      [&] {
        Xdotool(x_->Env(), dir_.path(), {"keydown", "ctrl+shift+space"});
        Xdotool(x_->Env(), dir_.path(), {"keyup", "ctrl+shift+space"});
        auto viewable = [&] { return overlay != 0 && MapState(d_, overlay) == IsViewable; };
        if (!WaitFor(
                [&] {
                  if (auto found = Find("velto overlay")) overlay = *found;
                  return viewable() && PlacementOf(d_, overlay).value_or(Placement{}).width >= 190 * Scale();
                },
                5s)) {
          return false;
        }
        std::this_thread::sleep_for(300ms);  // the message fades in
        shown = PlacementOf(d_, overlay).value_or(Placement{});
        ScreenImage img = Capture("overlay-main-hung", shown);
        if (!viewable()) return false;
        seen = std::move(img);
        return true;
      },
      60s);
  if (!drawn && overlay != 0) Capture("overlay-main-hung-not-drawn", PlacementOf(d_, overlay).value_or(Placement{}));
  ASSERT_TRUE(drawn) << "the pill never showed the message while the main page hung\n" << Output();
  ExpectPillDrawnIn(*seen, shown, "overlay-main-hung", 224);
  EXPECT_NEAR(shown.width, 224 * Scale(), 2 * Scale());
}

INSTANTIATE_TEST_SUITE_P(Desks, Overlay,
                         ::testing::Values(Desk{false, 1}, Desk{true, 1}, Desk{false, 2}, Desk{true, 2}), DeskName);

}  // namespace
}  // namespace velto::testing
