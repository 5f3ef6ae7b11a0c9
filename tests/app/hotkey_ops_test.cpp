// The hotkey operations against a hotkey service fake that behaves like the real one: the pause,
// resume and test states, the test events, the recorder, the health check and its retry limit,
// validation, and RestartApp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/ops_fixture.h"
#include "support/app_access.h"
#include "testing/fake_shell.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;

constexpr const char* kConfigured = "Ctrl+Shift+Space / Ctrl+Shift+Enter";

class HotkeyOpsTest : public testing::AppFixture {
 protected:
  // A started App whose configured hotkeys are registered.
  void Make(std::function<void(AppDeps&)> adjust = nullptr) {
    AppDeps deps = fakes_.Deps();
    if (adjust) adjust(deps);
    app_ = std::make_unique<App>(std::move(deps));
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->ServiceStartup(token_);
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return *fakes_.triggers >= 1; }));
  }
  // Another App for the next case of a table.
  void Fresh() {
    Stop();
    fakes_ = testing::Fakes{};
  }
  Json Call(std::uint32_t id, Json args = Json::array()) {
    auto r = app_->Dispatch(id, args);
    return r.ok ? r.value : Json("rejected: " + r.error);
  }
  int Count(const std::string& event) {
    int n = 0;
    for (const auto& e : shell_.Events()) n += e.name == event;
    return n;
  }
  int Starts() {
    int n = 0;
    for (const auto& l : fakes_.journal->Lines()) n += l.rfind("hotkeys: start ", 0) == 0 && l.find("recording") == std::string::npos;
    return n;
  }
};

