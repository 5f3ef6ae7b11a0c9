#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_tap.h"
#include "hotkey/keys.h"
#include "hotkey/recorder.h"

namespace velto::hotkey {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kCtrl = kControlBit, kShift = kShiftBit, kCmd = kCommandBit;

struct Report {
  int code;
  std::uint64_t flags;
  bool down;
};
struct Expect {
  const char* hotkey;
  const char* key;
  bool complete;
};

// Plays reports straight into the recorder and checks the queued events.
void Check(const char* name, const std::vector<Report>& reports,
           const std::vector<Expect>& want) {
  SCOPED_TRACE(name);
  FakeKeyListener listener;
  ListeningKeyRecorder rec(listener);
  ASSERT_TRUE(rec.Start());
  for (const auto& r : reports) rec.HandleKeyEvent(r.code, r.flags, r.down);
  auto events = rec.Events();
  ASSERT_EQ(events->Size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto ev = events->TryPop();
    EXPECT_EQ(ev->hotkey_string, want[i].hotkey) << i;
    EXPECT_EQ(ev->key, want[i].key) << i;
    EXPECT_EQ(ev->is_complete, want[i].complete) << i;
  }
}

TEST(RecorderTest, BuildsCombinations) {
  Check("ctrl shift space, released in order",
        {{59, kCtrl, true}, {56, kCtrl | kShift, true}, {49, kCtrl | kShift, true},
         {49, kCtrl | kShift, false}, {56, kCtrl, false}, {59, 0, false}},
        {{"Ctrl", "", false}, {"Ctrl+Shift", "", false}, {"Ctrl+Shift+Space", "Space", false},
         {"Ctrl+Shift+Space", "Space", false}, {"Ctrl", "", false},
         {"Ctrl+Shift+Space", "", true}});
  Check("control released before space",
        {{59, kCtrl, true}, {56, kCtrl | kShift, true}, {49, kCtrl | kShift, true},
         {59, kShift, false}, {49, kShift, false}, {56, 0, false}},
        {{"Ctrl", "", false}, {"Ctrl+Shift", "", false}, {"Ctrl+Shift+Space", "Space", false},
         {"Shift", "", false}, {"Shift+Space", "Space", false},
         {"Ctrl+Shift+Space", "", true}});
  Check("a single key", {{0, 0, true}, {0, 0, false}}, {{"A", "A", false}, {"A", "A", true}});
  Check("a modifier alone", {{55, kCmd, true}, {55, 0, false}},
        {{"Cmd", "", false}, {"Cmd", "", true}});
  Check("right shift", {{60, kShift, true}, {60, 0, false}},
        {{"Shift", "", false}, {"Shift", "", true}});
  Check("caps lock", {{57, 0, true}, {57, 0, false}},
        {{"CapsLock", "CapsLock", false}, {"CapsLock", "CapsLock", true}});
  Check("unnamed key", {{10, 0, true}, {10, 0, false}},
        {{"Key10", "Key10", false}, {"Key10", "Key10", true}});
  Check("two combinations in a row",
        {{59, kCtrl, true}, {0, kCtrl, true}, {0, kCtrl, false}, {59, 0, false},
         {55, kCmd, true}, {11, kCmd, true}, {11, kCmd, false}, {55, 0, false}},
        {{"Ctrl", "", false}, {"Ctrl+A", "A", false}, {"Ctrl+A", "A", false},
         {"Ctrl+A", "", true}, {"Cmd", "", false}, {"Cmd+B", "B", false},
         {"Cmd+B", "B", false}, {"Cmd+B", "", true}});
}

TEST(RecorderTest, PayloadAndLifecycle) {
  RecordedKeyEvent ev{{}, "", 55, false, "Cmd", true};
  EXPECT_EQ(DumpJson(RecordedKeyEventJson(ev), -1),
            R"({"modifiers":null,"key":"","keyCode":55,"isKeyDown":false,"hotkeyString":"Cmd","isComplete":true})");
  ev.modifiers = {"Ctrl", "Shift"};
  EXPECT_EQ(RecordedKeyEventJson(ev)["modifiers"], Json::parse(R"(["Ctrl","Shift"])"));

  FakeKeyListener listener;
  ListeningKeyRecorder rec(listener);
  rec.HandleKeyEvent(0, 0, true);  // not running: nothing
  EXPECT_EQ(rec.Events()->Size(), 0u);
  ASSERT_TRUE(rec.Start());
  auto again = rec.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "recorder already running");
  // Reports from the listener go through the worker, in order.
  for (int i = 0; i < 50; ++i) {
    listener.Play(i % 2 == 0 ? 0 : 11, 0, true);
    listener.Play(i % 2 == 0 ? 0 : 11, 0, false);
  }
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    auto e = rec.Events()->PopFor(20s);
    ASSERT_TRUE(e);
    got.push_back(e->hotkey_string);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], (i / 2) % 2 == 0 ? "A" : "B") << i;
  EXPECT_TRUE(rec.Stop());
  EXPECT_TRUE(rec.Stop());
  rec.HandleKeyEvent(0, 0, true);  // after Stop: dropped
  EXPECT_EQ(rec.Events()->Size(), 0u);
}

}  // namespace
}  // namespace velto::hotkey
