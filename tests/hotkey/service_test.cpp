/*
 * Drives ModeHandler directly, and HotkeyService through a HotkeyTap built over the backend_
 * FakeKeyTap, checking which start, stop and hands-free callbacks fire for the key events played.
 * ModeHandler tests call its Handle methods on the test thread and compare call lists at once.
 * Service tests play events into backend_, and the service's loop handles them, so those tests
 * collect calls in Calls and wait for a count before comparing. The fixture builds the recorder
 * through a factory that wraps listener_ and hands it the emitter. Tests expect Stop to end
 * registration and to leave held and hands-free state off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tap.h"
#include "hotkey/service.h"
#include "support/log_capture.h"

namespace velto::hotkey {
namespace {

using namespace std::chrono_literals;
using enum KeyEventKind;

// Records callback calls in order and lets the test wait for a count.
class Calls {
 public:
  // Appends under the lock and notifies only after releasing it, so a woken WaitFor can take the
  // mutex at once; notify_all wakes every waiter whatever count it awaits.
  void Add(std::string s) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // Returns a copy once at least n calls are recorded, or whatever is there after 20 seconds; a
  // timeout is not reported, so a shortfall shows up as a mismatch in the caller's comparison
  // rather than a hang.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Snapshot taken without waiting, used to check that no further calls have arrived.
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// In hold mode a press starts and its release stops; a second press with no release between, or a
// release while nothing is held, fires nothing.
TEST(ModeHandlerTest, HoldMode) {
  testing::LogCapture log;
  ModeHandler h(HotkeyMode::kHold);
  std::vector<std::string> calls;
  // The third callback gets the hands-free state after each change, recorded as hf:true or
  // hf:false.
  h.SetCallbacks([&] { calls.push_back("start"); }, [&] { calls.push_back("stop"); },
                 [&](bool on) { calls.push_back(on ? "hf:true" : "hf:false"); });
  h.HandleKeyDown("main");
  h.HandleKeyDown("main");  // no release seen: nothing
  EXPECT_TRUE(h.IsHeldDown());
  h.HandleKeyUp("main");
  h.HandleKeyUp("main");  // not held: nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));

  calls.clear();
  // Hands-free is entered by the toggle; the expected list shows that the press ending it fires
  // stop only, with no hf:false reported for that end.
  h.HandleHandsFreeToggle();
  h.HandleKeyDown("main");  // a press in hands-free mode stops it
  h.HandleKeyUp("main");    // and its release calls nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"hf:true", "stop"}));
  EXPECT_FALSE(h.IsHandsFreeMode());
  // LogCapture collects log output for the test's scope, so the message logged by the hands-free
  // stop can be searched for in its text.
  EXPECT_NE(log.Text().find("hotkey pressed in hands-free mode, stopping"), std::string::npos);

  calls.clear();
  h.HandleHandsFreeToggle();
  h.HandleHandsFreeToggle();
  EXPECT_EQ(calls, (std::vector<std::string>{"hf:true", "hf:false"}));
  std::string text = log.Text();
  // Each toggle logs its old and new state as key=value pairs; the two finds only check that both
  // lines appear, not their order.
  size_t first = text.find("msg=\"hands-free mode toggled\" from=false to=true");
  size_t second = text.find("msg=\"hands-free mode toggled\" from=true to=false");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
}

// In toggle mode each fresh press flips between start and stop and releases do nothing: down
// (start), down with no up between (ignored), up, down (stop), up give exactly start then stop.
TEST(ModeHandlerTest, ToggleModeAndReset) {
  ModeHandler h(HotkeyMode::kToggle);
  std::vector<std::string> calls;
  // A null hands-free callback is accepted.
  h.SetCallbacks([&] { calls.push_back("start"); }, [&] { calls.push_back("stop"); }, nullptr);
  h.HandleKeyDown("main");
  h.HandleKeyDown("main");
  h.HandleKeyUp("main");
  h.HandleKeyDown("main");
  h.HandleKeyUp("main");
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));

  // Changing the mode does not fire a callback; the hold-mode press below adds the third recorded
  // call.
  h.SetMode(HotkeyMode::kHold);
  h.HandleKeyDown("main");
  h.SetHandsFreeMode(true);
  h.Reset();  // no callback
  EXPECT_FALSE(h.IsHeldDown());
  EXPECT_FALSE(h.IsHandsFreeMode());
  // Reset clears the held and hands-free state but keeps the mode set before it.
  EXPECT_EQ(h.GetMode(), HotkeyMode::kHold);
  EXPECT_EQ(calls.size(), 3u);
}

// Ending hands-free mode from outside (the overlay's stop) reports it as the key would, once.
TEST(ModeHandlerTest, EndHandsFreeModeReportsTheEndOnlyWhenOn) {
  ModeHandler h;
  std::vector<bool> reports;
  h.SetCallbacks(nullptr, nullptr, [&](bool on) { reports.push_back(on); });
  // With hands-free off, EndHandsFreeMode returns false and reports nothing, so ending twice
  // cannot report false twice.
  EXPECT_FALSE(h.EndHandsFreeMode());
  EXPECT_TRUE(reports.empty());
  h.HandleHandsFreeToggle();
  // Ending it reports false through the same callback the toggle uses.
  EXPECT_TRUE(h.EndHandsFreeMode());
  EXPECT_FALSE(h.IsHandsFreeMode());
  EXPECT_FALSE(h.EndHandsFreeMode());
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  h.HandleHandsFreeToggle();  // the key turns it on again
  EXPECT_TRUE(h.IsHandsFreeMode());
}

// backend_ is declared before tap_ and tap_ before listener_ and service_, so each member is built
// after what it references and destroyed before it.
class ServiceTest : public ::testing::Test {
 protected:
  FakeKeyTap backend_;
  HotkeyTap tap_{backend_};
  FakeKeyListener listener_;
  // The factory receives the emitter the service passes and returns a recorder listening on
  // listener_, so recording tests feed keys through listener_.Play.
  HotkeyService service_{tap_, [this](EventSink* emitter) -> std::unique_ptr<KeyRecorder> {
                           auto r = std::make_unique<ListeningKeyRecorder>(listener_);
                           r->SetEmitter(emitter);
                           return r;
                         }};
  Calls calls_;
};

// Callbacks fire in the order the events were played, and a second start while registered fails
// without replacing the first registration.
TEST_F(ServiceTest, RegistersAndDeliversInOrder) {
  service_.SetHandsFreeCallback([&](bool on) { calls_.Add(on ? "hf:true" : "hf:false"); });
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter",
                                        [&] { calls_.Add("press"); },
                                        [&] { calls_.Add("release"); }));
  EXPECT_TRUE(service_.IsRegistered());
  auto again = service_.StartWithRelease("Ctrl+A", "", nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "hotkey already registered");
  // The Space of the main hotkey resolves to key code 49, the code the plays below use.
  EXPECT_EQ(backend_.config_.main.key_code, 49);

  // Both hotkeys need exactly Ctrl and Shift, so every play carries both bits.
  constexpr auto kCS = kControlBit | kShiftBit;
  backend_.Play(kKeyDown, 49, kCS);
  backend_.Play(kKeyUp, 49, kCS);
  // Four presses of the hands-free key, code 36, toggle on, off, on, off, and no press or release
  // callback fires for them.
  for (int i = 0; i < 4; ++i) backend_.Play(kKeyDown, 36, kCS);
  auto got = calls_.WaitFor(6);
  EXPECT_EQ(got, (std::vector<std::string>{"press", "release", "hf:true", "hf:false", "hf:true",
                                           "hf:false"}));

  // A callback given after registration is used from the next toggle on.
  service_.SetHandsFreeCallback([&](bool on) { calls_.Add(on ? "new:true" : "new:false"); });
  // Hands-free was off after four toggles, so this fifth one turns it on and reports through the
  // new callback.
  backend_.Play(kKeyDown, 36, kCS);
  EXPECT_EQ(calls_.WaitFor(7).back(), "new:true");

  // Stop turns off the hands-free mode left on by the last toggle without reporting it and removes
  // the hook; a second Stop changes nothing, so the count stays at seven.
  service_.Stop();
  EXPECT_FALSE(service_.IsRegistered());
  EXPECT_FALSE(service_.IsHandsFreeMode());  // turned off without a callback
  EXPECT_FALSE(backend_.installed);
  service_.Stop();  // harmless
  EXPECT_EQ(calls_.Now().size(), 7u);
}

// A stop while the main hotkey is held drops the hold without calling the release callback.
TEST_F(ServiceTest, StopWhileHeldCallsNothing) {
  ASSERT_TRUE(service_.StartWithRelease("Cmd", "", [&] { calls_.Add("press"); },
                                        [&] { calls_.Add("release"); }));
  // Cmd alone is a modifier-only hotkey, so its press arrives as a flags-changed event with the
  // command bit set.
  backend_.Play(kFlagsChanged, 55, kCommandBit);
  calls_.WaitFor(1);
  // Wait until the loop has handled the press before stopping.
  for (int i = 0; i < 2000 && !service_.IsHeldDown(); ++i) std::this_thread::sleep_for(1ms);
  service_.Stop();
  EXPECT_FALSE(service_.IsHeldDown());
  EXPECT_EQ(calls_.Now(), (std::vector<std::string>{"press"}));
}

// A text that does not resolve and a key another program holds both fail with a reason, and
// neither leaves the service registered.
TEST_F(ServiceTest, FailedRegistrationStaysUnregistered) {
  // Key names are matched case-sensitively: lowercase space is an unknown key.
  auto st = service_.StartWithRelease("Ctrl+space", "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to start event tap: Ctrl+space: unknown key: space");
  EXPECT_FALSE(service_.IsRegistered());

  // Marking 49 as taken makes the backend refuse the main key, which Grabs then reports as kTaken.
  backend_.taken[49] = GrabProblem::kTaken;
  st = service_.StartWithRelease("Ctrl+Space", "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start event tap: Ctrl+Space: already grabbed by another application");
  EXPECT_FALSE(service_.IsRegistered());
  EXPECT_EQ(service_.Grabs().main.problem, GrabProblem::kTaken);

  backend_.taken.clear();
  // Start takes only a press callback; once the key is free it registers and delivers the press.
  ASSERT_TRUE(service_.Start("Ctrl+Space", [&] { calls_.Add("press"); }));
  backend_.Play(kKeyDown, 49, kControlBit);
  EXPECT_EQ(calls_.WaitFor(1), (std::vector<std::string>{"press"}));
}

// One hotkey another program holds leaves the other registered and working; once the other
// program lets go, taking the hotkeys again disturbs nothing that works.
TEST_F(ServiceTest, OneTakenHotkeyLeavesTheOtherWorking) {
  testing::LogCapture log;
  service_.SetHandsFreeCallback([&](bool on) { calls_.Add(on ? "hf:true" : "hf:false"); });
  // Only the hands-free key is refused, so StartWithRelease returns an error naming that key while
  // the main hotkey stays registered.
  backend_.taken[36] = GrabProblem::kTaken;
  auto st = service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter", [&] { calls_.Add("press"); },
                                      [&] { calls_.Add("release"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hotkey not registered: Ctrl+Shift+Enter: already grabbed by another application");
  EXPECT_TRUE(service_.IsRegistered());
  GrabReport grabs = service_.Grabs();
  EXPECT_TRUE(grabs.main.active);
  EXPECT_EQ(grabs.hands_free.problem, GrabProblem::kTaken);

  constexpr auto kCS = kControlBit | kShiftBit;
  backend_.Play(kKeyDown, 49, kCS);
  calls_.WaitFor(1);
  // Waits for the held state, so the regrab below happens in the middle of a hold.
  for (int i = 0; i < 2000 && !service_.IsHeldDown(); ++i) std::this_thread::sleep_for(1ms);
  // Freed while the main hotkey is held: taken again without a stop or a reset.
  backend_.taken.clear();
  // Regrab takes the freed hands-free key and returns the new report; the held main key keeps its
  // state, so its later key-up still fires release.
  grabs = service_.Regrab();
  EXPECT_TRUE(grabs.main.active && grabs.hands_free.active);
  EXPECT_TRUE(service_.IsHeldDown());
  backend_.Play(kKeyUp, 49, kCS);
  backend_.Play(kKeyDown, 36, kCS);
  EXPECT_EQ(calls_.WaitFor(3), (std::vector<std::string>{"press", "release", "hf:true"}));
  EXPECT_NE(log.Text().find("msg=\"hotkeys taken again\""), std::string::npos) << log.Text();
  service_.Stop();
  // After Stop, Regrab takes nothing and reports the main key inactive.
  EXPECT_FALSE(service_.Regrab().main.active) << "nothing is taken while unregistered";
}

// While a shortcut is recorded the hotkeys start nothing, whatever combination is recorded.
TEST_F(ServiceTest, HotkeysStartNothingWhileRecording) {
  service_.SetHandsFreeCallback([&](bool on) { calls_.Add(on ? "hf:true" : "hf:false"); });
  ASSERT_TRUE(service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter", [&] { calls_.Add("press"); },
                                        [&] { calls_.Add("release"); }));
  constexpr auto kCS = kControlBit | kShiftBit;
  // Recording suspends hotkey actions: the main press, its release and the hands-free toggle below
  // are consumed with no callback and no change of state.
  ASSERT_TRUE(service_.StartRecording());
  backend_.Play(kKeyDown, 49, kCS);
  backend_.Play(kKeyUp, 49, kCS);
  backend_.Play(kKeyDown, 36, kCS);
  // The loop has taken all three once the queue is empty; give it a moment to act on them.
  for (int i = 0; i < 2000 && tap_.GetEventChannel().Size() > 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls_.Now(), std::vector<std::string>{});
  EXPECT_FALSE(service_.IsHandsFreeMode());
  // After StopRecording the same keys start and stop dictation again.
  service_.StopRecording();
  backend_.Play(kKeyDown, 49, kCS);
  backend_.Play(kKeyUp, 49, kCS);
  EXPECT_EQ(calls_.WaitFor(2), (std::vector<std::string>{"press", "release"}));
}

// Every press of a hotkey's key is told to the press observer with the time the tap saw it,
// whatever the press does: a dictation's start, a hands-free toggle, nothing while a shortcut is
// recorded, also after a new registration. Releases are not presses.
TEST_F(ServiceTest, ThePressObserverHearsEveryPressOfAHotkey) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> seen;
  // The observer also adds "observed" to calls_, so its order against the press and hf calls can
  // be checked.
  service_.SetPressObserver([&](std::chrono::steady_clock::time_point at) {
    {
      std::lock_guard lock(mu);
      seen.push_back(at);
    }
    calls_.Add("observed");
  });
  service_.SetHandsFreeCallback([&](bool on) { calls_.Add(on ? "hf:true" : "hf:false"); });
  auto start = [&] {
    return service_.StartWithRelease("Ctrl+Shift+Space", "Ctrl+Shift+Enter", [&] { calls_.Add("press"); },
                                     [&] { calls_.Add("release"); });
  };
  ASSERT_TRUE(start());
  constexpr auto kCS = kControlBit | kShiftBit;
  // Taken before the first play, so each observed time can be checked to be no earlier than it.
  const auto before = std::chrono::steady_clock::now();
  backend_.Play(kKeyDown, 49, kCS);
  backend_.Play(kKeyUp, 49, kCS);
  backend_.Play(kKeyDown, 36, kCS);
  backend_.Play(kKeyUp, 36, kCS);
  backend_.Play(kKeyDown, 36, kCS);
  // Three presses (one of 49, two of 36) plus press, release, hf:true and hf:false give seven
  // calls; the two key-ups are not observed.
  auto got = calls_.WaitFor(7);
  EXPECT_EQ(std::ranges::count(got, "observed"), 3) << ::testing::PrintToString(got);
  // The press is observed before its dictation starts.
  EXPECT_EQ(got[0], "observed");
  EXPECT_EQ(got[1], "press");
  ASSERT_TRUE(service_.StartRecording());
  // While recording, the press fires no callback but is still observed, which makes the eighth
  // call.
  backend_.Play(kKeyDown, 49, kCS);
  calls_.WaitFor(8);
  service_.StopRecording();
  service_.Stop();
  // Registering again keeps the observer: this press adds observed and press, giving ten calls
  // with five observations.
  ASSERT_TRUE(start());
  backend_.Play(kKeyDown, 49, kCS);
  got = calls_.WaitFor(10);
  EXPECT_EQ(std::ranges::count(got, "observed"), 5) << ::testing::PrintToString(got);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Times never decrease from one press to the next and lie between the test's start and now.
    EXPECT_GE(seen[i], i == 0 ? before : seen[i - 1]);
    EXPECT_LE(seen[i], std::chrono::steady_clock::now());
  }
}

// The press callback reads IsRegistered, and the release callback calls Stop from inside a
// callback; both must complete for the two calls to arrive, and Stop from a callback unregisters.
TEST_F(ServiceTest, CallbacksMayCallBackIntoTheService) {
  ASSERT_TRUE(service_.StartWithRelease(
      "Ctrl+Space", "", [&] { calls_.Add(service_.IsRegistered() ? "registered" : "not"); },
      [&] {
        service_.Stop();
        calls_.Add("stopped");
      }));
  backend_.Play(kKeyDown, 49, kControlBit);
  backend_.Play(kKeyUp, 49, kControlBit);
  EXPECT_EQ(calls_.WaitFor(2), (std::vector<std::string>{"registered", "stopped"}));
  EXPECT_FALSE(service_.IsRegistered());
}

// Collects emitted events under its own mutex, which the test also takes before reading events.
class RecordingEmitter : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ServiceTest, RecordingLifecycle) {
  RecordingEmitter emitter;
  // No recording channel exists before recording starts.
  EXPECT_EQ(service_.GetRecordingChannel(), nullptr);
  service_.StopRecording();  // nothing to stop
  ASSERT_TRUE(service_.StartRecordingWithEmitter(&emitter));
  EXPECT_TRUE(service_.IsRecording());
  auto again = service_.StartRecordingWithEmitter(&emitter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "recording already in progress");

  auto channel = service_.GetRecordingChannel();
  ASSERT_NE(channel, nullptr);
  // A down and an up of code 0 with no flags yield two recording events; the second carries the
  // finished hotkey text A.
  listener_.Play(0, 0, true);
  listener_.Play(0, 0, false);
  auto a = channel->PopFor(20s);
  auto b = channel->PopFor(20s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->hotkey_string, "A");
  EXPECT_TRUE(b->is_complete);
  service_.StopRecording();
  EXPECT_FALSE(service_.IsRecording());
  EXPECT_EQ(service_.GetRecordingChannel(), nullptr);
  {
    std::lock_guard lock(emitter.mu_);
    // One emitted event per recorded key event, so the two plays give two.
    ASSERT_EQ(emitter.events.size(), 2u);
    EXPECT_EQ(emitter.events[1].first, "hotkey:recording:event");
  }

  // A refusing listener makes StartRecording fail with its reason wrapped in two prefixes, and the
  // service stays not recording.
  listener_.refuse = "no input extension";
  auto st = service_.StartRecording();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start recorder: failed to create recorder event tap (check accessibility "
            "permissions): no input extension");
  EXPECT_FALSE(service_.IsRecording());
}

}  // namespace
}  // namespace velto::hotkey