TEST_F(HotkeyOpsTest, PauseResumeAndTestStates) {
  struct Step {
    std::uint32_t op;
    Json args = Json::array();
  };
  const Step pause{op::kPauseHotkeys}, resume{op::kResumeHotkeys}, stop{op::kStopHotkeyTest};
  auto test = [](const char* main) { return Step{op::kStartHotkeyTest, Json::array({main, "Alt+F"})}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool paused, test_mode;
    std::string registered;  // what is registered at the end
    int starts;              // registrations tried after start-up
  };
  const std::string t = "Ctrl+T / Alt+F", u = "Ctrl+U / Alt+F";
  const Case cases[] = {
      {"pause", {pause}, true, false, "", 0},
      {"pause twice", {pause, pause}, true, false, "", 0},
      {"pause, resume", {pause, resume}, false, false, kConfigured, 1},
      {"resume alone", {resume}, false, false, kConfigured, 0},
      {"test", {test("Ctrl+T")}, false, true, t, 1},
      {"pause, test", {pause, test("Ctrl+T")}, true, true, t, 1},
      {"test, pause: the test keys stay", {test("Ctrl+T"), pause}, false, true, t, 1},
      {"test, resume", {test("Ctrl+T"), resume}, false, true, t, 1},
      {"test, test", {test("Ctrl+T"), test("Ctrl+U")}, false, true, u, 2},
      {"test, stop", {test("Ctrl+T"), stop}, false, false, kConfigured, 2},
      {"stop alone", {stop}, false, false, kConfigured, 0},
      // The pause holds: stopping the test leaves the hotkeys off until the resume.
      {"pause, test, stop", {pause, test("Ctrl+T"), stop}, true, false, "", 1},
      {"pause, test, stop, resume", {pause, test("Ctrl+T"), stop, resume}, false, false, kConfigured, 2},
      {"pause, test, resume", {pause, test("Ctrl+T"), resume}, false, true, t, 1},
      {"pause, test, resume, stop", {pause, test("Ctrl+T"), resume, stop}, false, false, kConfigured, 2},
      // A test key that cannot be registered: the state before it, without the test keys.
      {"failed test", {test("Ctrl+Bad")}, false, false, kConfigured, 2},
      {"pause, failed test", {pause, test("Ctrl+Bad")}, true, false, "", 1},
      {"test, failed test", {test("Ctrl+T"), test("Ctrl+Bad")}, false, false, kConfigured, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make();
    fakes_.hotkeys->refused.insert("Ctrl+Bad");
    ASSERT_EQ(fakes_.hotkeys->Current(), kConfigured);
    int before = Starts();
    for (const auto& s : c.steps) {
      Json r = Call(s.op, s.args);
      bool bad = s.args.size() == 2 && s.args[0] == "Ctrl+Bad";
      if (bad) {
        EXPECT_EQ(r, "rejected: failed to register test hotkey: Ctrl+Bad is used by another program");
      } else {
        EXPECT_TRUE(r.is_null()) << r;
      }
    }
    EXPECT_EQ(app_->hotkey_ops().Paused(), c.paused);
    EXPECT_EQ(app_->hotkey_ops().TestMode(), c.test_mode);
    EXPECT_EQ(fakes_.hotkeys->Current(), c.registered);
    EXPECT_EQ(Starts() - before, c.starts);
    // Nothing ever met a registration still in force.
    EXPECT_EQ(log_.Text().find("hotkey already registered"), std::string::npos);
  }
}

TEST_F(HotkeyOpsTest, ResumeKeepsHotkeysRegisteredDuringThePause) {
  Make();
  ASSERT_TRUE(Call(op::kPauseHotkeys).is_null());
  // Saving changed hotkeys registers them while the first-run step still has them paused.
  ASSERT_TRUE(fakes_.hotkeys->StartWithRelease("Ctrl+Alt+K", "", nullptr, nullptr));
  int starts = Starts();
  int failures = Count("hotkey:registration-failed");
  ASSERT_TRUE(Call(op::kResumeHotkeys).is_null());
  EXPECT_FALSE(app_->hotkey_ops().Paused());
  EXPECT_EQ(fakes_.hotkeys->Current(), "Ctrl+Alt+K / ");
  EXPECT_EQ(Starts(), starts);
  EXPECT_EQ(Count("hotkey:registration-failed"), failures);
  EXPECT_NE(log_.Text().find("msg=\"hotkeys resumed\""), std::string::npos);
}

TEST_F(HotkeyOpsTest, TestHotkeysReportTheirPressesInsteadOfDictating) {
  Make();
  ASSERT_TRUE(Call(op::kStartHotkeyTest, Json::array({"Ctrl+T", "Alt+F"})).is_null());
  fakes_.hotkeys->Press();
  fakes_.hotkeys->Release();
  fakes_.hotkeys->ToggleHandsFree(true);
  fakes_.hotkeys->ToggleHandsFree(false);
  EXPECT_EQ(Count("hotkey:test:pressed"), 1);
  EXPECT_EQ(Count("hotkey:test:released"), 1);
  EXPECT_EQ(Count("hotkey:test:handsfree"), 2);
  EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
  for (const auto& e : shell_.Events()) {
    if (e.name.starts_with("hotkey:test:")) {
      EXPECT_TRUE(e.data.is_null());
    }
  }
  // After the test the dictation's handlers are back.
  ASSERT_TRUE(Call(op::kStopHotkeyTest).is_null());
  fakes_.hotkeys->ToggleHandsFree(true);
  EXPECT_TRUE(app_->dictation().IsHandsFreeMode());
  EXPECT_EQ(Count("hotkey:test:handsfree"), 2);
  EXPECT_EQ(Count("hands-free:start"), 1);
}

// The first run's shortcut step: paused while shown, the shortcuts tested, then saved (changed
// or not, with the test stopped first or still running) and the step left. Whatever the test
// installed, the hotkeys in force afterwards are the dictation's, hands-free included: a
// hands-free press starts hands-free mode rather than telling a test that is over.
TEST_F(HotkeyOpsTest, ShortcutsSavedAfterTheirTestDictateHandsFreeToo) {
  struct Case {
    const char* name;
    bool stop_test_first;  // the step stops the test before it saves
    const char* hands_free;  // saved
    std::string registered;
  };
  const Case cases[] = {
      {"changed after the test", true, "Ctrl+Alt+H", "Ctrl+Shift+Space / Ctrl+Alt+H"},
      {"changed while the test runs", false, "Ctrl+Alt+H", "Ctrl+Shift+Space / Ctrl+Alt+H"},
      {"unchanged", true, "Ctrl+Shift+Enter", kConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make();
    // The events of this case only.
    const int tests = Count("hotkey:test:handsfree"), starts = Count("hands-free:start"),
              stops = Count("hands-free:stop");
    ASSERT_TRUE(Call(op::kPauseHotkeys).is_null());
    ASSERT_TRUE(Call(op::kStartHotkeyTest, Json::array({"Ctrl+Shift+Space", "Ctrl+Shift+Enter"})).is_null());
    fakes_.hotkeys->ToggleHandsFree(true);
    ASSERT_EQ(Count("hotkey:test:handsfree"), tests + 1);
    if (c.stop_test_first) {
      ASSERT_TRUE(Call(op::kStopHotkeyTest).is_null());
    }
    Json record = Call(op::kGetSettings);
    record["hotkey"] = "Ctrl+Shift+Space";
    record["handsFreeHotkey"] = c.hands_free;
    ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({record})).is_object());  // the record stored
    ASSERT_TRUE(Call(op::kResumeHotkeys).is_null());
    ASSERT_TRUE(Call(op::kStopHotkeyTest).is_null());

    EXPECT_EQ(fakes_.hotkeys->Current(), c.registered);
    EXPECT_FALSE(app_->hotkey_ops().TestMode());
    EXPECT_FALSE(app_->hotkey_ops().Paused());
    fakes_.hotkeys->ToggleHandsFree(true);
    EXPECT_EQ(Count("hotkey:test:handsfree"), tests + 1) << "the test's handler is still in place";
    EXPECT_TRUE(app_->dictation().IsHandsFreeMode());
    EXPECT_EQ(Count("hands-free:start"), starts + 1);
    fakes_.hotkeys->ToggleHandsFree(false);
    EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
    EXPECT_EQ(Count("hands-free:stop"), stops + 1);
  }
}

