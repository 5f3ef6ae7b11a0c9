// The settings operations through the page dispatch: the whole record, the dictation language,
// the configured languages, the hotkey restart and the unload time-out, argument decoding, and
// concurrent saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/dispatch.h"
#include "app/ops_fixture.h"
#include "settings/settings.h"

namespace velto::app {
namespace {

using testing::AppAccess;
using testing::OpsTest;

const char* const kRecommendEnglish =
    R"({"modelName":"small.en-q5_1","modelSize":"194 MB","reasoning":"Optimized for English-only with )"
    R"(excellent accuracy and fast performance","isEnglishOnly":true,"languageTier":0})";

// A record as pages send it: every key, in file order.
Json FullRecord() {
  auto doc = ParseJson(R"({
    "languages": ["German", "English"], "autoDetect": true, "hotkey": "Ctrl+Alt+D",
    "handsFreeHotkey": "Ctrl+Alt+H", "filterFillerWords": false, "collapseStutters": true,
    "customWords": ["Kubernetes"], "wordCorrectionThreshold": 0.25, "modelUnloadTimeout": "5m",
    "modelSelectionMode": "manual", "autoRecommendedModel": "small-q5_1", "activeWhisperModel": "base",
    "customPrompts": {"email": {"enabled": true, "instruction": "Be brief."}},
    "categoryPromptSettings": {"coding": {"selectedPersonality": "formal", "customPrompts": null},
                               "email": {"selectedPersonality": "", "customPrompts": {}},
                               "notes": {"selectedPersonality": "custom", "customPrompts": {"custom": "Terse."}}},
    "disableAutoContext": true, "defaultCategory": "notes",
    "appPresetAssignments": {"org.gnome.Terminal": ""}, "activePresetOverride": "casual"})");
  return *doc;
}

// Every operation of this group before service start-up made the stores, with no services
// behind the ports: the answers for a missing service, and nothing written.
TEST(SettingsOpsNoService, AnswersForAMissingServiceAndWritesNothing) {
  velto::testing::ScopedHome home;
  AppDeps deps;
  deps.store_wait = std::chrono::milliseconds(0);  // calls do not wait for a start-up to come
  App app(std::move(deps));
  struct Case {
    std::uint32_t id;
    Json args;
    std::string answer;  // the value as compact JSON, or the rejection's text after "!"
  };
  const Case cases[] = {
      {op::kGetSettings, Json::array(),
       R"({"languages":["English"],"autoDetect":false,"hotkey":"","handsFreeHotkey":"","filterFillerWords":false,)"
       R"("collapseStutters":false,"customWords":null,"wordCorrectionThreshold":0.0,"modelUnloadTimeout":"",)"
       R"("modelSelectionMode":"","autoRecommendedModel":"","activeWhisperModel":"","disableAutoContext":false,)"
       R"("defaultCategory":""})"},
      {op::kUpdateSettings, Json::array({FullRecord()}),
       R"({"languages":["English"],"autoDetect":false,"hotkey":"","handsFreeHotkey":"","filterFillerWords":false,)"
       R"("collapseStutters":false,"customWords":null,"wordCorrectionThreshold":0.0,"modelUnloadTimeout":"",)"
       R"("modelSelectionMode":"","autoRecommendedModel":"","activeWhisperModel":"","disableAutoContext":false,)"
       R"("defaultCategory":""})"},
      {op::kSetSelectedLanguage, Json::array({"German"}), "null"},
      {op::kGetConfiguredHotkey, Json::array(), R"("Ctrl+Shift+Space")"},
      {op::kGetUserLanguages, Json::array(), R"(["English"])"},
      {op::kSetUserLanguages, Json::array({Json::array({"French"})}), "null"},
      {op::kGetModels, Json::array(), "[]"},
      {op::kGetLanguages, Json::array(), R"(["en"])"},
      {op::kGetModelRecommendation, Json::array(), kRecommendEnglish},
      {op::kNeedsModelMigration, Json::array(), std::string("[false,") + kRecommendEnglish + "]"},
      {op::kApplyAutoModelSelection, Json::array(), "null"},
      {op::kSetModelSelectionMode, Json::array({"manual"}), "!settings service not initialized"},
      {op::kSwitchModel, Json::array({"base"}),
       R"("Failed to switch model: speech recognition is not available in this build")"},
      {op::kIsPolishEnabled, Json::array(), "true"},
      {op::kGetLLMStatus, Json::array(),
       R"({"modelInstalled":false,"serverInstalled":false,"serverRunning":false,"modelName":"","modelSize":"",)"
       R"("modelPath":""})"},
      {op::kCheckLLMStatus, Json::array(), "false"},
      {op::kPolishTranscription, Json::array({"hello"}), R"("LLM not installed. Please download it first.")"},
      {op::kDeleteLLMModels, Json::array(), R"("Failed to delete models: LLM service not initialized")"},
  };
  for (const auto& c : cases) {
    auto r = app.Dispatch(c.id, c.args);
    const std::string name(FindOperation(c.id)->name);
    if (c.answer.starts_with("!")) {
      EXPECT_FALSE(r.ok) << name;
      EXPECT_EQ(r.error, c.answer.substr(1)) << name;
    } else {
      ASSERT_TRUE(r.ok) << name << ": " << r.error;
      EXPECT_EQ(DumpJson(r.value, -1), c.answer) << name;
    }
  }
  EXPECT_EQ(AppAccess::SelectedLanguage(app), "German");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velto")) << "nothing may be saved without a store";
}

