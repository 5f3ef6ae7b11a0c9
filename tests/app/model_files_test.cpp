// The speech model files the user has, as App's start-up and the pages meet them: the real
// speech service on model files in a temporary XDG tree (whisper.cpp's small test models, and a
// file that is not a model), the real model directory watch, the recording fake shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/store_ops_fixture.h"
#include "app/wiring.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;
using testing::FakeLauncher;
using testing::LogCapture;

// Test model files and what they stand for.
enum class File { kTiny, kTinyEn, kBroken };

class ModelFilesTest : public ::testing::Test {
 protected:
  fs::path ModelsDir() { return home_.path() / ".local" / "share" / "velto" / "models"; }
  // The model `name` in the user's model directory.
  void Put(const std::string& name, File file) {
    fs::create_directories(ModelsDir());
    const fs::path to = ModelsDir() / ("ggml-" + name + ".bin");
    switch (file) {
      case File::kTiny:
        fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-ggml-tiny.bin"), to);
        break;
      case File::kTinyEn:
        fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-ggml-tiny.en.bin"), to);
        break;
      case File::kBroken:
        velto::testing::WriteAll(to, "half a model");
        break;
    }
  }
  void Settings(const std::string& json) {
    fs::create_directories(home_.path() / ".velto");
    velto::testing::WriteAll(home_.path() / ".velto" / "settings.json", json);
  }
  void Start() {
    // The voice-activity model is there, so that no load fetches it; the hub refuses anyway.
    fs::create_directories(ModelsDir());
    fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                  ModelsDir() / "ggml-silero-v6.2.0.bin", fs::copy_options::skip_existing);
    AppDeps deps;
    deps.recognition = NewRecognitionPort("http://127.0.0.1:1");
    auto launcher = std::make_unique<FakeLauncher>();
    launcher_ = launcher.get();
    deps.launcher = std::move(launcher);
    deps.tray_rebuild_delay = std::chrono::milliseconds(10);
    app_ = std::make_unique<App>(std::move(deps));
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->ServiceStartup(token_);
  }
  void TearDown() override {
    if (app_) {
      token_.Cancel();
      app_->ServiceShutdown();
    }
  }
  Json Call(std::uint32_t id, Json args = Json::array()) {
    auto reply = app_->Dispatch(id, args);
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }
  Json Status() { return Call(op::kGetSpeechModelStatus); }
  int StatusEvents() {
    int n = 0;
    for (const auto& e : shell_.Events()) n += e.name == "speech-model:status";
    return n;
  }
  // The status of the last "speech-model:status" once more than `seen` came and its state is
  // `state`.
  bool WaitStatus(int seen, const std::string& state) {
    return FakeShell::WaitUntil([&] { return StatusEvents() > seen && Status()["state"] == state; });
  }
  std::string ModelPath(const std::string& name) { return (ModelsDir() / ("ggml-" + name + ".bin")).string(); }

  velto::testing::ScopedHome home_;
  LogCapture log_;
  FakeShell shell_;
  shell::CancelToken token_;
  FakeLauncher* launcher_ = nullptr;
  std::unique_ptr<App> app_;
};

