// The real velto executable's main window as the X server shows it (see real_windows.h): a new
// user's first run step by step (with the language flags), the five views and a dialog; the
// personality animations moving; the page coming back after its web process was killed or
// stopped answering; and a start on a desktop whose accessibility bus does not answer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pulse_env.h"

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new user's first run, every step after its entrance, then the main window's five views,
// driven by pointer clicks at the places the step layouts put their buttons in a 1126 x 768
// window; then the dialog that offers the recommended model.
TEST_P(RealWindows, FirstRunStepsViewsAndDialogAreDrawnWhole) {
  fs::path home = Home("new", false);
  // The recommended speech model is there already: the models step lets the user go on.
  const fs::path models = home / ".local/share/velto/models";
  fs::create_directories(models);
  fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), models / "ggml-small.en-q5_1.bin");
  // A sound server with a source to record from: the microphone's permission holds.
  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto env = EnvFor(home);
  env["PULSE_SERVER"] = "unix:" + (pulse.runtime_dir() / "pulse" / "native").string();
  ::Window main = Start(home, env);
  ASSERT_NE(main, 0u);

  // Each step: shown and drawn after its entrance, then left by its button (x, y in the page).
  const struct {
    const char* step;
    int x, y;  // the button that leads on; 0: the step moves on by itself
  } steps[] = {{"welcome", 570, 558},    // "Get Started"
               {"permissions", 0, 0},    // both permissions hold on this desktop
               {"hotkey", 570, 534},     // "Skip and use defaults"
               {"languages", 570, 615},  // "Continue"
               {"models", 570, 532},     // "Continue"
               {"complete", 570, 573}};  // "Start Using Velto"
  int number = 0;
  for (const auto& s : steps) {
    ASSERT_TRUE(WaitLogged(std::string("velto: first run step ") + s.step));
    const std::string name = "first-run-" + std::to_string(++number) + "-" + s.step;
    if (s.x == 0) {
      // The step moves on by itself 3 s after it opened: after its entrance it is there whole
      // for the user to read.
      std::this_thread::sleep_for(kEntrance);
      ExpectPageDrawn(main, name);
      continue;
    }
    std::this_thread::sleep_for(kEntrance);
    ExpectPageDrawn(main, name);
    if (std::string_view(s.step) == "models") ExpectScrollClearOfCorner(main, name + "-smallest");
    if (std::string(s.step) == "languages") ExpectFlagsDrawn(main);
    ClickAt(main, s.x, s.y);
  }
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);

  // The sidebar's items, where the main layout puts them.
  const struct {
    const char* view;
    int x, y;
  } items[] = {{"transcriptions", 90, 160}, {"dictionary", 90, 204}, {"context-routing", 90, 248},
               {"settings", 70, 740},       {"history", 60, 116}};
  for (const auto& item : items) {
    // The first click after the first run's last step can go unnoticed while the layout
    // settles; a user would click again.
    const std::string shown = std::string("velto: view ") + item.view + " shown";
    const int before = Count(shown);
    ASSERT_TRUE(WaitFor([&] {
      ClickAt(main, item.x, item.y);
      return WaitFor([&] { return Count(shown) > before; }, 10s);
    }, kPageWait)) << shown << "\n" << Output();
    std::this_thread::sleep_for(kEntrance);
    ExpectPageDrawn(main, std::string("view-") + item.view);
  }
  // No page fault on the way: an uncaught error reaches the console as such.
  for (const char* fault : {"Unhandled Promise Rejection", "TypeError", "ReferenceError", "Uncaught"}) {
    EXPECT_EQ(Output().find(fault), std::string::npos) << fault << "\n" << Output();
  }
  Quit();

  // An onboarded home without a model choice, whose model in use is not the recommended one: the
  // main window offers the recommended model, which is on disk (a model that would have to be
  // downloaded is offered only where its download server answers), in a dialog over the dimmed
  // views.
  fs::path chosen = Home("no-choice", true, R"({"activeWhisperModel": "tiny.en"})");
  const fs::path chosen_models = chosen / ".local/share/velto/models";
  fs::create_directories(chosen_models);
  fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), chosen_models / "ggml-tiny.en.bin");
  fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), chosen_models / "ggml-small.en-q5_1.bin");
  main = Start(chosen, EnvFor(chosen));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(3s);
  ExpectPageDrawn(main, "dialog-model-recommendation", 0.05);
}

INSTANTIATE_TEST_SUITE_P(Desks, RealWindows,
                         ::testing::Values(Desk{false, 1}, Desk{true, 1}, Desk{false, 2}, Desk{true, 2}), DeskName);

