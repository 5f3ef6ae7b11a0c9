// The forwards of the prompt, history and permission operations to the stores: their answers
// without a store (before start-up), their answers on a started App, and the waits of page
// calls for start-up's stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/store_ops_fixture.h"
#include "history/history.h"
#include "llm/tables.h"
#include "settings/settings.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::AppAccess;
using testing::Call;
using testing::CallCase;
using testing::ExpectAnswers;
using testing::OpsApp;

// The compact JSON (indent -1) of a built-in table, the form Call answers in.
std::string Tables(const Json& j) { return DumpJson(j, -1); }

TEST(StoreOpsNoService, AppBeforeStartUpAnswersTheNoServiceColumnAndWritesNothing) {
  velto::testing::ScopedHome home;
  OpsApp ops;
  // Before start-up the calls wait for the stores; here only briefly.
  App& app = ops.Make([](AppDeps& d) { d.store_wait = std::chrono::milliseconds(20); });
  // The rejection texts of operations that need a store to write.
  const std::string no_settings = "error: settings service not initialized";
  const std::string no_history = "error: history service not initialized";
  const std::string no_permissions = "error: permissions service not initialized";
  // Without stores, read calls answer defaults, and some setters answer null as if stored.
  // Category prompt edits, history deletes and onboarding writes are rejected. Onboarding reads as
  // complete, and permissions read as unknown.
  ExpectAnswers(app, {
      {op::kGetDisableAutoContext, Json::array(), "false"},
      {op::kSetDisableAutoContext, {true}, "null"},
      {op::kGetDefaultCategory, Json::array(), R"("general")"},
      {op::kSetDefaultCategory, {"notes"}, "null"},
      {op::kGetActiveOverridePersonality, Json::array(), R"("")"},
      {op::kSetActiveOverridePersonality, {"formal"}, "null"},
      {op::kGetAllAppContexts, Json::array(), "{}"},
      {op::kAddAppContext, {"org.example.Mail"}, "null"},
      {op::kRemoveAppContext, {"org.example.Mail"}, "null"},
      {op::kGetCategoryPromptSettings, {"email"}, R"({"selectedPersonality":"original","customPrompts":null})"},
      {op::kGetAllCategoryPromptSettings, Json::array(), "{}"},
      {op::kSetCategoryPersonality, {"email", "formal"}, no_settings},
      {op::kSetCategoryPersonalityPrompt, {"email", "custom", "Be brief"}, no_settings},
      {op::kResetCategoryPersonalityPrompt, {"email", "custom"}, no_settings},
      {op::kResetPromptToDefault, {"email"}, no_settings},
      {op::kGetDefaultPrompts, Json::array(), Tables(llm::DefaultPromptInstructionsJson())},
      {op::kGetCategoryInfo, Json::array(), Tables(llm::CategoryInfoJson())},
      {op::kGetCategoryOrder, Json::array(), R"(["email","messaging","notes","coding","general"])"},
      {op::kGetPersonalityInfo, Json::array(), Tables(llm::PersonalityInfoJson())},
      {op::kGetPersonalityOrder, Json::array(), R"(["original","excited","formal","casual","custom"])"},
      {op::kGetDefaultPersonalityPrompts, Json::array(), Tables(llm::DefaultPersonalityPromptsJson())},
      {op::kGetTranscriptionHistory, Json::array(), "[]"},
      {op::kDeleteHistoryEntry, {"0b5c2a52-6f7e-4b8e-9a43-1d2f3e4a5b6c"}, no_history},
      {op::kClearHistory, Json::array(), no_history},
      {op::kGetPermissionsState, Json::array(), R"({"accessibility":"unknown","microphone":"unknown"})"},
      {op::kAllPermissionsGranted, Json::array(), "false"},
      {op::kRequestMicrophonePermission, Json::array(), "null"},
      {op::kOpenAccessibilitySettings, Json::array(), "null"},
      {op::kOpenMicrophoneSettings, Json::array(), "null"},
      {op::kIsOnboardingComplete, Json::array(), "true"},
      {op::kCompleteOnboarding, Json::array(), no_permissions},
      {op::kResetOnboarding, Json::array(), no_permissions},
  });
  // Nothing reached a file, and no tray menu was set by the history operations.
  EXPECT_FALSE(fs::exists(home.path() / ".velto" / "settings.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".velto" / "history.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".velto" / "config.json"));
  // Zero menu sets also shows the start-up rebuild never ran; OpsApp delays it by an hour.
  EXPECT_EQ(ops.TraySets(), 0);
}