class SettingsOpsTest : public OpsTest {};

// The keys a page sends come back unchanged from GetSettings and from the file, and again after
// a restart: null, [] and {} stay apart, keys keep their order, empty tables are left out, and
// the keys it leaves out keep what was stored.
TEST_F(SettingsOpsTest, WholeRecordRoundTripsThroughTheStoreAndTheFile) {
  Start();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(Json&)> expect;  // the answer expected from the edited record
  };
  const auto same = [](Json&) {};
  const Case cases[] = {
      {"every key", same, same},
      // After "every key": the full record is stored.
      {"keys left out keep their stored values",
       [](Json& r) {
         r = Json{{"filterFillerWords", true}, {"customWords", Json::array({"Kubectl"})}};
       },
       [](Json& r) {
         Json out = FullRecord();
         out["filterFillerWords"] = true;
         out["customWords"] = Json::array({"Kubectl"});
         r = out;
       }},
      {"null lists", [](Json& r) { r["languages"] = nullptr; r["customWords"] = nullptr; }, same},
      {"empty lists", [](Json& r) { r["languages"] = Json::array(); r["customWords"] = Json::array(); }, same},
      {"empty tables are left out",
       [](Json& r) {
         r["customPrompts"] = Json::object();
         r["categoryPromptSettings"] = Json::object();
         r["appPresetAssignments"] = nullptr;
         r["activePresetOverride"] = "";
       },
       [](Json& r) {
         r.erase("customPrompts");
         r.erase("categoryPromptSettings");
         r.erase("appPresetAssignments");
         r.erase("activePresetOverride");
       }},
  };
  for (const auto& c : cases) {
    Json sent = FullRecord();
    c.edit(sent);
    auto answer = Call(op::kUpdateSettings, Json::array({sent}));
    ASSERT_TRUE(answer.ok) << c.name;
    Json want = sent;
    c.expect(want);
    EXPECT_EQ(DumpJson(answer.value, -1), DumpJson(want, -1)) << c.name << ": the answer is the record stored";
    EXPECT_EQ(DumpJson(Value(op::kGetSettings), -1), DumpJson(want, -1)) << c.name;
    EXPECT_EQ(DumpJson(FileJson(), -1), DumpJson(want, -1)) << c.name;
  }
  // Through the file: a new App on the same home answers the last record (one with hotkeys: an
  // empty one is filled with its default when the file is read).
  Json last = FullRecord();
  last["customWords"] = nullptr;
  last["categoryPromptSettings"]["email"]["customPrompts"] = nullptr;
  ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({last})).ok);
  Stop();
  Start();
  EXPECT_EQ(DumpJson(Value(op::kGetSettings), -1), DumpJson(last, -1));
}