// Start-up loads the model the user chose when it is there and loads; else the best installed
// one for the user's languages; a start without any model is an ordinary first run, not an error.
TEST_F(ModelFilesTest, StartUpLoadsTheChosenOrTheBestInstalledModel) {
  struct Case {
    const char* label;
    std::string settings;
    std::vector<std::pair<std::string, File>> files;
    std::string state;
    std::string active;
    bool chosen_installed;
    std::string failed;  // the failed model shown; its error is the library's
    bool errors_logged;  // a load failed
  };
  const std::string offline_first_run =
      R"({"languages": ["English"], "modelSelectionMode": "auto", "activeWhisperModel": "small.en-q5_1"})";
  const std::vector<Case> cases = {
      {"the chosen model missing, another copied in", offline_first_run, {{"base", File::kTiny}}, "loaded", "base",
       false, "", false},
      {"nothing installed", offline_first_run, {}, "none-installed", "", false, "", false},
      {"only a file that is no model", offline_first_run, {{"base", File::kBroken}}, "failed", "", false, "base", true},
      {"the chosen file is no model, another loads",
       R"({"languages": ["English"], "activeWhisperModel": "base"})",
       {{"base", File::kBroken}, {"tiny.en", File::kTinyEn}}, "loaded", "tiny.en", true, "base", true},
      {"the chosen model loads though a larger one is there", R"({"activeWhisperModel": "tiny"})",
       {{"tiny", File::kTiny}, {"small", File::kTiny}}, "loaded", "tiny", true, "", false},
      {"nothing chosen: the largest", R"({"languages": ["English"]})",
       {{"tiny.en", File::kTinyEn}, {"base", File::kTiny}}, "loaded", "base", false, "", false},
      {"German: a multilingual model before a larger English-only one", R"({"languages": ["German"]})",
       {{"base.en", File::kTinyEn}, {"tiny", File::kTiny}}, "loaded", "tiny", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    app_.reset();
    fs::remove_all(home_.path() / ".velto");
    fs::remove_all(ModelsDir());
    Settings(c.settings);
    for (const auto& [name, file] : c.files) Put(name, file);
    const std::string log_before = log_.Text();
    const int events_before = StatusEvents();
    token_ = shell::CancelToken();
    Start();
    const std::string log = log_.Text().substr(log_before.size());

    const Json status = Status();
    EXPECT_EQ(status["state"], c.state) << status.dump();
    EXPECT_EQ(status["activeModel"], c.active);
    EXPECT_EQ(status["chosenInstalled"], c.chosen_installed);
    EXPECT_EQ(status["failedModel"], c.failed);
    EXPECT_EQ(status["modelsDir"], ModelsDir().string());
    EXPECT_EQ(app_->dictation().IsReady(), c.state == "loaded");
    if (!c.failed.empty()) {
      EXPECT_EQ(status["failedPath"], ModelPath(c.failed));
      EXPECT_EQ(status["error"], "failed to load whisper model from " + ModelPath(c.failed) +
                                     ": the file is not a loadable whisper model");
    }
    // The catalog marks the model in use, and none while nothing is loaded.
    for (const auto& m : Call(op::kGetModels)) {
      EXPECT_EQ(m["isActive"], m["name"] == c.active) << m["name"];
    }
    // A file that did not load is an error; a start without any model file is no error.
    EXPECT_EQ(log.find("level=ERROR msg=\"failed to initialize transcription service\"") != std::string::npos,
              c.errors_logged)
        << log;
    EXPECT_EQ(log.find("level=ERROR msg=\"service state after failed init\"") != std::string::npos,
              c.errors_logged && c.state != "loaded")
        << log;
    EXPECT_EQ(log.find("level=INFO msg=\"no speech model installed yet") != std::string::npos,
              c.state == "none-installed")
        << log;
    // The pages hear where the model stands once the load is over.
    EXPECT_GT(StatusEvents(), events_before);
  }
}

// Files that appear or go while Velto runs are told to the pages; while no model is loaded, a
// model put in place is loaded by itself, as a start would load it (the first run offline with
// automatic choice, the file copied in by hand), and the pages are told it was; the model folder
// opens with the desktop's opener.
TEST_F(ModelFilesTest, FilesPutInPlaceOrTakenAwayAreTold) {
  Settings(R"({"languages": ["English"], "modelSelectionMode": "auto", "activeWhisperModel": "small.en-q5_1"})");
  Start();
  ASSERT_EQ(Status()["state"], "none-installed");
  EXPECT_FALSE(app_->dictation().IsReady());

  // A file that is no model: it fails to load, once, and is shown as failed.
  int seen = StatusEvents();
  Put("tiny.en", File::kBroken);
  ASSERT_TRUE(WaitStatus(seen, "failed")) << Status().dump();
  EXPECT_EQ(Status()["failedModel"], "tiny.en");
  EXPECT_FALSE(app_->dictation().IsReady());

  // A model: loaded by itself (the failed file is not tried again), and the status says so.
  seen = StatusEvents();
  Put("base", File::kTiny);
  ASSERT_TRUE(WaitStatus(seen, "loaded")) << Status().dump();
  EXPECT_EQ(Status()["activeModel"], "base");
  EXPECT_EQ(Status()["foundModel"], "base");
  EXPECT_TRUE(app_->dictation().IsReady());
  EXPECT_NE(log_.Text().find(R"(msg="speech model put in the model folder loaded" model=base)"), std::string::npos)
      << log_.Text();
  EXPECT_EQ(std::ranges::count_if(Call(op::kGetModels), [](const Json& m) { return m["isActive"] == true; }), 1);
  fs::remove(ModelsDir() / "ggml-tiny.en.bin");

  // A model chosen by hand is no longer one that was found.
  seen = StatusEvents();
  EXPECT_EQ(Call(op::kSwitchModel, Json::array({"base"})), "Switched to model: base");
  ASSERT_TRUE(WaitStatus(seen, "loaded"));
  EXPECT_EQ(Status()["activeModel"], "base");
  EXPECT_EQ(Status()["foundModel"], "");

  // A file that is no model: listed (it is there), and refused when chosen, while base goes on.
  seen = StatusEvents();
  Put("tiny", File::kBroken);
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return StatusEvents() > seen; }));
  auto tiny = [&] { return Call(op::kGetModels)[0]; };
  EXPECT_EQ(tiny()["isDownloaded"], true);
  EXPECT_TRUE(Call(op::kSwitchModel, Json::array({"tiny"})).get<std::string>().starts_with("Failed to switch model: "));
  EXPECT_EQ(Status()["state"], "loaded");
  EXPECT_EQ(Status()["activeModel"], "base");

  seen = StatusEvents();
  fs::remove(ModelsDir() / "ggml-tiny.bin");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return StatusEvents() > seen && tiny()["isDownloaded"] == false; }));

  ASSERT_TRUE(Call(op::kOpenModelsFolder).is_null());
  ASSERT_EQ(launcher_->Watched().size(), 1u);
  EXPECT_EQ(launcher_->Watched()[0], (std::vector<std::string>{"xdg-open", FileUri(ModelsDir().string())}));
  launcher_->Answer(Ok(), Ok(), Fail("xdg-open: exit status 3"));
  auto refused = app_->Dispatch(op::kOpenModelsFolder, Json::array());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "no application on this desktop could open the model folder");
  EXPECT_NE(log_.Text().find("msg=\"nothing on this desktop opened the model folder\" error=\"xdg-open: exit status 3\""),
            std::string::npos)
      << log_.Text();
}

