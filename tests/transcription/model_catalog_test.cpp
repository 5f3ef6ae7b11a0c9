// The model catalog, model places and downloads from a model hub on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <set>

#include "transcription/fake_engine.h"
#include "transcription/recognition_service.h"
#include "transcription/recognition_test_util.h"

namespace velto::transcription {
namespace {

namespace fs = std::filesystem;
using testutil::kTinyFixture;
using testutil::LocalServer;
using testutil::ModelDir;
using testutil::RecordingSink;

// The route prefix the local hub serves; the service puts the catalog's path after the hub base,
// as the copied catalog further down shows.
constexpr const char* kRepo = "/ggerganov/whisper.cpp/resolve/main/";
constexpr const char* kVadPath = "/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin";

// The catalog lists thirty models from "tiny" to the default "large-v3-turbo-q8_0", and each file
// name is "ggml-" plus the model name plus ".bin".
TEST(ModelCatalogTest, ThirtyModelsInOrderWithTheirAddresses) {
  const auto models = GetSupportedModels();
  ASSERT_EQ(models.size(), 30u);
  EXPECT_EQ(models.front().Name, "tiny");
  EXPECT_EQ(models.back().Name, "large-v3-turbo-q8_0");
  std::set<std::string> names;
  for (const auto& m : models) {
    names.insert(m.Name);
    EXPECT_EQ(m.FileName, "ggml-" + m.Name + ".bin");
    EXPECT_FALSE(m.IsDownloaded);
    EXPECT_FALSE(m.IsActive);
    EXPECT_FALSE(m.Type.empty());
    EXPECT_FALSE(m.Size.empty());
    EXPECT_FALSE(m.Description.empty());
    // Only "small.en-tdrz" comes from a second repository; every other model shares the same one.
    const std::string repo = m.Name == "small.en-tdrz" ? "akashmjn/tinydiarize-whisper.cpp" : "ggerganov/whisper.cpp";
    EXPECT_EQ(m.Url, "https://huggingface.co/" + repo + "/resolve/main/" + m.FileName);
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(models[2].Type, "Tiny Q5_1 (Multilingual)");
  EXPECT_EQ(models[2].Size, "31 MB");
  EXPECT_EQ(models[12].Description, "Small English model with speaker diarization support.");

  // A copy: changing it changes nothing for the next caller.
  auto copy = GetSupportedModels("http://127.0.0.1:9/");
  copy[0].Name = "changed";
  EXPECT_EQ(GetSupportedModels()[0].Name, "tiny");
  EXPECT_EQ(copy[1].Url, "http://127.0.0.1:9/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin");

  EXPECT_EQ(ToJson(models[0]),
            (Json{{"name", "tiny"}, {"type", "Tiny (Multilingual)"}, {"size", "75 MB"},
                  {"description", "Fastest model with basic accuracy. Good for real-time applications."},
                  {"url", "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"},
                  {"fileName", "ggml-tiny.bin"}, {"isDownloaded", false}, {"isActive", false}}));
  // An empty model name stands for the default model.
  EXPECT_EQ(ModelFileName(""), "ggml-large-v3-turbo-q8_0.bin");
  EXPECT_EQ(VadModelUrl(), "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin");
}

// The traced results give the search order: user directory first, then resources, then the
// executable's models directory, and the user path again when nothing exists anywhere.
TEST(ModelCatalogTest, ModelPathSearchesThePlacesInOrder) {
  ModelDir dir;
  const auto places = dir.places();
  EXPECT_EQ(GetModelPath("base", places), dir.user_dir() / "ggml-base.bin");
  dir.Install(kTinyFixture, "base", dir.exe_models_dir());
  EXPECT_EQ(GetModelPath("base", places), dir.exe_models_dir() / "ggml-base.bin");
  dir.Install(kTinyFixture, "base", dir.resources_dir());
  EXPECT_EQ(GetModelPath("base", places), dir.resources_dir() / "ggml-base.bin");
  dir.Install(kTinyFixture, "base");
  EXPECT_EQ(GetModelPath("base", places), dir.user_dir() / "ggml-base.bin");

  ModelPlaces unknown_home;  // no user directory, nothing elsewhere
  // Without a user directory, the fallback is a relative "models" directory, still with the
  // default model for an empty name.
  EXPECT_EQ(GetModelPath("tiny", unknown_home), fs::path("models") / "ggml-tiny.bin");
  EXPECT_EQ(GetModelPath("", unknown_home), fs::path("models") / "ggml-large-v3-turbo-q8_0.bin");
}

TEST(ModelCatalogTest, DefaultUserPlaceFollowsXdgDataHome) {
  testing::ScopedHome home;
  // Without XDG_DATA_HOME, the user place is .local/share/velto/models under the home directory;
  // once the variable is set, velto/models goes under its value instead.
  EXPECT_EQ(ModelPlaces::Default().user_dir, home.path() / ".local" / "share" / "velto" / "models");
  testing::ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").c_str());
  EXPECT_EQ(ModelPlaces::Default().user_dir, home.path() / "data" / "velto" / "models");
  EXPECT_EQ(ModelPlaces::Default().others.size(), 2u);
}

// The fixture's hub serves three routes: "tiny" whole, "base" cut off after a third, and the
// voice-activity model as 404.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // The handlers read body_ and the counters through this, so server_ is declared last: it starts
  // after them and is destroyed before them.
  ModelDownloadTest()
      : body_(testing::ReadAll(testing::SharedFixture(std::string("whisper/") + kTinyFixture))),
        server_([this](httplib::Server& s) {
          s.Get(std::string(kRepo) + "ggml-tiny.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(body_, "application/octet-stream");
          });
          s.Get(std::string(kRepo) + "ggml-base.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            // Declares the whole length, sends a third, then breaks off.
            const size_t total = body_.size();
            res.set_content_provider(total, "application/octet-stream",
                                     [this, total](size_t offset, size_t, httplib::DataSink& sink) {
                                       // The length is declared in full, but the provider stops at
                                       // a third, so for 300 bytes the client gets 100 bytes
                                       // against a declared 300 and must treat the download as
                                       // failed.
                                       if (offset >= total / 3) return false;
                                       sink.write(body_.data() + offset, total / 3 - offset);
                                       return true;
                                     });
          });
          s.Get(kVadPath, [this](const httplib::Request&, httplib::Response& res) {
            ++vad_requests_;
            // A 404 here makes every voice-activity fetch fail, which the detection test relies
            // on.
            res.status = 404;
          });
        }) {}