TEST_F(SettingsOpsTest, LanguagesOperationsKeepNullApartFromEmpty) {
  Start();
  EXPECT_EQ(Value(op::kGetUserLanguages), Json::array({"English"}));
  struct Case {
    Json sent;
    Json stored;   // in the file and in GetSettings
    Json answer;   // GetUserLanguages
  };
  const Case cases[] = {
      {Json::array({"German", "French"}), Json::array({"German", "French"}), Json::array({"German", "French"})},
      {Json::array(), Json::array(), Json::array()},
      {nullptr, nullptr, Json::array()},
  };
  AppAccess::Core(*app_).SetSelectedLanguage("English");
  for (const auto& c : cases) {
    EXPECT_EQ(Value(op::kSetUserLanguages, Json::array({c.sent})), nullptr);
    EXPECT_EQ(FileJson()["languages"], c.stored) << c.sent;
    EXPECT_EQ(Value(op::kGetSettings)["languages"], c.stored) << c.sent;
    EXPECT_EQ(Value(op::kGetUserLanguages), c.answer) << c.sent;
  }
  // SetUserLanguages leaves the dictation language alone.
  EXPECT_EQ(AppAccess::SelectedLanguage(*app_), "English");
  // The store's error comes back unchanged.
  BreakSettingsFile();
  EXPECT_EQ(RejectionOf(op::kSetUserLanguages, Json::array({Json::array({"Dutch"})})), StoreWriteError());
}

TEST_F(SettingsOpsTest, SelectedLanguageFollowsTheLanguagesOnlyWhenTheyDropIt) {
  Start();
  struct Case {
    std::string selected;
    Json languages;
    std::string after;
  };
  const Case cases[] = {
      {"English", Json::array({"German", "English"}), "English"},
      {"English", Json::array({"German"}), "German"},
      {"English", Json::array(), "English"},
      {"English", nullptr, "English"},
      {"english", Json::array({"English"}), "English"},  // exact text comparison
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(op::kSetSelectedLanguage, Json::array({c.selected})), nullptr);
    Json record = Value(op::kGetSettings);
    record["languages"] = c.languages;
    ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok);
    EXPECT_EQ(AppAccess::SelectedLanguage(*app_), c.after) << c.languages;
  }
  // Set in memory only, unvalidated.
  EXPECT_EQ(Value(op::kSetSelectedLanguage, Json::array({"Klingon"})), nullptr);
  EXPECT_EQ(AppAccess::SelectedLanguage(*app_), "Klingon");
  EXPECT_EQ(FileJson()["languages"], Json::array({"English"}));
}

