// The speech-model operations through the page dispatch: catalog, recommendation, migration,
// selection, downloads and switching.
#include <gtest/gtest.h>

#include <thread>

#include "app/ops_fixture.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using testing::AppAccess;
using testing::OpsTest;

class ModelOpsTest : public OpsTest {};

TEST_F(ModelOpsTest, CatalogAndLanguageCodesComeFromTheSpeechService) {
  Start();
  // Start-up found no model to load; then two are put in place.
  EXPECT_EQ(Value(op::kGetLanguages), Json::array({"en"}));
  fakes_.recognition->SetPresent({"tiny", "base"});
  Json models = Value(op::kGetModels);
  ASSERT_EQ(models.size(), 30u);
  transcription::ModelInfo tiny = transcription::GetSupportedModels()[0];
  tiny.IsDownloaded = true;
  EXPECT_EQ(DumpJson(models[0], -1), DumpJson(transcription::ToJson(tiny), -1));
  int downloaded = 0;
  for (const auto& m : models) downloaded += m["isDownloaded"].get<bool>();
  EXPECT_EQ(downloaded, 2);
  EXPECT_EQ(models[29]["name"], "large-v3-turbo-q8_0");
  for (const auto& m : models) EXPECT_EQ(m["isActive"], false) << m["name"];
  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"base"})), "Switched to model: base");
  EXPECT_EQ(Value(op::kGetLanguages), Json::array({"en", "zh", "de"}));
}

TEST_F(ModelOpsTest, RecommendationAndMigrationFollowTheStoredLanguagesAndMode) {
  Start();
  // Put in place after the start-up, which loaded none.
  fakes_.recognition->SetPresent({"small.en-q5_1", "small-q5_1"});
  struct Case {
    Json languages;
    const char* mode;
    const char* active;  // switched to before asking; "" keeps none loaded
    std::string model;
    bool migrate;
  };
  const Case cases[] = {
      {Json::array(), "", "", "small.en-q5_1", true},
      {Json::array({"English"}), "", "small.en-q5_1", "small.en-q5_1", false},
      {Json::array({"English", "French"}), "", "", "small-q5_1", true},
      {Json::array({"French", "Hindi"}), "", "", "large-v3-turbo-q5_0", true},
      {Json::array({"Swahili"}), "manual", "", "large-v3-turbo-q8_0", false},
      {Json::array({"French"}), "auto", "small.en-q5_1", "small-q5_1", false},
      {Json::array({"French"}), "", "small-q5_1", "small-q5_1", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(op::kSetUserLanguages, Json::array({c.languages})).ok);
    ASSERT_TRUE(Call(op::kSetModelSelectionMode, Json::array({c.mode})).ok);
    if (*c.active) {
      ASSERT_EQ(Value(op::kSwitchModel, Json::array({c.active})), std::string("Switched to model: ") + c.active);
    }
    Json rec = Value(op::kGetModelRecommendation);
    EXPECT_EQ(rec["modelName"], c.model) << c.languages;
    Json migration = Value(op::kNeedsModelMigration);
    ASSERT_TRUE(migration.is_array() && migration.size() == 2) << migration;
    EXPECT_EQ(migration[0], c.migrate) << c.languages << " " << c.mode << " " << c.active;
    EXPECT_EQ(migration[1], rec);
  }
}