  // The service gets a fake engine that shares fake_, so loads never touch a real recognizer.
  RecognitionService MakeService() {
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = server_.base();
    o.engine = std::make_shared<testutil::FakeEngine>(fake_);
    return RecognitionService(o);
  }

  std::string body_;
  ModelDir dir_;
  std::shared_ptr<testutil::FakeEngineState> fake_ = std::make_shared<testutil::FakeEngineState>();
  // Counted atomically because the handlers run on the server's threads.
  std::atomic<int> requests_{0};
  std::atomic<int> vad_requests_{0};
  LocalServer server_;
};

TEST_F(ModelDownloadTest, DownloadsWithProgressAndCompletion) {
  RecordingSink sink;
  RecognitionServiceOptions o;
  o.places = dir_.places();
  o.model_hub = server_.base();
  RecognitionService svc(o);
  svc.SetEventSink(&sink);

  ASSERT_TRUE(svc.DownloadModel("tiny"));
  const fs::path dest = dir_.user_dir() / "ggml-tiny.bin";
  EXPECT_EQ(testing::ReadAll(dest), body_);
  // The temporary ".downloading" file must be gone after success, so the data is written there
  // first and then moved into place.
  EXPECT_FALSE(fs::exists(dest.string() + ".downloading"));

  // Events are read only after FlushEvents; until then the sink may not have received them.
  svc.FlushEvents();
  const auto progress = sink.Named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  double last = -1;
  for (const auto& p : progress) {
    EXPECT_EQ(p["model"], "tiny");
    EXPECT_EQ(p["filename"], "ggml-tiny.bin");
    EXPECT_GT(p["progress"].get<double>(), last);
    last = p["progress"].get<double>();
  }
  EXPECT_DOUBLE_EQ(last, 100.0);
  // Progress rises strictly, so it can be reported at most once for each whole percent from 0 to
  // 100.
  EXPECT_LE(progress.size(), 101u);  // at most once per whole percent
  EXPECT_EQ(sink.Named("model-download-complete"),
            std::vector<Json>{(Json{{"model", "tiny"}, {"filename", "ggml-tiny.bin"}, {"path", dest.string()}})});
  EXPECT_EQ(sink.Names().back(), "model-download-complete");

  // Listed as downloaded; a second download is refused without a request.
  const auto models = svc.ListModels();
  for (const auto& m : models) {
    EXPECT_EQ(m.IsDownloaded, m.Name == "tiny") << m.Name;
    // The default model is active even though only "tiny" is downloaded.
    EXPECT_EQ(m.IsActive, m.Name == "large-v3-turbo-q8_0") << m.Name;
  }
  EXPECT_TRUE(svc.IsModelDownloaded("tiny"));
  EXPECT_FALSE(svc.IsModelDownloaded("base"));
  EXPECT_FALSE(svc.IsModelDownloaded("not-a-model"));
  // The request count is saved so the refused second download can be shown to reach no server.
  const int before = requests_;
  auto st = svc.DownloadModel("tiny");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model tiny already exists");
  EXPECT_EQ(requests_, before);

  // The downloaded file is a model the service can switch to.
  ASSERT_TRUE(svc.SwitchModel("tiny"));
  EXPECT_TRUE(svc.IsInitialized());
}