TEST_F(HotkeyOpsTest, RecorderStartsWithTheShellsEventsAndReportsItsFailures) {
  Make();
  EXPECT_TRUE(Call(op::kStartHotkeyRecording).is_null());
  EXPECT_EQ(fakes_.journal->Count("hotkeys: start recording with emitter"), 1);
  EXPECT_EQ(Call(op::kStartHotkeyRecording), "rejected: recording already in progress");
  ASSERT_EQ(Count("hotkey:error"), 1);
  EXPECT_EQ(shell_.Events().back().data, (Json{{"error", "recording already in progress"}, {"context", "recording"}}));
  EXPECT_TRUE(Call(op::kStopHotkeyRecording).is_null());
  EXPECT_EQ(fakes_.journal->Count("hotkeys: stop recording"), 1);
  fakes_.hotkeys->fail_recording = true;
  EXPECT_EQ(Call(op::kStartHotkeyRecording), "rejected: failed to start recorder: the display offers no XInput2");
  EXPECT_EQ(Count("hotkey:error"), 2);
}

TEST(HotkeyRecordingWithoutShell, NoEmitterAndNoErrorEvent) {
  velto::testing::ScopedHome home;
  testing::Fakes fakes;
  App app(fakes.Deps());
  fakes.hotkeys->fail_recording = true;
  EXPECT_FALSE(app.hotkey_ops().StartHotkeyRecording());
  EXPECT_EQ(fakes.journal->Count("hotkeys: start recording"), 1);
}