TEST_F(SettingsOpsTest, HotkeysAreRegisteredAgainOnlyWhenOneChanged) {
  Start();
  // A registration comes with the dictation's hands-free handler.
  const std::string kHandsFree = "hotkeys: hands-free callback";
  struct Case {
    const char* hotkey;
    const char* hands_free;
    std::vector<std::string> calls;  // of the hotkey service during the save
  };
  const Case cases[] = {
      {"Ctrl+Shift+Space", "Ctrl+Shift+Enter", {}},
      {"Ctrl+Shift+Space", "Alt+H", {"hotkeys: stop", "hotkeys: start Ctrl+Shift+Space / Alt+H", kHandsFree}},
      {"", "Alt+J", {"hotkeys: stop", "hotkeys: start Ctrl+Shift+Space / Alt+J", kHandsFree}},
      {"Alt+K", "", {"hotkeys: stop", "hotkeys: start Alt+K / Ctrl+Shift+Enter", kHandsFree}},
      {"Alt+K", "", {}},
  };
  for (const auto& c : cases) {
    std::size_t before = fakes_.journal->Lines().size();
    Json record = Value(op::kGetSettings);
    record["hotkey"] = c.hotkey;
    record["handsFreeHotkey"] = c.hands_free;
    ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok);
    auto lines = fakes_.journal->Lines();
    std::vector<std::string> calls(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    std::erase_if(calls, [](const std::string& l) { return !l.starts_with("hotkeys:"); });
    EXPECT_EQ(calls, c.calls) << c.hotkey << " / " << c.hands_free;
    EXPECT_EQ(FileJson()["hotkey"], c.hotkey);
  }
  EXPECT_NE(log_.Text().find("msg=\"hotkeys updated\" hotkey=Alt+K handsFreeHotkey=Ctrl+Shift+Enter"),
            std::string::npos)
      << log_.Text();
  // The configured hotkey: the stored one, or the default for an empty text.
  EXPECT_EQ(Value(op::kGetConfiguredHotkey), "Alt+K");
  EXPECT_EQ(Value(op::kRequestHotkeyUpdate), nullptr);
  Json record = Value(op::kGetSettings);
  record["hotkey"] = "";
  ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok);
  EXPECT_EQ(Value(op::kGetConfiguredHotkey), "Ctrl+Shift+Space");
  EXPECT_EQ(Value(op::kRequestHotkeyUpdate), nullptr);
  EXPECT_EQ(Events("settings:hotkey"), (std::vector<Json>{"Alt+K", "Ctrl+Shift+Space"}));
}