TEST_F(ModelDownloadTest, FailedDownloadLeavesNoFile) {
  RecordingSink sink;
  RecognitionService svc = MakeService();
  svc.SetEventSink(&sink);
  // "base" breaks off at a third; neither the final file nor the temporary file may remain.
  auto st = svc.DownloadModel("base");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to download model: ")) << st.error().message();
  EXPECT_FALSE(fs::exists(dir_.user_dir() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(dir_.user_dir() / "ggml-base.bin.downloading"));

  // No route exists for "small", so the server answers 404 and the status text is passed into the
  // error.
  st = svc.DownloadModel("small");  // 404
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to download model: bad status: 404 Not Found");
  EXPECT_FALSE(fs::exists(dir_.user_dir() / "ggml-small.bin"));

  svc.FlushEvents();
  EXPECT_TRUE(sink.Named("model-download-complete").empty());
  EXPECT_FALSE(svc.IsModelDownloaded("base"));
}

// Unknown names and models already present are refused before any request, which the zero count at
// the end confirms.
TEST_F(ModelDownloadTest, RefusesUnknownAndPresentModels) {
  RecognitionService svc = MakeService();
  auto st = svc.DownloadModel("base-q4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported model: base-q4");

  // A model in the bundle's resources counts as present.
  dir_.Install(kTinyFixture, "base", dir_.resources_dir());
  st = svc.DownloadModel("base");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model base already exists");
  EXPECT_EQ(requests_, 0);
}

// A default model found only in the executable's directory counts as downloaded, and exactly one
// model is active.
TEST_F(ModelDownloadTest, ListModelsWithTheDefaultModelInTheExecutablesDirectory) {
  dir_.Install(kTinyFixture, "large-v3-turbo-q8_0", dir_.exe_models_dir());
  RecognitionService svc = MakeService();
  ASSERT_TRUE(svc.SwitchModel("large-v3-turbo-q8_0"));
  int active = 0;
  for (const auto& m : svc.ListModels()) {
    EXPECT_EQ(m.IsDownloaded, m.Name == "large-v3-turbo-q8_0") << m.Name;
    active += m.IsActive ? 1 : 0;
    if (m.IsActive) {
      EXPECT_EQ(m.Name, "large-v3-turbo-q8_0");
    }
  }
  EXPECT_EQ(active, 1);
}

// A failed voice-activity fetch still lets initialization succeed; it only turns the detection
// setting off.
TEST_F(ModelDownloadTest, VoiceActivityModelFetchFailureDisablesDetectionOnly) {
  dir_.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc = MakeService();
  ASSERT_TRUE(svc.Initialize(""));
  EXPECT_EQ(vad_requests_, 1);
  EXPECT_FALSE(svc.SettingsForTesting().value().vad);
  EXPECT_FALSE(fs::exists(dir_.user_dir() / "ggml-silero-v6.2.0.bin"));
  EXPECT_FALSE(fs::exists(dir_.user_dir() / "ggml-silero-v6.2.0.bin.downloading"));
  // The reload never fetches it.
  svc.SetUnloadTimeout("immediately");
  // Settings are empty once the engine is unloaded; SetLanguage then reloads it, and the unchanged
  // count shows the earlier failure is not retried.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !svc.SettingsForTesting(); }));
  ASSERT_TRUE(svc.SetLanguage("English"));
  EXPECT_EQ(vad_requests_, 1);
}

// A second download of a model that is still downloading is refused; the first completes.
TEST(ModelDownloadConcurrencyTest, SecondDownloadOfTheSameModelIsRefused) {
  const std::string body = testing::ReadAll(testing::SharedFixture(std::string("whisper/") + kTinyFixture));
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool release = false;
  LocalServer server([&](httplib::Server& s) {
    s.Get(std::string(kRepo) + "ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first chunk signals that the download has started and then
                                 // blocks until release, holding that download in progress.
                                 if (offset == 0) {
                                   std::unique_lock lock(mu);
                                   requested = true;
                                   cv.notify_all();
                                   // wait gives up mu while blocked, so the main thread can take
                                   // it to check requested and later to set release.
                                   cv.wait(lock, [&] { return release; });
                                 }
                                 sink.write(body.data() + offset, body.size() - offset);
                                 return true;
                               });
    });
  });
  ModelDir dir;
  RecognitionServiceOptions o;
  o.places = dir.places();
  o.model_hub = server.base();
  o.engine = std::make_shared<testutil::FakeEngine>(std::make_shared<testutil::FakeEngineState>());
  RecognitionService svc(o);
  // Starting from a failure means a thread that never ran cannot pass the check on first.
  Status first = Fail("not run");
  std::thread t([&] { first = svc.DownloadModel("tiny.en"); });
  {
    std::unique_lock lock(mu);
    // The wait is bounded so a download that never starts fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return requested; }));
  }
  // This call must return at once with an "in progress" error; if it waited for the first
  // download, nothing would ever set release.
  auto second = svc.DownloadModel("tiny.en");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Notified after the lock is released, so the woken provider can take mu at once.
  cv.notify_all();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("failed to download model: ")) << second.error().message();
  EXPECT_NE(second.error().message().find("in progress"), std::string::npos) << second.error().message();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::ReadAll(dir.user_dir() / "ggml-tiny.en.bin"), body);
}