TEST(StoreOpsNoService, TablesKeepTheirKeyOrderAndEmptyCells) {
  velto::testing::ScopedHome home;
  OpsApp ops;
  // A wait of 0 ms: the table calls answer at once without stores.
  App& app = ops.Make([](AppDeps& d) { d.store_wait = std::chrono::milliseconds(0); });
  auto info = app.Dispatch(op::kGetPersonalityInfo, Json::array());
  ASSERT_TRUE(info.ok);
  // Objects keyed in byte order; records in their declared key order.
  std::vector<std::string> keys;
  // Top-level keys come out in byte order, not in the order of the personality list.
  for (auto& [k, v] : info.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"casual", "custom", "excited", "formal", "original"}));
  // Inside a record the keys keep their declared order: id, name, description, imageUrl.
  EXPECT_EQ(DumpJson(info.value["original"], -1),
            R"({"id":"original","name":"Original","description":"Raw transcription, no formatting",)"
            R"("imageUrl":"/images/personalities/original.mp4"})");
  auto categories = app.Dispatch(op::kGetCategoryInfo, Json::array());
  EXPECT_EQ(DumpJson(categories.value["coding"], -1),
            R"({"name":"Coding","description":"Code editors and IDEs","icon":"Code"})");
  auto prompts = app.Dispatch(op::kGetDefaultPersonalityPrompts, Json::array());
  // contains is checked first so that the empty string below is a stored cell, not a missing key.
  ASSERT_TRUE(prompts.value["general"].contains("original"));
  EXPECT_EQ(prompts.value["general"]["original"], "");
  EXPECT_EQ(prompts.value["coding"]["custom"], "");
  auto defaults = app.Dispatch(op::kGetDefaultPrompts, Json::array());
  // The default prompt of a category equals one personality's prompt in that category: casual for
  // messaging, formal for email.
  EXPECT_EQ(defaults.value["messaging"], prompts.value["messaging"]["casual"]);
  EXPECT_EQ(defaults.value["email"], prompts.value["email"]["formal"]);
}