TEST_F(HotkeyOpsTest, HealthAnswers) {
  auto hotkeys = [](const Json& hold, const Json& hands_free) {
    Json h = Json{{"role", "hold"}, {"hotkey", "Ctrl+Shift+Space"}};
    Json f = Json{{"role", "handsFree"}, {"hotkey", "Ctrl+Shift+Enter"}};
    h.update(hold);
    f.update(hands_free);
    return Json::array({h, f});
  };
  const Json in_force = Json{{"registered", true}};
  const Json off = Json{{"registered", false}};
  const Json taken = Json{{"registered", false},
                          {"problem", "taken"},
                          {"message", "Ctrl+Shift+Enter is used by another program"}};
  const Json failed = Json{{"registered", false},
                           {"problem", "failed"},
                           {"message", "Ctrl+Shift+Space could not be registered (cannot grab key)"}};
  struct Case {
    const char* name;
    bool accessibility;
    bool lost;                      // the registration was lost before the check
    bool registers;                 // a registration succeeds
    std::set<std::string> refused;  // held by another program
    Json answer;
  };
  const std::string no_xtest = permissions::MissingExtensionsText({"XTEST"});
  const Case cases[] = {
      {"registered", true, false, true, {},
       Json{{"registered", true}, {"accessibilityGranted", true}, {"needsRestart", false},
            {"hotkeys", hotkeys(in_force, in_force)}}},
      {"repaired by the retry", true, true, true, {},
       Json{{"registered", true}, {"accessibilityGranted", true}, {"needsRestart", false},
            {"hotkeys", hotkeys(in_force, in_force)}}},
      // Another program holds one combination: the other works, the check names the taken one,
      // and a restart would not help.
      {"one taken", true, true, true, {"Ctrl+Shift+Enter"},
       Json{{"registered", false}, {"accessibilityGranted", true}, {"needsRestart", false},
            {"error", "Ctrl+Shift+Enter is used by another program."},
            {"hotkeys", hotkeys(in_force, taken)}}},
      // The hook itself failed: only then may a restart help.
      {"still not registered", true, true, false, {},
       Json{{"registered", false}, {"accessibilityGranted", true}, {"needsRestart", true},
            {"error", "Ctrl+Shift+Space could not be registered (cannot grab key). Ctrl+Shift+Enter could not be "
                      "registered (cannot grab key)."},
            {"hotkeys", hotkeys(failed, Json{{"registered", false},
                                             {"problem", "failed"},
                                             {"message", "Ctrl+Shift+Enter could not be registered (cannot grab key)"}})}}},
      {"accessibility denied: no retry", false, true, true, {},
       Json{{"registered", false}, {"accessibilityGranted", false}, {"needsRestart", false},
            {"error", no_xtest + " Hotkeys could not be registered."}, {"hotkeys", hotkeys(off, off)}}},
      {"accessibility denied, hotkeys registered", false, false, true, {},
       Json{{"registered", true}, {"accessibilityGranted", false}, {"needsRestart", false},
            {"error", no_xtest}, {"hotkeys", hotkeys(in_force, in_force)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Make();
    if (c.lost) fakes_.hotkeys->Stop();
    *fakes_.accessibility = c.accessibility;
    fakes_.hotkeys->fail = !c.registers;
    fakes_.hotkeys->refused = c.refused;
    int starts = Starts();
    EXPECT_EQ(Call(op::kCheckHotkeyHealth), c.answer);
    EXPECT_EQ(Starts() - starts, c.lost && c.accessibility ? 1 : 0);
  }
}

// One combination another program holds: the other is registered and works, the automatic
// retry takes the freed one without registering the working one anew, and the log names the
// combination.
TEST_F(HotkeyOpsTest, ATakenCombinationLeavesTheOtherWorkingAndIsTakenOnceFree) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Make([this, now](AppDeps& d) {
    d.now = [now] { return *now; };
    fakes_.hotkeys->refused = {"Ctrl+Shift+Enter"};
  });
  EXPECT_EQ(fakes_.hotkeys->Current(), kConfigured);
  EXPECT_NE(log_.Text().find("failed to register global hotkey\" error=\"hotkey not registered: Ctrl+Shift+Enter: "
                             "already grabbed by another application\" registered=true"),
            std::string::npos)
      << log_.Text();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return Count("hotkey:registration-failed") == 1; }));
  Json check = Call(op::kCheckHotkeyHealth);
  EXPECT_EQ(check["error"], "Ctrl+Shift+Enter is used by another program.");
  EXPECT_EQ(check["needsRestart"], false);
  int starts = Starts();
  // The other program lets go: the next due check takes it, without a stop or a registration.
  fakes_.hotkeys->refused.clear();
  *now += kHealthRetryInterval;
  EXPECT_EQ(Call(op::kCheckHotkeyHealth)["registered"], true);
  EXPECT_EQ(Starts(), starts);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: stop"), 0);
  EXPECT_EQ(fakes_.journal->Count("hotkeys: regrab"), 2);  // the failed one at the first check, then this
}