// The recommended model is offered when it is on disk (a switch), and otherwise only while its
// download server answers: a start without a network offers no download that can only fail, and
// a later one that can fetch it offers it.
TEST_F(ModelOpsTest, MigrationWaitsUntilTheRecommendedModelCanBeHad) {
  Start();
  // English: small.en-q5_1 is recommended.
  struct Case {
    std::vector<std::string> present;
    const char* active;  // "" keeps none loaded
    const char* mode;
    bool downloadable;
    bool migrate;
    bool asked;  // the download server was asked
  };
  const Case cases[] = {
      {{"base"}, "base", "", false, false, true},
      {{"base"}, "base", "", true, true, true},
      {{}, "", "", false, false, true},
      {{}, "", "", true, true, true},
      {{"base", "small.en-q5_1"}, "base", "", false, true, false},
      {{"base"}, "base", "manual", true, false, false},
      {{"small.en-q5_1"}, "small.en-q5_1", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " " + c.mode + (c.downloadable ? " online" : " offline"));
    fakes_.recognition->SetPresent(c.present);
    fakes_.recognition->SetCurrent("");
    fakes_.recognition->initialized = false;
    if (*c.active) {
      ASSERT_EQ(Value(op::kSwitchModel, Json::array({c.active})), std::string("Switched to model: ") + c.active);
    }
    ASSERT_TRUE(Call(op::kSetModelSelectionMode, Json::array({c.mode})).ok);
    fakes_.recognition->downloadable = c.downloadable;
    const int checks = fakes_.recognition->download_checks;
    Json migration = Value(op::kNeedsModelMigration);
    ASSERT_TRUE(migration.is_array() && migration.size() == 2) << migration;
    EXPECT_EQ(migration[0], c.migrate);
    EXPECT_EQ(migration[1]["modelName"], "small.en-q5_1");
    EXPECT_EQ(fakes_.recognition->download_checks > checks, c.asked);
  }
}

TEST_F(ModelOpsTest, AutomaticSelectionStoresTheRecommendationAndLoadsNothing) {
  Start();
  ASSERT_TRUE(Call(op::kSetUserLanguages, Json::array({Json::array({"German"})})).ok);
  auto calls = fakes_.journal->Lines().size();
  EXPECT_EQ(Value(op::kApplyAutoModelSelection), nullptr);
  Json file = FileJson();
  EXPECT_EQ(file["modelSelectionMode"], "auto");
  EXPECT_EQ(file["autoRecommendedModel"], "small-q5_1");
  EXPECT_EQ(file["activeWhisperModel"], "small-q5_1");
  EXPECT_EQ(Value(op::kGetSettings), file);
  EXPECT_EQ(fakes_.journal->Lines().size(), calls) << "nothing loaded, nothing downloaded";
  // The mode is stored as given, unvalidated.
  EXPECT_EQ(Value(op::kSetModelSelectionMode, Json::array({"whatever"})), nullptr);
  EXPECT_EQ(FileJson()["modelSelectionMode"], "whatever");

  BreakSettingsFile();
  EXPECT_EQ(RejectionOf(op::kApplyAutoModelSelection), "failed to save model settings: " + StoreWriteError());
  EXPECT_EQ(RejectionOf(op::kSetModelSelectionMode, Json::array({"manual"})), StoreWriteError());
}

// The pages are told in a sentence; the log keeps the error itself.
TEST_F(ModelOpsTest, DownloadAnswersAtOnceAndReportsFailuresOnlyAsEvents) {
  fakes_.models_present = {"tiny"};
  Start();
  struct Case {
    const char* model;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"base", ""},
      {"tiny", "The speech model tiny is already downloaded."},
      {"base-q4", "There is no speech model named \"base-q4\" to download."},
      {"", "There is no speech model named \"\" to download."},
  };
  std::size_t errors = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Value(op::kDownloadModel, Json::array({c.model})), "Download started");
    if (c.error.empty()) {
      ASSERT_TRUE(FakeShell::WaitUntil([&] { return fakes_.recognition->ModelFilePresent(c.model); }));
      continue;
    }
    ++errors;
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return Events("model-download-error").size() == errors; })) << c.model;
    Json want = Json::object();
    want["model"] = c.model;
    want["error"] = c.error;
    EXPECT_EQ(DumpJson(Events("model-download-error").back(), -1), DumpJson(want, -1));
  }
  EXPECT_NE(log_.Text().find("msg=\"failed to download model\" model=tiny error=\"model tiny already exists\""),
            std::string::npos)
      << log_.Text();
  EXPECT_TRUE(fakes_.recognition->ModelFilePresent("base"));
}

// Without any speech model on disk (a first run offline) a dictation says so rather than
// waiting for a start-up that has nothing to load; once one is downloaded and switched to, it
// goes on to the capture (which these fakes do not have).
TEST_F(ModelOpsTest, DictationWithoutAnyModelSaysNoneIsInstalled) {
  Start();
  EXPECT_EQ(Value(op::kStartTranscription, Json::array({"English"})),
            "No speech model is installed. Download one in Settings, AI Models.");
  EXPECT_EQ(Value(op::kDownloadModel, Json::array({"tiny"})), "Download started");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return fakes_.recognition->ModelFilePresent("tiny"); }));
  // On disk but not loaded: the answer says so.
  EXPECT_EQ(Value(op::kStartTranscription, Json::array({"English"})),
            "No speech model is loaded. Choose one in Settings, AI Models.");
  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"tiny"})), "Switched to model: tiny");
  EXPECT_EQ(Value(op::kStartTranscription, Json::array({"English"})),
            "Failed to start audio capture: audio capture is not available in this build");
}