class PersonalityMedia : public RealWindows {};

// The personality animations move in the window, not only their posters. The opened Email card
// shows the selected personality's animation at its top and in its tile of the personality
// strip: pictures of the screen a second apart (a quarter of the loop) differ inside both, three
// times running (an animation that shows one frame in place of its poster changes once), while
// the card's title stays as it was. The window is drawn on the processor, slowly on a loaded
// machine: the pictures are taken for a while until they have moved three times running.
TEST_P(PersonalityMedia, AnimatesInTheOpenedCard) {
  fs::path home = Home("videos", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  ASSERT_TRUE(WaitFor([&] {
    ClickAt(main, 90, 248);  // "Personalize"
    return WaitFor([&] { return Count("velto: view context-routing shown") > 0; }, 10s);
  }, kPageWait)) << Output();
  std::this_thread::sleep_for(kEntrance);
  ClickAt(main, 419, 398);  // the Email card
  std::this_thread::sleep_for(kEntrance);
  auto p = PlacementOf(d_, main);
  ASSERT_TRUE(p.has_value());
  // Page pixels of a 1126 x 768 window: the card's animation above its fade, the Original tile
  // inside its ring, and the card's title.
  const struct {
    const char* what;
    int x0, y0, x1, y1;
  } video[] = {{"the card's animation", 150, 72, 976, 280}, {"the selected tile's animation", 180, 526, 550, 640}};
  const auto changed = [&](const ScreenImage& a, const ScreenImage& b, const auto& r) {
    return Changed(a, b, *p, Scale(), r.x0, r.y0, r.x1, r.y1);
  };
  ScreenImage before = Capture("card-1", *p), now;
  int moving = 0;  // pairs of pictures in a row that differ inside both animations
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  while (moving < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    now = Capture("card-2", *p);
    ASSERT_GT(now.width, 0);
    const double card = changed(before, now, video[0]), tile = changed(before, now, video[1]);
    seen += " " + std::to_string(card) + "/" + std::to_string(tile);
    moving = card >= 0.05 && tile >= 0.05 ? moving + 1 : 0;
    if (moving < 3) before = now;
  }
  std::printf("changed shares (card/tile) a second apart:%s\n", seen.c_str());
  EXPECT_EQ(moving, 3) << "the animations stand still";
  for (const auto& v : video) {
    const Tally t = PageTally(now, *p, v.x0, v.y0, v.x1, v.y1);
    EXPECT_LE(t.black, 0.03) << v.what << " is not drawn: " << Describe(t);
  }
  const struct {
    int x0, y0, x1, y1;
  } title{170, 400, 380, 445};  // left of the pointer, which rests on the card's title row
  EXPECT_LE(changed(before, now, title), 0.001) << "the title moved";
}

INSTANTIATE_TEST_SUITE_P(Desks, PersonalityMedia, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

class RealWindow : public RealWindows {};

// The page's web process dies under it (a crash, or the system taking its memory back): the
// page is loaded again and drawn, instead of a blank window until Velto restarts.
TEST_P(RealWindow, APageWhoseWebProcessEndedIsLoadedAgain) {
  fs::path home = Home("crash", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  ASSERT_TRUE(WaitLogged("velto: overlay page ready"));
  std::vector<pid_t> web = WebProcesses(children_.back().pid);
  ASSERT_EQ(web.size(), 2u) << "each page has a web process of its own";
  for (pid_t pid : web) kill(pid, SIGKILL);
  ASSERT_TRUE(WaitLogged("velto: view history shown", 2));
  ASSERT_TRUE(WaitLogged("velto: overlay page ready", 2));
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "home-after-reload");
  EXPECT_EQ(Count("web process ended; reloading the page"), 2) << Output();
}

class HungPage : public RealWindows {};

// The main page's web process stops answering (here: stopped by a signal, as a process caught in
// a deadlock is): the pointer and the keys do nothing. WebKit notices once a key has gone
// unanswered; Velto then ends the process and loads the page again, on the view it showed, drawn
// as it was before.
TEST_P(HungPage, IsEndedAndLoadedAgainOnTheSameView) {
  fs::path home = Home("hung", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  ASSERT_TRUE(WaitLogged("velto: overlay page ready"));
  std::this_thread::sleep_for(kEntrance);
  ASSERT_TRUE(WaitFor([&] {
    ClickAt(main, 90, 248);  // "Personalize"
    return WaitFor([&] { return Count("velto: view context-routing shown") > 0; }, 10s);
  }, kPageWait)) << Output();
  Xdotool(x_->Env(), dir_.path(), {"mousemove", "--window", std::to_string(main), std::to_string(600 * Scale()),
                                   std::to_string(30 * Scale())});  // the pointer rests off the controls
  std::this_thread::sleep_for(kEntrance);
  auto p = PlacementOf(d_, main);
  ASSERT_TRUE(p.has_value());
  // The view drawn whole, the Email card's poster too (pictures may come late on a loaded machine).
  ASSERT_TRUE(WaitFor([&] {
    auto img = x_->Screen();
    return img && PageTally(*img, *p, 330, 270, 520, 460).light <= 0.02;
  }, kSettle)) << "the posters are not drawn";
  const ScreenImage before = Capture("personalize", *p);

  std::vector<pid_t> web = WebProcesses(children_.back().pid);
  ASSERT_FALSE(web.empty());
  const pid_t page = web.front();  // the main window's
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  // A click on "Home" and a key that the page never takes.
  ClickAt(main, 90, 124);
  Xdotool(x_->Env(), dir_.path(), {"key", "Tab"});
  const bool reloaded = WaitFor([&] { return Count("velto: view context-routing shown") >= 2; }, 90s);
  kill(page, SIGCONT);
  ASSERT_TRUE(reloaded) << "the page never came back\n" << Output();
  EXPECT_EQ(Count("level=WARN msg=\"web process does not answer\" window=main"), 1) << Output();
  EXPECT_EQ(Count("web process does not answer; ending it and reloading the page"), 1) << Output();
  EXPECT_EQ(Count("velto: view history shown"), 1) << "the click taken by the hung page went through";
  Xdotool(x_->Env(), dir_.path(), {"mousemove", "--window", std::to_string(main), std::to_string(600 * Scale()),
                                   std::to_string(30 * Scale())});
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "personalize-after-reload");
  // The same view as before, drawn the same (the whole page less its rounded edge).
  ScreenImage after;
  const bool same = WaitFor([&] {
    after = Capture("personalize-again", *p);
    return Changed(before, after, *p, Scale(), 16, 16, p->width / Scale() - 16, p->height / Scale() - 16) <= 0.01;
  }, kSettle);
  EXPECT_TRUE(same) << "the page differs from before in "
                    << Changed(before, after, *p, Scale(), 16, 16, p->width / Scale() - 16, p->height / Scale() - 16)
                    << " of its pixels";
}

INSTANTIATE_TEST_SUITE_P(Desks, HungPage, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

// A desktop whose accessibility bus accepts connections and never answers (one another session
// left behind, or a registry that hangs): Velto says so once and runs without it.
TEST_P(RealWindow, ABusThatNeverAnswersLeavesVeltoRunningWithoutAccessibility) {
  const fs::path socket_path = dir_.path() / "silent-bus";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);  // connections wait in the queue; nothing is ever read

  fs::path home = Home("silent", true);
  auto env = EnvFor(home);
  env["AT_SPI_BUS_ADDRESS"] = "unix:path=" + socket_path.string();
  ::Window main = Start(home, env);
  ::close(silent);
  ASSERT_NE(main, 0u) << Output();
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  EXPECT_EQ(Count("level=WARN msg=\"the accessibility bus does not answer; running without accessibility\""), 1)
      << Output();
}

int Depth(Display* d, ::Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) ? a.depth : 0;
}

// A compositing manager that starts or stops while Velto runs: the window becomes see-through
// around its rounded corners (a 32-bit visual) and opaque and shaped again, drawn whole each
// time.
TEST_P(RealWindow, FollowsACompositingManagerComingAndGoing) {
  fs::path home = Home("compositing", true);
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  EXPECT_EQ(Depth(d_, main), 24);
  ExpectPageDrawn(main, "home-plain");

  ASSERT_TRUE(x_->StartCompositor());
  std::optional<::Window> rgba;
  ASSERT_TRUE(WaitFor([&] {
    rgba = FindWindow(d_, DefaultRootWindow(d_), "velto", true);
    return rgba && Depth(d_, *rgba) == 32 && MapState(d_, *rgba) == IsViewable;
  }, 60s)) << Output();
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(*rgba, "home-composited");

  x_->StopCompositor();
  std::optional<::Window> plain;
  ASSERT_TRUE(WaitFor([&] {
    plain = FindWindow(d_, DefaultRootWindow(d_), "velto", true);
    return plain && Depth(d_, *plain) == 24 && MapState(d_, *plain) == IsViewable;
  }, 60s)) << Output();
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(*plain, "home-plain-again");
}

INSTANTIATE_TEST_SUITE_P(Plain, RealWindow, ::testing::Values(Desk{false, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