// Start-up registers once, even when a page checks the health while the speech model loads
// (before the start-up triggers fire): the check leaves the registration to them.
TEST_F(HotkeyOpsTest, AHealthCheckDuringStartUpLeavesTheRegistrationToStartUp) {
  AppDeps deps = fakes_.Deps();
  fakes_.recognition->initialize_gate.Close();
  app_ = std::make_unique<App>(std::move(deps));
  app_->SetApp(&shell_);
  app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
  std::thread startup([&] { app_->ServiceStartup(token_); });
  Json early = Call(op::kCheckHotkeyHealth);  // waits for the stores, not for the model
  EXPECT_EQ(early["registered"], false);
  EXPECT_EQ(Starts(), 0);
  fakes_.recognition->initialize_gate.Open();
  startup.join();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return *fakes_.triggers >= 1; }));
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(Call(op::kCheckHotkeyHealth)["registered"], true);
  EXPECT_EQ(log_.Text().find("hotkey already registered"), std::string::npos) << log_.Text();
}

TEST_F(HotkeyOpsTest, AutomaticRetriesAreLimitedRetryByHandIsNot) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Make([now](AppDeps& d) { d.now = [now] { return *now; }; });
  fakes_.hotkeys->fail = true;
  fakes_.hotkeys->Stop();  // the registration was lost
  int starts = Starts();
  int failures = Count("hotkey:registration-failed");
  // The banner checks again at every event, here ten times a second for 30 s.
  for (int tick = 0; tick < 300; ++tick) {
    Json r = Call(op::kCheckHotkeyHealth);
    ASSERT_EQ(r["needsRestart"], true);
    *now += std::chrono::milliseconds(100);
  }
  EXPECT_EQ(Starts() - starts, 3);  // at 0 s, 10 s and 20 s
  EXPECT_EQ(Count("hotkey:registration-failed"), failures);
  // The user's retry is immediate every time and reports its failure.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(op::kRetryHotkeyRegistration)["needsRestart"], true);
  }
  EXPECT_EQ(Starts() - starts, 6);
  EXPECT_EQ(Count("hotkey:registration-failed"), failures + 3);
  // Once the key is free the next check repairs it.
  fakes_.hotkeys->fail = false;
  *now += std::chrono::seconds(10);
  EXPECT_EQ(Call(op::kCheckHotkeyHealth)["registered"], true);
  EXPECT_EQ(fakes_.hotkeys->Current(), kConfigured);
}

TEST_F(HotkeyOpsTest, HealthCheckLeavesPausedHotkeysAlone) {
  Make();
  ASSERT_TRUE(Call(op::kPauseHotkeys).is_null());
  int starts = Starts();
  Json r = Call(op::kCheckHotkeyHealth);
  EXPECT_EQ(r["registered"], false);
  EXPECT_EQ(Starts(), starts);
  EXPECT_EQ(fakes_.hotkeys->Current(), "");
}