// A model whose download runs is not downloaded a second time: the second request answers as the
// first did and their events serve both; once it ended, a new request starts a new download.
TEST_F(ModelOpsTest, OneDownloadPerModel) {
  Start();
  auto& gate = fakes_.recognition->download_gate;
  gate.Close();
  EXPECT_EQ(Value(op::kDownloadModel, Json::array({"base"})), "Download started");
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_EQ(Value(op::kDownloadModel, Json::array({"base"})), "Download started");
  // Another model downloads beside it.
  EXPECT_EQ(Value(op::kDownloadModel, Json::array({"tiny"})), "Download started");
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_EQ(Journal("transcription: download"),
            (std::vector<std::string>{"transcription: download base", "transcription: download tiny"}));
  gate.Open();
  ASSERT_TRUE(gate.WaitNoneWaiting());
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return fakes_.recognition->ModelFilePresent("tiny"); }));
  // Once it ended, a new request runs again (and finds the file): every download of base after
  // the first reports "already exists".
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    Value(op::kDownloadModel, Json::array({"base"}));
    return !Events("model-download-error").empty();
  }));
  ASSERT_TRUE(gate.WaitNoneWaiting());
  AppAccess::Core(*app_).JoinWorkers();  // every download has reported
  auto errors = Events("model-download-error");
  EXPECT_EQ(gate.Arrived(), 2 + static_cast<int>(errors.size()));
  for (const auto& e : errors) EXPECT_EQ(e["error"], "The speech model base is already downloaded.");
  EXPECT_LE(gate.MaxWaiting(), 2);
}

TEST_F(ModelOpsTest, SwitchKeepsTheChoiceAndTheUnloadPolicy) {
  Start();
  fakes_.recognition->SetPresent({"base"});  // put in place after the start-up
  EXPECT_FALSE(app_->dictation().IsReady());
  Json record = Value(op::kGetSettings);
  record["modelUnloadTimeout"] = "30s";
  ASSERT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok);

  // A failed switch changes nothing.
  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"small"})), "Failed to switch model: model small is not downloaded");
  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"nope"})), "Failed to switch model: unsupported model: nope");
  EXPECT_FALSE(app_->dictation().IsReady());
  EXPECT_EQ(FileJson()["activeWhisperModel"], "");
  EXPECT_EQ(Journal("transcription: unload timeout 30s").size(), 1u);

  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"base"})), "Switched to model: base");
  EXPECT_TRUE(app_->dictation().IsReady());
  // The choice is stored, and the policy applied again to the new model.
  EXPECT_EQ(FileJson()["activeWhisperModel"], "base");
  auto lines = Journal("transcription: ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "transcription: switch base");
  EXPECT_EQ(lines.back(), "transcription: unload timeout 30s");

  // The next start loads the chosen model, whose file is still there.
  Stop();
  fakes_.models_present = {"base", "large-v3-turbo-q8_0"};
  Start();
  ASSERT_FALSE(Journal("transcription: initialize").empty());
  EXPECT_EQ(Journal("transcription: initialize").back(), "transcription: initialize base");
  EXPECT_TRUE(app_->dictation().IsReady());
}