TEST_F(SettingsOpsTest, UnloadTimeoutIsHandedOverOnlyAfterASuccessfulRestart) {
  Start();
  struct Case {
    const char* name;
    bool change_hotkey;
    bool restart_fails;
    const char* timeout;
    std::string error;
    bool forwarded;
  };
  const Case cases[] = {
      {"timeout only", false, false, "30s", "", true},
      {"unchanged timeout", false, false, "30s", "", false},
      {"hotkey and timeout", true, false, "1m", "", true},
      {"restart fails", true, true, "5m",
       "failed to restart hotkey: Alt+2 could not be registered (cannot grab key). Ctrl+Shift+Enter could not be "
       "registered (cannot grab key)",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fakes_.hotkeys->fail = c.restart_fails;
    Json record = Value(op::kGetSettings);
    if (c.change_hotkey) record["hotkey"] = "Alt+" + std::to_string(++n);
    record["modelUnloadTimeout"] = c.timeout;
    auto before = Journal("transcription: unload timeout").size();
    auto r = Call(op::kUpdateSettings, Json::array({record}));
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    // Saved either way.
    EXPECT_EQ(FileJson()["modelUnloadTimeout"], c.timeout) << c.name;
    auto forwarded = Journal("transcription: unload timeout");
    ASSERT_EQ(forwarded.size(), before + (c.forwarded ? 1 : 0)) << c.name;
    if (c.forwarded) {
      EXPECT_EQ(forwarded.back(), std::string("transcription: unload timeout ") + c.timeout);
    }
  }
  EXPECT_NE(log_.Text().find("msg=\"failed to restart global hotkey\" error=\"Alt+2 could not be registered (cannot grab key)."),
            std::string::npos);
  EXPECT_NE(log_.Text().find("msg=\"model unload timeout updated\" timeout=1m"), std::string::npos);
}

TEST_F(SettingsOpsTest, FailedSaveReturnsTheStoreErrorAndRestartsNothing) {
  Start();
  AppAccess::Core(*app_).SetSelectedLanguage("English");
  BreakSettingsFile();
  Json record = Value(op::kGetSettings);
  record["languages"] = Json::array({"German"});
  record["hotkey"] = "Alt+Z";
  record["modelUnloadTimeout"] = "30s";
  auto hotkey_calls = Journal("hotkeys:").size();
  EXPECT_EQ(RejectionOf(op::kUpdateSettings, Json::array({record})), StoreWriteError());
  EXPECT_EQ(Journal("hotkeys:").size(), hotkey_calls);
  EXPECT_TRUE(Journal("transcription: unload timeout 30s").empty());
  // The language rule ran before the save and stays.
  EXPECT_EQ(AppAccess::SelectedLanguage(*app_), "German");
}

// Wrong arity and arguments that do not decode are rejected before the operation runs: the file,
// the services, the shell and App's own state stay as they were.
TEST_F(SettingsOpsTest, UndecodableArgumentsAreRejectedWithoutRunningTheOperation) {
  Start();
  const std::string file_before = velto::testing::ReadAll(SettingsFile());
  struct Case {
    std::uint32_t id;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {op::kUpdateSettings, Json::array(), "UpdateSettings: expected 1 argument(s), got 0"},
      {op::kUpdateSettings, Json::array({FullRecord(), 1}), "UpdateSettings: expected 1 argument(s), got 2"},
      {op::kUpdateSettings, Json::array({nullptr}), "UpdateSettings: argument 1 has the wrong type"},
      {op::kUpdateSettings, Json::array({"{}"}), "UpdateSettings: argument 1 has the wrong type"},
      {op::kUpdateSettings, Json::array({Json{{"hotkey", 5}}}), "UpdateSettings: argument 1 has the wrong type"},
      {op::kUpdateSettings, Json::array({Json{{"hotkey", "Alt+Q"}, {"languages", Json::array({1})}}}),
       "UpdateSettings: argument 1 has the wrong type"},
      {op::kUpdateSettings, Json::array({Json{{"wordCorrectionThreshold", "0.5"}}}),
       "UpdateSettings: argument 1 has the wrong type"},
      {op::kSetUserLanguages, Json::array({Json::array({"German", 7})}), "SetUserLanguages: argument 1 has the wrong type"},
      {op::kSetUserLanguages, Json::array({"German"}), "SetUserLanguages: argument 1 has the wrong type"},
      {op::kSetUserLanguages, Json::array(), "SetUserLanguages: expected 1 argument(s), got 0"},
      {op::kSetSelectedLanguage, Json::array({5}), "SetSelectedLanguage: argument 1 has the wrong type"},
      {op::kSetModelSelectionMode, Json::array({nullptr}), "SetModelSelectionMode: argument 1 has the wrong type"},
      {op::kSetModelSelectionMode, Json::array({"auto", "manual"}),
       "SetModelSelectionMode: expected 1 argument(s), got 2"},
      {op::kApplyAutoModelSelection, Json::array({true}), "ApplyAutoModelSelection: expected 0 argument(s), got 1"},
      {op::kDownloadModel, Json::array({7}), "DownloadModel: argument 1 has the wrong type"},
      {op::kSwitchModel, Json::array(), "SwitchModel: expected 1 argument(s), got 0"},
      {op::kSetPolishEnabled, Json::array({"false"}), "SetPolishEnabled: argument 1 has the wrong type"},
      {op::kSetPolishEnabled, Json::array({0}), "SetPolishEnabled: argument 1 has the wrong type"},
      {op::kSetPolishEnabled, Json::array({false, true}), "SetPolishEnabled: expected 1 argument(s), got 2"},
      {op::kDeleteLLMModels, Json::array({nullptr}), "DeleteLLMModels: expected 0 argument(s), got 1"},
      {op::kPolishTranscription, Json::array({Json::array({"hi"})}), "PolishTranscription: argument 1 has the wrong type"},
      {op::kResizeOverlay, Json::array({1.5, 40}), "ResizeOverlay: argument 1 has the wrong type"},
      {op::kResizeOverlay, Json::array({"7", 40}), "ResizeOverlay: argument 1 has the wrong type"},
      {op::kResizeOverlay, Json::array({200, "40"}), "ResizeOverlay: argument 2 has the wrong type"},
      {op::kResizeOverlay, Json::array({200}), "ResizeOverlay: expected 2 argument(s), got 1"},
      // The entry point's setters refuse every page call, whatever it carries.
      {op::kSetApp, Json::array(), "SetApp: not callable from pages"},
      {op::kSetApp, Json::array({nullptr}), "SetApp: not callable from pages"},
      {op::kRegisterWindows, Json::array({"main", "overlay"}), "RegisterWindows: not callable from pages"},
      {op::kSetSystemTray, Json::array({1, 2, 3}), "SetSystemTray: not callable from pages"},
      {op::kSetEarlySettingsService, Json::array({FullRecord()}), "SetEarlySettingsService: not callable from pages"},
  };
  for (const auto& c : cases) {
    std::size_t journal = fakes_.journal->Lines().size();
    std::size_t shell_calls = shell_.Calls().size();
    EXPECT_EQ(Rejection(c.id, c.args), c.error);
    EXPECT_EQ(fakes_.journal->Lines().size(), journal) << c.error;
    EXPECT_EQ(shell_.Calls().size(), shell_calls) << c.error;
  }
  EXPECT_EQ(velto::testing::ReadAll(SettingsFile()), file_before);
  EXPECT_EQ(AppAccess::SelectedLanguage(*app_), "English");
  EXPECT_EQ(Value(op::kIsPolishEnabled), true);
  EXPECT_FALSE(shell_.WindowNamed("overlay")->IsVisible());
}

// Two whole-record saves and the selection setters racing: nothing is lost, the hotkeys
// registered are those of the record stored, and the file holds what memory holds.
TEST_F(SettingsOpsTest, ConcurrentSavesAndSelectionSettersLoseNothing) {
  Start();
  fakes_.hotkeys->start_delay_ms = 1;
  auto last_registration = [&] {
    auto starts = Journal("hotkeys: start ");
    return starts.empty() ? std::string() : starts.back();
  };
  for (int round = 0; round < 100; ++round) {
    Json base = Value(op::kGetSettings);
    const std::string a = "Alt+A" + std::to_string(round);
    const std::string b = "Alt+B" + std::to_string(round);
    Json first = base;
    first["hotkey"] = a;
    first["customWords"] = Json::array({"first"});
    Json second = base;
    second["hotkey"] = b;
    second["customWords"] = Json::array({"second"});
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({first})).ok); });
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({second})).ok); });
    // The setters keep going while the saves run, so that each save meets one in progress.
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(Call(op::kSetModelSelectionMode, Json::array({"manual"})).ok);
    });
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(Call(op::kApplyAutoModelSelection).ok);
    });
    callers.clear();

    Json memory = Value(op::kGetSettings);
    ASSERT_EQ(DumpJson(FileJson(), -1), DumpJson(memory, -1)) << "round " << round;
    const std::string stored = memory["hotkey"];
    // One of the two saves won, whole: no setter wrote back an older record over it.
    ASSERT_TRUE((stored == a && memory["customWords"] == Json::array({"first"})) ||
                (stored == b && memory["customWords"] == Json::array({"second"})))
        << "round " << round << ": " << DumpJson(memory, -1);
    ASSERT_EQ(last_registration(), "hotkeys: start " + stored + " / Ctrl+Shift+Enter") << "round " << round;
  }
}