// The started App: each row runs after the rows above it.
TEST(StoreOpsStarted, ForwardsAnswerFromTheStores) {
  velto::testing::ScopedHome home;
  testing::LogCapture log;
  OpsApp ops;
  // Start runs ServiceStartup with the real settings, history and permissions stores in the
  // temporary home.
  App& app = ops.Start();
  auto store = AppAccess::History(app);
  ASSERT_TRUE(store);
  // Fixed IDs let the rows below delete a known entry.
  auto older = testing::Entry("first words", "", "11111111-1111-4111-8111-111111111111");
  auto newer = testing::Entry("second", "", "22222222-2222-4222-8222-222222222222");
  ASSERT_TRUE(store->Add(older));
  ASSERT_TRUE(store->Add(newer));
  // Expected history is taken from the store itself. GetAll lists the newer entry first, which is
  // why expected_history[1] is what remains after deleting it.
  auto entries = store->GetAll();
  Json expected_history = Json::array();
  for (const auto& e : entries) expected_history.push_back(history::ToJson(e));

  // An ID never added, for the not-found rejection.
  const std::string missing = "33333333-3333-4333-8333-333333333333";
  // A string where a bool is expected is rejected with the argument's position. An unknown
  // category is stored as given. Adding a context twice keeps one key, and removing an absent one
  // answers null. GetAll lists contexts in key order with empty values. One category's settings
  // fill in "original" where the full map shows an empty personality. After a reset the prompt map
  // is {} rather than null.
  ExpectAnswers(app, {
      // Prompt routing.
      {op::kGetDisableAutoContext, Json::array(), "false"},
      {op::kSetDisableAutoContext, {"true"}, "error: SetDisableAutoContext: argument 1 has the wrong type"},
      {op::kSetDisableAutoContext, {true}, "null"},
      {op::kGetDisableAutoContext, Json::array(), "true"},
      {op::kGetDefaultCategory, Json::array(), R"("general")"},
      {op::kSetDefaultCategory, {"notes"}, "null"},
      {op::kGetDefaultCategory, Json::array(), R"("notes")"},
      {op::kSetDefaultCategory, {"no such category"}, "null"},
      {op::kGetDefaultCategory, Json::array(), R"("no such category")"},
      {op::kSetActiveOverridePersonality, {"formal"}, "null"},
      {op::kGetActiveOverridePersonality, Json::array(), R"("formal")"},
      {op::kGetAllAppContexts, Json::array(), "{}"},
      {op::kRemoveAppContext, {"org.example.Mail"}, "null"},
      {op::kAddAppContext, {"org.example.Mail"}, "null"},
      {op::kAddAppContext, {"com.example.Chat"}, "null"},
      {op::kAddAppContext, {"org.example.Mail"}, "null"},
      {op::kGetAllAppContexts, Json::array(), R"({"com.example.Chat":"","org.example.Mail":""})"},
      {op::kRemoveAppContext, {"org.example.Mail"}, "null"},
      {op::kGetAllAppContexts, Json::array(), R"({"com.example.Chat":""})"},
      // Prompt settings.
      {op::kGetAllCategoryPromptSettings, Json::array(), "{}"},
      {op::kGetCategoryPromptSettings, {"email"}, R"({"selectedPersonality":"original","customPrompts":null})"},
      {op::kSetCategoryPersonality, {"coding", "formal"}, "null"},
      {op::kGetCategoryPromptSettings, {"coding"}, R"({"selectedPersonality":"formal","customPrompts":null})"},
      {op::kSetCategoryPersonalityPrompt, {"email", "custom", "Be brief"}, "null"},
      {op::kGetCategoryPromptSettings, {"email"},
       R"({"selectedPersonality":"original","customPrompts":{"custom":"Be brief"}})"},
      {op::kGetAllCategoryPromptSettings, Json::array(),
       R"({"coding":{"selectedPersonality":"formal","customPrompts":null},)"
       R"("email":{"selectedPersonality":"","customPrompts":{"custom":"Be brief"}}})"},
      {op::kResetCategoryPersonalityPrompt, {"email", "custom"}, "null"},
      {op::kGetCategoryPromptSettings, {"email"}, R"({"selectedPersonality":"original","customPrompts":{}})"},
      {op::kResetCategoryPersonalityPrompt, {"notes", "custom"}, "null"},
      {op::kResetPromptToDefault, {"email"}, "null"},
      {op::kGetCategoryOrder, Json::array(), R"(["email","messaging","notes","coding","general"])"},
      // History.
      {op::kGetTranscriptionHistory, Json::array(), DumpJson(expected_history, -1)},
      {op::kDeleteHistoryEntry, Json::array(), "error: DeleteHistoryEntry: expected 1 argument(s), got 0"},
      {op::kDeleteHistoryEntry, {missing}, "error: entry not found: " + missing},
      {op::kDeleteHistoryEntry, {newer.ID}, "null"},
      {op::kGetTranscriptionHistory, Json::array(), DumpJson(Json::array({expected_history[1]}), -1)},
      {op::kClearHistory, Json::array(), "null"},
      {op::kGetTranscriptionHistory, Json::array(), "[]"},
      // Permissions and onboarding.
      {op::kGetPermissionsState, Json::array(), R"({"accessibility":"granted","microphone":"granted"})"},
      {op::kAllPermissionsGranted, Json::array(), "true"},
      {op::kRequestMicrophonePermission, Json::array(), "null"},
      {op::kOpenAccessibilitySettings, Json::array(), "null"},
      {op::kOpenMicrophoneSettings, Json::array(), "null"},
      {op::kIsOnboardingComplete, Json::array(), "false"},
      {op::kCompleteOnboarding, Json::array(), "null"},
      {op::kIsOnboardingComplete, Json::array(), "true"},
      {op::kResetOnboarding, Json::array(), "null"},
      {op::kIsOnboardingComplete, Json::array(), "false"},
      // The log file.
      {op::kGetLogFilePath, Json::array(), DumpJson(Json((home.path() / ".velto/logs/velto.log").string()), -1)},
  });

  // What the operations stored is in the files.
  std::string settings_file = velto::testing::ReadAll(home.path() / ".velto" / "settings.json");
  // Reading the file back shows the operations persisted, not only changed memory.
  settings::Settings reread;
  ASSERT_TRUE(settings::DecodeSettings(settings_file, reread));
  EXPECT_TRUE(reread.DisableAutoContext);
  EXPECT_EQ(reread.DefaultCategory, "no such category");
  EXPECT_EQ(reread.ActivePresetOverride, "formal");
  // The app contexts are stored under appPresetAssignments.
  EXPECT_EQ(DumpJson(settings::ToJson(reread)["appPresetAssignments"], -1), R"({"com.example.Chat":""})");
  // The last onboarding row was a reset, so config.json holds false.
  EXPECT_EQ(velto::testing::ReadAll(home.path() / ".velto" / "config.json"),
            "{\n  \"onboarding_complete\": false\n}");
  EXPECT_NE(velto::testing::ReadAll(home.path() / ".velto" / "history.json").find("\"entries\": []"),
            std::string::npos);

  // The override is only stored: no event, and the two history changes were the only rebuilds.
  for (const auto& e : ops.shell().Events()) EXPECT_NE(e.name, "override:changed");
  // Only the successful delete and the clear set the menu; the rejected deletes did not.
  EXPECT_EQ(ops.TraySets(), 2);
  // The open call still answered null; the log is the only sign the settings were not opened.
  EXPECT_NE(log.Text().find("accessibility settings not opened"), std::string::npos);
}