// A model directory that cannot be made (a file in its place): nothing is watched, the start is
// an ordinary one without a model, and the folder cannot be opened, which the page is told.
TEST_F(ModelFilesTest, AModelDirectoryThatCannotBeMade) {
  fs::create_directories(ModelsDir().parent_path());
  velto::testing::WriteAll(ModelsDir(), "a file where the models belong");
  AppDeps deps;
  deps.recognition = NewRecognitionPort("http://127.0.0.1:1");
  deps.launcher = std::make_unique<FakeLauncher>();
  app_ = std::make_unique<App>(std::move(deps));
  app_->SetApp(&shell_);
  app_->ServiceStartup(token_);
  EXPECT_EQ(Status()["state"], "none-installed");
  EXPECT_NE(log_.Text().find("msg=\"model directory not watched"), std::string::npos) << log_.Text();
  auto refused = app_->Dispatch(op::kOpenModelsFolder, Json::array());
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("failed to make the model folder " + ModelsDir().string() + ": "))
      << refused.error;
}

// A download that cannot reach the server (offline; here a loopback port nothing listens on)
// is an expected condition, not a fault: the page hears a sentence and the log keeps a warning
// with the cause, not an error.
TEST_F(ModelFilesTest, ADownloadThatFailsOfflineIsLoggedAsAWarningWithItsCause) {
  Start();
  EXPECT_EQ(Call(op::kDownloadModel, Json::array({"base"})), "Download started");
  auto failed = [&] {
    for (const auto& e : shell_.Events()) {
      if (e.name == "model-download-error") return true;
    }
    return false;
  };
  ASSERT_TRUE(FakeShell::WaitUntil(failed)) << log_.Text();
  const std::string log = log_.Text();
  EXPECT_NE(log.find("level=WARN msg=\"failed to download model\" model=base error="), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:1"), std::string::npos) << "the cause names the address: " << log;
  EXPECT_EQ(log.find("level=ERROR msg=\"failed to download model\""), std::string::npos) << log;
}

}  // namespace
}  // namespace velto::app