// A switch from the pages while start-up loads the stored model waits for that load and comes
// after it: the model loaded last is the one chosen last, and the stored choice names it.
TEST_F(ModelOpsTest, ASwitchDuringTheStartUpLoadComesAfterIt) {
  fakes_.models_present = {"large-v3-turbo-q8_0", "base"};
  std::thread switcher;
  bool switched_during_load = true;
  std::string answer;
  Start(true, [&] {
    testing::Gate& load = fakes_.recognition->initialize_gate;
    load.Close();
    switcher = std::thread([&] {
      ASSERT_TRUE(load.WaitArrived(1));
      std::thread call([&] { answer = Value(op::kSwitchModel, Json::array({"base"})).get<std::string>(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      switched_during_load = fakes_.journal->Count("transcription: switch base") > 0;
      load.Open();
      call.join();
    });
  });
  switcher.join();
  EXPECT_FALSE(switched_during_load);
  EXPECT_EQ(answer, "Switched to model: base");
  EXPECT_EQ(Journal("transcription: initialize"), std::vector<std::string>{"transcription: initialize large-v3-turbo-q8_0"});
  EXPECT_EQ(fakes_.recognition->Current(), "base");
  EXPECT_EQ(FileJson()["activeWhisperModel"], "base");
  EXPECT_TRUE(app_->dictation().IsReady());
}

// A switch that is over before start-up loads the model it read from the settings: start-up
// loads nothing over it.
TEST_F(ModelOpsTest, StartUpLoadsNothingOverAnEarlierSwitch) {
  fakes_.models_present = {"large-v3-turbo-q8_0", "base"};
  std::thread switcher;
  Start(true, [&] {
    // Start-up's hand-over of the unload policy comes before its load: held there.
    testing::Gate& handover = fakes_.recognition->unload_gate;
    handover.Close();
    switcher = std::thread([&] {
      ASSERT_TRUE(handover.WaitArrived(1));
      std::thread call([&] { EXPECT_EQ(Value(op::kSwitchModel, Json::array({"base"})), "Switched to model: base"); });
      // The switch has loaded its model and waits to hand over the policy.
      ASSERT_TRUE(handover.WaitArrived(2));
      handover.Open();
      call.join();
    });
  });
  switcher.join();
  EXPECT_TRUE(Journal("transcription: initialize").empty());
  EXPECT_EQ(fakes_.recognition->Current(), "base");
  EXPECT_EQ(FileJson()["activeWhisperModel"], "base");
  EXPECT_TRUE(app_->dictation().IsReady());
}

// A save that changes the unload policy while a switch hands over the stored one waits, and
// hands over its own after it: the speech service ends with the policy stored.
TEST_F(ModelOpsTest, SaveDuringASwitchLeavesTheStoredUnloadPolicyInForce) {
  fakes_.models_present = {"base"};
  Start();
  testing::Gate& gate = fakes_.recognition->unload_gate;
  const int before = gate.Arrived();  // start-up's hand-over
  gate.Close();
  struct Reopen {
    testing::Gate& gate;
    ~Reopen() { gate.Open(); }
  } reopen{gate};
  Json record = Value(op::kGetSettings);
  record["modelUnloadTimeout"] = "5m";
  std::jthread switching([&] { EXPECT_EQ(Value(op::kSwitchModel, Json::array({"base"})), "Switched to model: base"); });
  ASSERT_TRUE(gate.WaitArrived(before + 1)) << "the switch hands over the stored policy";
  std::jthread save([&] { EXPECT_TRUE(Call(op::kUpdateSettings, Json::array({record})).ok); });
  EXPECT_FALSE(gate.WaitArrived(before + 2, std::chrono::milliseconds(300)))
      << "the save handed over its policy while the switch was handing over the old one";
  gate.Open();
  switching.join();
  save.join();
  auto handed = Journal("transcription: unload timeout");
  ASSERT_GE(handed.size(), 2u);
  EXPECT_EQ(handed[handed.size() - 2], "transcription: unload timeout never");
  EXPECT_EQ(handed.back(), "transcription: unload timeout 5m");
  EXPECT_EQ(FileJson()["modelUnloadTimeout"], "5m");
}

TEST_F(ModelOpsTest, SwitchStopsARunningDictationFirst) {
  fakes_.models_present = {"base"};
  Start();
  AppAccess::BeginDictation(*app_, [j = fakes_.journal] { j->Add("dictation: cancel"); });
  EXPECT_EQ(Value(op::kSwitchModel, Json::array({"base"})), "Switched to model: base");
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  auto lines = fakes_.journal->Lines();
  auto cancel = std::find(lines.begin(), lines.end(), "dictation: cancel");
  auto switched = std::find(lines.begin(), lines.end(), "transcription: switch base");
  ASSERT_NE(cancel, lines.end());
  EXPECT_LT(cancel, switched);
}

}  // namespace
}  // namespace velto::app