// Every hotkey operation that registers announces the outcome only once HotkeySettingsMutex
// is released: a page's listener that calls back into App (a save of the settings) never waits
// on it.
TEST_F(HotkeyOpsTest, EventsAreEmittedWithTheHotkeyLockReleased) {
  Make();
  std::atomic<int> emitted{0}, held{0};
  std::mutex& lock = testing::AppAccess::Core(*app_).HotkeySettingsMutex();
  shell_.SetEmitListener([&](const std::string& name, const Json&) {
    if (!name.starts_with("hotkey:registration-")) return;
    ++emitted;
    if (!lock.try_lock()) {
      ++held;
    } else {
      lock.unlock();
    }
  });
  ASSERT_TRUE(Call(op::kPauseHotkeys).is_null());
  ASSERT_TRUE(Call(op::kResumeHotkeys).is_null());
  ASSERT_TRUE(Call(op::kStartHotkeyTest, Json::array({"Ctrl+T", "Alt+F"})).is_null());
  ASSERT_TRUE(Call(op::kStopHotkeyTest).is_null());
  fakes_.hotkeys->refused.insert("Ctrl+Bad");
  Call(op::kStartHotkeyTest, Json::array({"Ctrl+Bad", "Alt+F"}));
  Call(op::kRetryHotkeyRegistration);
  fakes_.hotkeys->Stop();
  Call(op::kCheckHotkeyHealth);
  EXPECT_EQ(emitted, 5);
  EXPECT_EQ(held, 0);
}

TEST(HotkeyValidation, EveryCase) {
  struct Case {
    std::string hotkey;
    Json answer;
  };
  auto ok = [](int modifiers, bool has_key) {
    return Json{{"valid", true}, {"isReserved", false}, {"modifiers", modifiers}, {"hasKey", has_key}};
  };
  auto bad = [](const char* error, int modifiers, bool has_key) {
    return Json{{"valid", false}, {"error", error}, {"isReserved", false}, {"modifiers", modifiers}, {"hasKey", has_key}};
  };
  auto warned = [](const char* warning, int modifiers) {
    return Json{{"valid", true}, {"warning", warning}, {"isReserved", true}, {"modifiers", modifiers}, {"hasKey", true}};
  };
  const char* no_modifier = "Hotkey must include at least one modifier (Ctrl, Shift, Alt, Cmd)";
  const char* modifier_only = "Modifier-only hotkeys require at least two modifiers (e.g., Ctrl+Shift)";
  const Case cases[] = {
      {"Ctrl+Shift+Space", ok(2, true)},
      {"", bad("Hotkey cannot be empty", 0, false)},
      {"Space", bad(no_modifier, 0, true)},
      {"Ctrl", bad(modifier_only, 1, false)},
      {"Ctrl+Shift", ok(2, false)},
      {"Ctrl+Ctrl", ok(2, false)},
      {"Ctrl+Shift+", ok(2, false)},
      {"Ctrl+A+", bad(modifier_only, 1, false)},
      {"Cmd+Q", warned("This conflicts with system shortcut: Quit application", 1)},
      {"Command+Q", ok(1, true)},
      {"Ctrl+Space", warned("This conflicts with system shortcut: Input source switcher", 1)},
      {"Cmd+Shift+4", warned("This may conflict with: Screenshot (selection)", 2)},
      {"Cmd+Shift+K", ok(2, true)},
      {" control + option + F5 ", ok(2, true)},
      {"ctrl+a", ok(1, true)},  // letters are found in either case
      {"Alt+RightShift", ok(1, true)},
      // What registration would refuse is refused here.
      {"Ctrl+Foo", bad("Unknown key: Foo", 1, true)},
      {"Ctrl+space", bad("Unknown key: space", 1, true)},
      {"Ctrl+Key10", bad("Unknown key: Key10", 1, true)},
      {"Ctrl+Foo+Shift", bad("Unknown key: Foo", 2, true)},
      // The keys Velto itself sends to paste are refused, however they are written.
      {"Ctrl+V", bad("Velto sends Ctrl+V to paste text, so it cannot be a shortcut", 1, true)},
      {"control + v", bad("Velto sends Ctrl+V to paste text, so it cannot be a shortcut", 1, true)},
      {"Ctrl+Shift+V", bad("Velto sends Ctrl+Shift+V to paste text, so it cannot be a shortcut", 2, true)},
      {"Shift+Ctrl+v", bad("Velto sends Ctrl+Shift+V to paste text, so it cannot be a shortcut", 2, true)},
      {"Shift+Insert", bad("Velto sends Shift+Insert to paste text, so it cannot be a shortcut", 1, true)},
      {"Ctrl+Alt+V", ok(2, true)},
      {"Shift+V", ok(1, true)},
      // Linux desktops and terminals.
      {"Ctrl+C", warned("This conflicts with system shortcut: Copy", 1)},
      {"Ctrl+X", warned("This conflicts with system shortcut: Cut", 1)},
      {"Ctrl+Z", warned("This conflicts with system shortcut: Undo", 1)},
      {"Ctrl+Shift+C", warned("This conflicts with system shortcut: Copy in terminals", 2)},
      {"Alt+Tab", warned("This conflicts with system shortcut: Window switcher", 1)},
      {"Alt+F4", warned("This conflicts with system shortcut: Close window", 1)},
      {"Ctrl+Alt+T", warned("This may conflict with: Open a terminal", 2)},
      {"Cmd+L", warned("This may conflict with: Lock screen", 1)},  // the Super key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(ValidateHotkeyString(c.hotkey)), c.answer) << c.hotkey;
  }
}

