// The operations list, its identifiers and the generated dispatch.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/operations_generated.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

// Computes the 32-bit FNV-1a hash of the bytes by XOR-ing each byte into the state and then
// multiplying. Unsigned arithmetic wraps modulo 2^32, so the overflow in the multiply is defined.
std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

TEST(Operations, IdentifiersMatchTheDocumentedExamples) {
  // Fixed values pin the generated identifiers. A change to the hash or to the naming prefix then
  // fails here, even when the list and the helper above are changed to match each other.
  EXPECT_EQ(op::kGetSettings, 0x984596A2u);
  EXPECT_EQ(op::kStartTranscription, 0x30029771u);
  EXPECT_EQ(op::kUpdateSettings, 0xAC7F90A1u);
}

TEST(Operations, ListHoldsTheNinetySixOperationsWithUniqueHashedIds) {
  EXPECT_EQ(kOperations.size(), 96u);
  std::set<std::uint32_t> ids;
  std::set<std::string_view> names;
  for (const auto& op : kOperations) {
    // Each identifier must be the hash of the qualified name; for example, the entry named
    // GetSettings must carry Fnv1a("main.App.GetSettings"). The name is streamed so that a failure
    // says which entry broke the rule.
    EXPECT_EQ(op.id, Fnv1a("main.App." + std::string(op.name))) << op.name;
    ids.insert(op.id);
    names.insert(op.name);
  }
  // Sets drop duplicates, so a size of 96 for both sets proves that no two entries share an
  // identifier or a name.
  EXPECT_EQ(ids.size(), 96u);
  EXPECT_EQ(names.size(), 96u);
  // The lifecycle hooks are not bound.
  for (const char* hook : {"ServiceStartup", "ServiceShutdown", "ServiceName"}) {
    EXPECT_EQ(names.count(hook), 0u) << hook;
  }
  int entry = 0;
  // The entry flag converts to 0 or 1 in the sum, so this counts the entries flagged as entry
  // points.
  for (const auto& op : kOperations) entry += op.entry;
  EXPECT_EQ(entry, 4);
}

// Members are built in declaration order and destroyed in reverse, so the temporary home exists
// before App is constructed and outlives it.
class DispatchTest : public ::testing::Test {
 protected:
  velto::testing::ScopedHome home_;
  App app_;
};

TEST_F(DispatchTest, GetAppVersionAndNameAnswer) {
  auto r = app_.Dispatch(op::kGetAppVersion, Json::array());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "0.0.17");
  r = app_.Dispatch(op::kName, Json::array());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "App");
  // Arguments travel as a missing or null list too.
  r = app_.Dispatch(op::kGetAppVersion, nullptr);
  EXPECT_TRUE(r.ok);
}

TEST_F(DispatchTest, RejectsUnknownIdsEntrySettersAndBadArguments) {
  struct Case {
    std::uint32_t id;
    Json args;
    std::string error;
  };
  // Unknown identifiers are checked only up to "0x" because the message goes on with the
  // identifier itself.
  const Case cases[] = {
      {Fnv1a("main.App.ServiceStartup"), Json::array(), "unknown operation 0x"},
      {Fnv1a("main.App.ServiceShutdown"), Json::array(), "unknown operation 0x"},
      {op::kSetApp, Json::array({nullptr}), "SetApp: not callable from pages"},
      {op::kRegisterWindows, Json::array({1, 2}), "RegisterWindows: not callable from pages"},
      {op::kSetSystemTray, Json::array(), "SetSystemTray: not callable from pages"},
      {op::kSetEarlySettingsService, Json::array({Json::object()}),
       "SetEarlySettingsService: not callable from pages"},
      {op::kGetAppVersion, Json::array({1}), "GetAppVersion: expected 0 argument(s), got 1"},
      {op::kEmitOverrideChanged, Json::array(), "EmitOverrideChanged: expected 1 argument(s), got 0"},
      {op::kEmitOverrideChanged, Json::array({42}), "EmitOverrideChanged: argument 1 has the wrong type"},
  };
  for (const auto& c : cases) {
    auto r = app_.Dispatch(c.id, c.args);
    EXPECT_FALSE(r.ok) << c.error;
    // Compares only the prefix of the error. If the error is shorter than the expected text,
    // substr yields all of it and the comparison fails.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
  }
}