// A page's change and the other operations that write the record, interleaved: each keeps what
// the others stored. A page that read the record, then saw another operation store a field, and
// then saved its own field (two switches of Settings clicked milliseconds apart) loses nothing.
TEST_F(SettingsOpsTest, PageChangesKeepWhatOtherOperationsStored) {
  Start();
  // In order: the page reads, the automatic context is switched off, the page saves its filter.
  Json read = Value(op::kGetSettings);
  ASSERT_EQ(read["disableAutoContext"], false);
  ASSERT_TRUE(Call(op::kSetDisableAutoContext, Json::array({true})).ok);
  auto saved = Call(op::kUpdateSettings, Json::array({Json{{"filterFillerWords", !read["filterFillerWords"]}}}));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["disableAutoContext"], true) << "the answer shows what is stored";
  EXPECT_EQ(FileJson()["disableAutoContext"], true);
  EXPECT_EQ(FileJson()["filterFillerWords"], !read["filterFillerWords"]);

  // Side by side, many times: every writer's last value is stored, in memory and in the file.
  for (int round = 0; round < 50; ++round) {
    const bool on = round % 2 == 0;
    const std::string category = on ? "notes" : "coding";
    const std::string personality = on ? "formal" : "casual";
    std::vector<std::jthread> callers;
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({Json{{"filterFillerWords", on}}})).ok);
        EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({Json{{"customWords", Json::array({category})}}})).ok);
      }
    });
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kSetDisableAutoContext, Json::array({on})).ok); });
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kSetDefaultCategory, Json::array({category})).ok); });
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kSetActiveOverridePersonality, Json::array({personality})).ok); });
    callers.emplace_back([&] {
      EXPECT_TRUE(Call(op::kSetCategoryPersonality, Json::array({"email", personality})).ok);
    });
    callers.emplace_back([&] { EXPECT_TRUE(Call(op::kSetModelSelectionMode, Json::array({on ? "auto" : "manual"})).ok); });
    callers.clear();
    Json memory = Value(op::kGetSettings);
    ASSERT_EQ(DumpJson(FileJson(), -1), DumpJson(memory, -1)) << "round " << round;
    ASSERT_EQ(memory["filterFillerWords"], on) << "round " << round;
    ASSERT_EQ(memory["customWords"], Json::array({category})) << "round " << round;
    ASSERT_EQ(memory["disableAutoContext"], on) << "round " << round;
    ASSERT_EQ(memory["defaultCategory"], category) << "round " << round;
    ASSERT_EQ(memory["activePresetOverride"], personality) << "round " << round;
    ASSERT_EQ(memory["categoryPromptSettings"]["email"]["selectedPersonality"], personality) << "round " << round;
    ASSERT_EQ(memory["modelSelectionMode"], on ? "auto" : "manual") << "round " << round;
  }
}