TEST_F(HotkeyOpsTest, ValidateThroughTheBridge) {
  Make();
  EXPECT_EQ(Call(op::kValidateHotkey, Json::array({"Cmd+Q"})), Json::array({true, ""}));
  EXPECT_EQ(Call(op::kValidateHotkey, Json::array({"Ctrl+Foo"})), Json::array({false, "Unknown key: Foo"}));
  EXPECT_EQ(Call(op::kValidateHotkeyDetailed, Json::array({"Cmd+Shift+3"}))["warning"],
            "This may conflict with: Screenshot (full)");
}

TEST_F(HotkeyOpsTest, RestartStartsTheResolvedExecutableAndQuitsOnlyThen) {
  fs::path dir = home_.path() / "install";
  fs::create_directories(dir / "bin");
  velto::testing::WriteAll(dir / "bin" / "velto", "#!/bin/sh\n");
  fs::create_symlink(dir / "bin" / "velto", home_.path() / "velto-link");
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> exe;
    bool relaunch_fails;
    std::string answer;
    std::string relaunched;
  };
  const Case cases[] = {
      {"through a link", [&] { return Result<fs::path>(home_.path() / "velto-link"); }, false, "",
       fs::canonical(dir / "bin" / "velto").string()},
      {"start fails", [&] { return Result<fs::path>(dir / "bin" / "velto"); }, true,
       "rejected: failed to relaunch binary: fork: no more processes", ""},
      {"no executable path", [] { return Result<fs::path>(Fail("read /proc/self/exe: gone")); }, false,
       "rejected: failed to get executable path: read /proc/self/exe: gone", ""},
      {"dangling link", [&] { return Result<fs::path>(home_.path() / "nothing"); }, false,
       "rejected: failed to resolve executable path: No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    shell::FakeShell shell;
    std::string relaunched;
    app_ = std::make_unique<App>([&] {
      AppDeps d = fakes_.Deps();
      d.executable_path = c.exe;
      d.relaunch = [&](const fs::path& exe) -> Status {
        if (c.relaunch_fails) return Fail("fork: no more processes");
        relaunched = exe.string();
        return Ok();
      };
      return d;
    }());
    app_->SetApp(&shell);
    Json r = Call(op::kRestartApp);
    EXPECT_EQ(r, c.answer.empty() ? Json(nullptr) : Json(c.answer));
    EXPECT_EQ(relaunched, c.relaunched);
    auto calls = shell.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit requested"), c.answer.empty() ? 1 : 0);
    app_.reset();
  }
}

}  // namespace
}  // namespace velto::app