TEST_F(DispatchTest, OperationsNotBuiltYetAnswerWithAnErrorNamingThem) {
  auto bound = BoundOperations();
  std::set<std::string_view> set(bound.begin(), bound.end());
  for (const char* name : {"GetAppVersion", "Name", "IsReady", "IsTranscribing", "StopTranscription",
                           "ShowMainWindow", "EmitOverrideChanged", "RebuildTrayMenu"}) {
    EXPECT_EQ(set.count(name), 1u) << name;
  }
  // The check runs only while CalculateWER is still unbound, so binding it later does not break
  // this test.
  if (set.count("CalculateWER") == 0) {
    auto r = app_.Dispatch(op::kCalculateWER, Json::array({"a", "b"}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "CalculateWER: not available yet");
  }
  EXPECT_EQ(FindOperation(op::kGetSettings)->name, "GetSettings");
  // An identifier outside the list gives a null entry rather than an error.
  EXPECT_EQ(FindOperation(Fnv1a("main.App.ServiceStartup")), nullptr);
}

TEST_F(DispatchTest, EveryOperationHasADomainAndUnboundOnesAnswerNotAvailable) {
  const std::set<std::string_view> domains = {
      "Dictation", "Windows",    "SettingsOps", "ModelOps",  "RefinementOps", "PromptOps", "HistoryOps",
      "PermissionOps", "HotkeyOps", "TrayMenu", "AppLookup", "UpdateOps",     "App"};
  auto bound = BoundOperations();
  std::set<std::string_view> bound_set(bound.begin(), bound.end());
  int unbound = 0;
  for (const auto& op : kOperations) {
    EXPECT_EQ(domains.count(op.domain), 1u) << op.name << " in " << op.domain;
    // App itself keeps only its name and the entry point's setters.
    if (op.domain == "App") {
      EXPECT_TRUE(op.entry || op.name == "Name") << op.name;
    }
    // Entry points are rejected as not callable from pages, and bound operations answer for real,
    // so only the remaining entries must give the not-available error.
    if (op.entry || bound_set.count(op.name) != 0) continue;
    ++unbound;
    auto r = app_.Dispatch(op.id, Json::array());
    EXPECT_FALSE(r.ok) << op.name;
    EXPECT_EQ(r.error, std::string(op.name) + ": not available yet");
  }
  // Every entry is an entry point, bound or unbound. With 4 entry points and, say, 40 bound names,
  // 52 entries must have been counted as unbound.
  EXPECT_EQ(unbound + static_cast<int>(bound.size()) + 4, 96);
  // The bound ones reach their domain objects.
  EXPECT_EQ(FindOperation(op::kStartTranscription)->domain, "Dictation");
  EXPECT_EQ(FindOperation(op::kResizeOverlay)->domain, "Windows");
  EXPECT_EQ(FindOperation(op::kRebuildTrayMenu)->domain, "TrayMenu");
  EXPECT_EQ(FindOperation(op::kGetAppVersion)->domain, "UpdateOps");
  // A fresh App is not in hands-free mode, and this bound call answers false instead of an error.
  auto r = app_.Dispatch(op::kIsHandsFreeMode, Json::array());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
}

TEST_F(DispatchTest, StopWithoutDictationAnswersItsSentence) {
  // Stopping with nothing running succeeds and returns a sentence rather than an error.
  auto r = app_.Dispatch(op::kStopTranscription, Json::array());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "Transcription is not running");
  r = app_.Dispatch(op::kIsTranscribing, Json::array());
  EXPECT_EQ(r.value, false);
}

}  // namespace
}  // namespace velto::app