// A save that changes the hotkeys while start-up registers the stored ones waits for that
// registration and registers its own after it: the hotkeys left registered are those stored.
TEST_F(SettingsOpsTest, SaveDuringTheStartUpRegistrationRegistersTheSavedHotkeysLast) {
  struct Reopen {
    testing::Fakes& fakes;
    ~Reopen() {
      if (fakes.hotkeys != nullptr) fakes.hotkeys->start_gate.Open();
    }
  } reopen{fakes_};
  Start(/*wait_registration=*/false, [&] { fakes_.hotkeys->start_gate.Close(); });
  testing::Gate& gate = fakes_.hotkeys->start_gate;
  ASSERT_TRUE(gate.WaitArrived(1)) << "start-up registers the stored hotkeys";
  Json record = Value(op::kGetSettings);
  record["hotkey"] = "Alt+N";
  std::jthread save([&] { EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok); });
  EXPECT_FALSE(gate.WaitArrived(2, std::chrono::milliseconds(300)))
      << "the save registered its hotkeys while start-up's registration was still running";
  gate.Open();
  save.join();
  EXPECT_EQ(Journal("hotkeys: start "), (std::vector<std::string>{"hotkeys: start Ctrl+Shift+Space / Ctrl+Shift+Enter",
                                                                   "hotkeys: start Alt+N / Ctrl+Shift+Enter"}));
}

}  // namespace
}  // namespace velto::app