TEST(StoreOpsStarted, WithoutInputControlNotAllPermissionsAreGranted) {
  velto::testing::ScopedHome home;
  // The probe reports XTEST and XInput2 missing, so accessibility is denied, with a problem text
  // naming both.
  OpsApp ops(/*input_access=*/false);
  App& app = ops.Start();
  ExpectAnswers(app, {
      {op::kGetPermissionsState, Json::array(),
       R"({"accessibility":"denied","microphone":"granted","accessibilityProblem":"This X display does not offer )"
       R"(the XTEST and XInput2 extensions, which Velto needs to paste text into other programs and to record )"
       R"(shortcuts. Start Velto on an X server that offers them."})"},
      {op::kAllPermissionsGranted, Json::array(), "false"},
  });
}

// The stores' errors reach the page as they are, without a context of the operation.
TEST(StoreOpsStarted, StoreErrorsPassThroughUnchanged) {
  velto::testing::ScopedHome home;
  OpsApp ops;
  App& app = ops.Start();
  fs::path dir = home.path() / ".velto";
  // Directories in the files' places make every write fail.
  for (const char* name : {"settings.json", "config.json"}) {
    fs::remove(dir / name);
    fs::create_directory(dir / name);
  }
  auto settings = AppAccess::Settings(app);
  // The store's own error is the reference for the page's answer.
  auto direct = settings->SetDefaultCategory("email");
  ASSERT_FALSE(direct);
  auto reply = app.Dispatch(op::kSetDefaultCategory, Json::array({"email"}));
  ASSERT_FALSE(reply.ok);
  // SameTemps masks the random temp-file suffix, which differs between the two attempts.
  EXPECT_EQ(testing::SameTemps(reply.error), testing::SameTemps(direct.error().message()));
  // ResetPromptToDefault writes the same settings file, so it fails with the same message.
  reply = app.Dispatch(op::kResetPromptToDefault, Json::array({"email"}));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(testing::SameTemps(reply.error), testing::SameTemps(direct.error().message()));

  testing::FixedProbe probe(true);
  // A second permissions service on the same home writes the same config.json and hits the same
  // failure.
  auto service = permissions::PermissionsService::Create(&probe);
  ASSERT_TRUE(service);
  auto direct_flag = (*service)->CompleteOnboarding();
  ASSERT_FALSE(direct_flag);
  reply = app.Dispatch(op::kCompleteOnboarding, Json::array());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, direct_flag.error().message());
  // The message is the store's own, starting with its write prefix.
  EXPECT_EQ(reply.error.rfind("failed to write config: ", 0), 0u) << reply.error;
}

// ResetPromptToDefault removes only the category's older prompt and writes the whole record,
// also when there was nothing to remove.
TEST(StoreOpsStarted, ResetPromptToDefaultRewritesTheFile) {
  velto::testing::ScopedHome home;
  OpsApp ops;
  App& app = ops.Start();
  auto store = AppAccess::Settings(app);
  // Two custom prompts, so the reset must keep the one for notes.
  ASSERT_TRUE(store->Update([](settings::Settings& s) {
    s.CustomPrompts["email"] = {.Enabled = true, .Instruction = "Sign as Sam"};
    s.CustomPrompts["notes"] = {.Enabled = false, .Instruction = "Bullets"};
  }));
  fs::path file = home.path() / ".velto" / "settings.json";
  EXPECT_EQ(Call(app, op::kResetPromptToDefault, {"email"}), "null");
  Json doc = *ParseJson(velto::testing::ReadAll(file));
  EXPECT_EQ(DumpJson(doc["customPrompts"], -1), R"({"notes":{"enabled":false,"instruction":"Bullets"}})");
  // With the file gone, a reset of a category that has no prompt must still write the whole
  // record.
  fs::remove(file);
  EXPECT_EQ(Call(app, op::kResetPromptToDefault, {"coding"}), "null");
  ASSERT_TRUE(fs::exists(file));
  settings::Settings reread;
  ASSERT_TRUE(settings::DecodeSettings(velto::testing::ReadAll(file), reread));
  // The recreated file matches the store's memory.
  EXPECT_EQ(reread, store->GetSettings());
}