// The voice-activity model arrives, breaks off, or stalls.
TEST(VoiceActivityFetchTest, DownloadedStalledAndBrokenOff) {
  const std::string vad = testing::ReadAll(testing::SharedFixture(std::string("whisper/") + testutil::kVadFixture));
  // The mode is read for each request, and the loop below runs 1, 2, then 0.
  std::atomic<int> mode{0};  // 0: whole, 1: breaks off, 2: stalls
  std::atomic<bool> stop{false};
  LocalServer server([&](httplib::Server& s) {
    s.Get(kVadPath, [&](const httplib::Request&, httplib::Response& res) {
      const int m = mode.load();
      if (m == 0) {
        res.set_content(vad, "application/octet-stream");
        return;
      }
      res.set_content_provider(vad.size(), "application/octet-stream",
                               [&, m](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   // The provider sends 1000 bytes first; a later call then either
                                   // breaks off (mode 1) or stalls (mode 2).
                                   sink.write(vad.data(), 1000);
                                   return true;
                                 }
                                 if (m == 1) return false;
                                 while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return false;
                               });
    });
  });
  for (int m : {1, 2, 0}) {
    SCOPED_TRACE(m);
    mode = m;
    ModelDir dir;
    dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
    auto fake = std::make_shared<testutil::FakeEngineState>();
    RecognitionServiceOptions o;
    o.places = dir.places();
    o.model_hub = server.base();
    o.engine = std::make_shared<testutil::FakeEngine>(fake);
    o.download_stall_timeout = std::chrono::milliseconds(300);
    RecognitionService svc(o);
    ASSERT_TRUE(svc.Initialize(""));
    const fs::path path = dir.user_dir() / "ggml-silero-v6.2.0.bin";
    // Detection stays on, and the file stays, only when the model arrived whole; both failures
    // leave neither the file nor a temporary file.
    EXPECT_EQ(svc.SettingsForTesting().value().vad, m == 0);
    EXPECT_EQ(fs::exists(path), m == 0);
    EXPECT_FALSE(fs::exists(path.string() + ".downloading"));
    if (m == 0) {
      EXPECT_EQ(testing::ReadAll(path), vad);
      EXPECT_EQ(svc.SettingsForTesting().value().vad_model_path, path.string());
    }
  }
  // Setting stop lets any handler still stalled return, so the server can shut down.
  stop = true;
}

}  // namespace
}  // namespace velto::transcription