// ResetPromptToDefault changes the record in one step of the store: setters running at the
// same time are never undone by it.
TEST(StoreOpsStarted, ResetPromptToDefaultLosesNoConcurrentChange) {
  velto::testing::ScopedHome home;
  OpsApp ops;
  App& app = ops.Start();
  auto store = AppAccess::Settings(app);
  ASSERT_TRUE(store->Update([](settings::Settings& s) { s.CustomPrompts["email"] = {true, "x"}; }));
  // The main thread adds 150 contexts while another thread keeps resetting. A reset that wrote
  // back a stale record would drop some, and the count would fall below 150.
  constexpr int kApps = 150;
  std::atomic<bool> done{false};
  std::jthread resets([&] {
    while (!done) EXPECT_EQ(Call(app, op::kResetPromptToDefault, {"email"}), "null");
  });
  for (int i = 0; i < kApps; ++i) {
    EXPECT_EQ(Call(app, op::kAddAppContext, {"app" + std::to_string(i)}), "null");
  }
  done = true;
  // Joined before the checks, so no reset runs during them.
  resets.join();
  EXPECT_EQ(store->GetAllAppContexts().size(), static_cast<std::size_t>(kApps));
  settings::Settings reread;
  // After the race, the file on disk still matches memory.
  ASSERT_TRUE(settings::DecodeSettings(velto::testing::ReadAll(store->settings_path()), reread));
  EXPECT_EQ(reread, store->GetSettings());
}

// A page's first calls may come before service start-up has made the stores: they wait for
// them instead of answering as if there were none.
TEST(StoreOpsWait, PageCallsBeforeStartUpWaitForTheStores) {
  velto::testing::ScopedHome home;
  {
    // The stores are made and released in their own scope, leaving only their files for the App to
    // find.
    auto settings = settings::NewSettingsService();
    ASSERT_TRUE(settings);
    ASSERT_TRUE((*settings)->SetDefaultCategory("notes"));
    auto history = history::NewHistoryService(home.path() / ".velto");
    ASSERT_TRUE(history);
    ASSERT_TRUE((*history)->Add(testing::Entry("kept words")));
  }
  OpsApp ops;
  App& app = ops.Make();  // a new user: no config.json, so onboarding is not complete
  // Three calls on other threads before any store exists.
  auto onboarding = std::async(std::launch::async, [&] { return Call(app, op::kIsOnboardingComplete); });
  auto category = std::async(std::launch::async, [&] { return Call(app, op::kGetDefaultCategory); });
  auto entries = std::async(std::launch::async, [&] { return Call(app, op::kGetTranscriptionHistory); });
  // Still waiting: the answers without the stores would have come at once.
  EXPECT_EQ(onboarding.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Start-up makes the stores and releases the waiting calls.
  app.ServiceStartup(ops.token());
  // "false" comes from the real store, because the home has no config.json. Without stores the
  // answer would be "true".
  EXPECT_EQ(onboarding.get(), "false");
  EXPECT_EQ(category.get(), R"("notes")");
  EXPECT_NE(entries.get().find("kept words"), std::string::npos);
}

// Once start-up has tried, a store it could not make is not waited for; shut-down ends the
// waits of an App that never started.
TEST(StoreOpsWait, NoWaitOnceStartUpHasTriedOrShutDownCame) {
  velto::testing::ScopedHome home;
  {
    OpsApp ops;
    // An hour-long wait and a failing history factory: start-up tries and gets no store.
    App& app = ops.Start([](AppDeps& d) {
      d.store_wait = std::chrono::hours(1);
      d.make_history = [](const fs::path&) -> Result<std::unique_ptr<history::HistoryService>> {
        return Fail("no history here");
      };
    });
    auto entries = std::async(std::launch::async, [&] { return Call(app, op::kGetTranscriptionHistory); });
    // The call returns well within the wait, because start-up already tried.
    ASSERT_EQ(entries.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // These are the no-store answers: an empty list and the rejection.
    EXPECT_EQ(entries.get(), "[]");
    EXPECT_EQ(Call(app, op::kClearHistory), "error: history service not initialized");
  }
  OpsApp ops;
  // Make only. The call below waits on stores that start-up never makes.
  App& app = ops.Make([](AppDeps& d) { d.store_wait = std::chrono::hours(1); });
  auto flag = std::async(std::launch::async, [&] { return Call(app, op::kIsOnboardingComplete); });
  EXPECT_EQ(flag.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Shut-down ends the wait, and the call gets the no-store answer "true".
  app.ServiceShutdown();
  ASSERT_EQ(flag.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(flag.get(), "true");
}

}  // namespace
}  // namespace velto::app
