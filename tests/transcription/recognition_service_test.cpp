// The recognition service on the real whisper.cpp with its test models (which load and run but
// yield no segments) and the Silero voice-activity model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/log_capture.h"
#include "transcription/recognition_service.h"
#include "transcription/recognition_test_util.h"

namespace velto::transcription {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

RecognitionServiceOptions RealOptions(const ModelDir& dir) {
  RecognitionServiceOptions o;
  o.places = dir.places();
  o.model_hub = kDeadHub;
  return o;
}

// Before any Initialize the service reports defaults: the default model name, "never" as the
// unload timeout and only "en" as a language, while SetLanguage is refused because nothing is
// loaded.
TEST(RecognitionServiceTest, ConstructionLoadsNothing) {
  ModelDir dir;
  RecognitionService svc(RealOptions(dir));
  EXPECT_FALSE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "large-v3-turbo-q8_0");
  EXPECT_EQ(svc.GetUnloadTimeout(), "never");
  EXPECT_EQ(svc.GetLanguages(), std::vector<std::string>{"en"});
  auto st = svc.SetLanguage("English");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transcription service not initialized");
}

// The empty name given to Initialize picks the default model. The voice-activity model is
// installed beforehand, so the settings show it switched on with its path, and the decoding
// defaults are checked one by one.
TEST(RecognitionServiceTest, LoadsAndProcessesWithVoiceActivityModel) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  const fs::path vad = dir.InstallVad();
  RecordingSink sink;
  RecognitionService svc(RealOptions(dir));
  svc.SetEventSink(&sink);

  ASSERT_TRUE(svc.Initialize("")) << "default model";
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "large-v3-turbo-q8_0");

  auto settings = svc.SettingsForTesting();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->vad);
  EXPECT_EQ(settings->vad_model_path, vad.string());
  EXPECT_FLOAT_EQ(settings->vad_threshold, 0.5f);
  EXPECT_EQ(settings->vad_min_speech_ms, 250);
  EXPECT_EQ(settings->vad_min_silence_ms, 100);
  EXPECT_EQ(settings->language, "auto");
  EXPECT_EQ(settings->max_segment_length, 200);
  EXPECT_EQ(settings->beam_size, 1);
  EXPECT_FLOAT_EQ(settings->entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(settings->temperature, 0.0f);
  EXPECT_FLOAT_EQ(settings->temperature_inc, 0.2f);
  EXPECT_TRUE(settings->suppress_nst);
  EXPECT_FLOAT_EQ(settings->no_speech_thold, 0.6f);
  EXPECT_FLOAT_EQ(settings->logprob_thold, -1.0f);
  EXPECT_EQ(settings->initial_prompt, "Meeting transcription.");
  EXPECT_FALSE(settings->token_timestamps);
  // The context's threads are those of a recognition the user does not wait for: all but a
  // quarter of the processors (each recognition takes its own from the free ones).
  EXPECT_EQ(settings->threads, SharedThreads(LogicalProcessorCount()));

  // The voice-activity model hears no speech in a tone: the recogniser is not asked, and no
  // language is detected from nothing.
  auto result = svc.Process(Tone(1.0));
  // The result succeeds even with no speech, so callers must check the speech flag rather than the
  // error.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "");
  EXPECT_FALSE(result->speech);
  EXPECT_EQ(result->language, "");
  // The test model recognises nothing of speech either: an empty text, no completion event; but
  // it detects a language.
  const std::vector<float> spoken = Speak(dir.root(), "Please call me back when you have finished reading.");
  // More than 32000 samples shows that the speech synthesis actually produced audio; a failed tool
  // would leave a tiny or empty buffer, and the later checks would then mean nothing.
  ASSERT_GT(spoken.size(), 32000u) << "espeak-ng or sox failed";
  result = svc.Process(spoken);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "");
  const auto languages = svc.GetLanguages();
  // Once a model is loaded, GetLanguages returns the library's full table (over 90 codes, "de"
  // among them) in place of the lone "en" it reports before loading.
  EXPECT_GT(languages.size(), 90u);
  EXPECT_NE(std::find(languages.begin(), languages.end(), "de"), languages.end());
  // Whatever language the model detects must be a code from that same table.
  EXPECT_NE(std::find(languages.begin(), languages.end(), result->language), languages.end())
      << "detected: " << result->language;

  // A language asked for is the language of the run.
  ASSERT_TRUE(svc.SetLanguage("German"));
  // With German chosen, even a tone with no speech reports "de": the language in the result is the
  // one that was set, not a detected one.
  result = svc.Process(Tone(1.0));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->language, "de");

  // An empty block never reaches the engine.
  result = svc.Process({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->language, "de");

  // Events are flushed first so that the sink checks see every event emitted so far; a recognition
  // with no text must produce neither a completion event nor a segment event.
  svc.FlushEvents();
  EXPECT_TRUE(sink.Named("transcription-complete").empty());
  EXPECT_TRUE(sink.Named("transcription-segment").empty());
}

// Initialize records the name it is given but loads the default model's path. With only "tiny"
// installed, it fails on the missing ggml-large-v3-turbo-q8_0.bin in the user directory, and the
// name "tiny" is still kept.
TEST(RecognitionServiceTest, InitializeLoadsTheModelPathNotTheNamedFile) {
  ModelDir dir;
  dir.Install(kTinyFixture, "tiny");
  RecognitionService svc(RealOptions(dir));
  auto st = svc.Initialize("tiny");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "model not found at " + (dir.user_dir() / "ggml-large-v3-turbo-q8_0.bin").string());
  EXPECT_EQ(svc.CurrentModelName(), "tiny");
  EXPECT_FALSE(svc.IsInitialized());
}

// InitializeModel, unlike Initialize, points the model path at the named catalog entry, so a later
// Initialize after Close loads that same file.
TEST(RecognitionServiceTest, InitializeModelLoadsTheChosenCatalogModel) {
  ModelDir dir;
  dir.Install(kTinyEnFixture, "tiny.en");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.InitializeModel("tiny.en"));
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "tiny.en");
  // The model path now belongs to that model: an idle reload or a later start loads it again.
  ASSERT_TRUE(svc.Close());
  ASSERT_TRUE(svc.Initialize("tiny.en"));
  EXPECT_TRUE(svc.IsInitialized());

  // A fresh service separates two failures: a name outside the catalog is "unsupported", while a
  // catalog name with no file, such as "base", is "not found".
  RecognitionService other(RealOptions(dir));
  auto st = other.InitializeModel("no-such-model");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported model: no-such-model");
  auto missing = other.InitializeModel("base");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("model not found at ")) << missing.error().message();
}

// The hub refuses connections and no voice-activity model is installed, so loading goes on without
// voice activity, writes no model file, and recognition still works.
TEST(RecognitionServiceTest, VoiceActivityOffWhenItsModelCannotBeFetched) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));  // the hub refuses connections
  ASSERT_TRUE(svc.Initialize("large-v3-turbo-q8_0"));
  auto settings = svc.SettingsForTesting();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->vad);
  EXPECT_FALSE(fs::exists(dir.user_dir() / "ggml-silero-v6.2.0.bin"));
  auto result = svc.Process(Tone(1.0));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "");
}

// Each case leaves the default model's file in a different bad state, and each failure message
// must name the exact file path.
TEST(RecognitionServiceTest, MissingAndCorruptModelFiles) {
  struct Case {
    const char* label;
    std::function<void(const ModelDir&)> prepare;
    std::string expected;  // with {path} for the model path
  };
  const std::vector<Case> cases = {
      {"missing", [](const ModelDir&) {}, "model not found at {path}"},
      {"garbage", [](const ModelDir& d) {
         testing::WriteAll(d.user_dir() / "ggml-large-v3-turbo-q8_0.bin", "this is not a model");
       },
       "failed to load whisper model from {path}: the file is not a loadable whisper model"},
      {"empty", [](const ModelDir& d) { testing::WriteAll(d.user_dir() / "ggml-large-v3-turbo-q8_0.bin", ""); },
       "failed to load whisper model from {path}: the file is not a loadable whisper model"},
  };
  // Every case gets a fresh directory so that a file left by one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelDir dir;
    fs::remove_all(dir.user_dir());  // Initialize creates it
    // Only the corrupt cases need the directory before prepare writes into it; the missing case
    // leaves it absent to show that Initialize creates it.
    if (std::string(c.label) != "missing") fs::create_directories(dir.user_dir());
    c.prepare(dir);
    RecognitionService svc(RealOptions(dir));
    auto st = svc.Initialize("large-v3-turbo-q8_0");
    ASSERT_FALSE(st);
    std::string expected = c.expected;
    // The number 6 is the length of "{path}", so the placeholder is replaced by the full model
    // path before comparing.
    expected.replace(expected.find("{path}"), 6, (dir.user_dir() / "ggml-large-v3-turbo-q8_0.bin").string());
    EXPECT_EQ(st.error().message(), expected);
    EXPECT_TRUE(fs::is_directory(dir.user_dir()));
    EXPECT_FALSE(svc.IsInitialized());
    // Process tries the file once more and reports why it cannot.
    auto result = svc.Process(Tone(0.5));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("failed to reload whisper model: "))
        << result.error().message();
  }
}

// The requested name is recorded even when its load fails, so CurrentModelName reports "base"
// while nothing is loaded.
TEST(RecognitionServiceTest, FailedInitializeStillRecordsTheName) {
  ModelDir dir;
  RecognitionService svc(RealOptions(dir));
  ASSERT_FALSE(svc.Initialize("base"));
  EXPECT_EQ(svc.CurrentModelName(), "base");
  EXPECT_FALSE(svc.IsInitialized());
}

// A plain file stands where the models directory should be, so creating the directory fails, and
// the message names the directory followed by the system's reason.
TEST(RecognitionServiceTest, ModelsDirectoryThatCannotBeMade) {
  ModelDir dir;
  fs::remove_all(dir.user_dir());
  testing::WriteAll(dir.user_dir(), "a file in the directory's place");
  RecognitionService svc(RealOptions(dir));
  auto st = svc.Initialize("");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to create models directory " + dir.user_dir().string() + ": "))
      << st.error().message();
}

// An English-only file installed under the default name forces "en". SetLanguage("French") still
// succeeds but leaves the language at "en", and the result reports "en" as well.
TEST(RecognitionServiceTest, EnglishOnlyModelKeepsEnglish) {
  ModelDir dir;
  dir.Install(kTinyEnFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  EXPECT_EQ(svc.SettingsForTesting().value().language, "en");
  ASSERT_TRUE(svc.SetLanguage("French"));
  EXPECT_EQ(svc.SettingsForTesting().value().language, "en");
  auto result = svc.Process(Tone(1.0));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->language, "en");
  // The library's whole table, whatever the model.
  EXPECT_GT(svc.GetLanguages().size(), 90u);
}

// Names are matched without regard to case or surrounding spaces, as " french " and "DE" show. A
// bare code is also accepted, a variant such as "Chinese (Traditional)" maps to its base code, and
// an unknown name fails with the text as given.
TEST(RecognitionServiceTest, SetLanguageMapsNamesToCodes) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  struct Case {
    const char* name;
    const char* code;  // nullptr: fails
  };
  for (const Case& c : std::vector<Case>{{"English", "en"},
                                         {" french ", "fr"},
                                         {"Auto-detect", "auto"},
                                         {"Deutsch", "auto"},  // a language's own name is not in the table
                                         {"DE", "de"},
                                         {"Chinese (Traditional)", "zh"},
                                         {"qq", nullptr}}) {
    SCOPED_TRACE(c.name);
    auto st = svc.SetLanguage(c.name);
    if (c.code == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "unsupported language: qq");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(svc.SettingsForTesting().value().language, c.code);
  }
}

// A 300-character context keeps only its last 200 characters (300 - 100), and these become the
// initial prompt in place of the default one.
TEST(RecognitionServiceTest, PromptContext) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  svc.UpdatePromptContext(text);
  EXPECT_EQ(svc.PromptForTesting(), text.substr(100));
  EXPECT_EQ(svc.SettingsForTesting().value().initial_prompt, text.substr(100));
  // An empty update leaves the stored context as it was, while a reset clears it and brings back
  // the default prompt "Meeting transcription.".
  svc.UpdatePromptContext("");
  EXPECT_EQ(svc.PromptForTesting(), text.substr(100));
  svc.ResetPromptContext();
  EXPECT_EQ(svc.PromptForTesting(), "");
  EXPECT_EQ(svc.SettingsForTesting().value().initial_prompt, "Meeting transcription.");
}

// Close drops the prompt context, the language table and the settings, giving the same view as
// before the first load, and the service can then be initialized again.
TEST(RecognitionServiceTest, CloseReleasesEverything) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  svc.UpdatePromptContext("earlier words");
  ASSERT_TRUE(svc.Close());
  EXPECT_FALSE(svc.IsInitialized());
  EXPECT_EQ(svc.PromptForTesting(), "");
  EXPECT_EQ(svc.GetLanguages(), std::vector<std::string>{"en"});
  EXPECT_FALSE(svc.SettingsForTesting());
  ASSERT_TRUE(svc.Initialize(""));
  EXPECT_TRUE(svc.IsInitialized());
}

// The English-only model is installed in the resources directory rather than the user directory,
// so SwitchModel must look in both places.
TEST(RecognitionServiceTest, SwitchesBetweenRealModels) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  dir.Install(kTinyEnFixture, "tiny.en", dir.resources_dir());
  dir.InstallVad();
  RecordingSink sink;
  RecognitionService svc(RealOptions(dir));
  svc.SetEventSink(&sink);
  ASSERT_TRUE(svc.Initialize(""));

  ASSERT_TRUE(svc.SwitchModel("tiny.en"));
  EXPECT_EQ(svc.CurrentModelName(), "tiny.en");
  EXPECT_TRUE(svc.IsInitialized());
  // Switching to an English-only model forces "en" and keeps voice activity switched on.
  EXPECT_EQ(svc.SettingsForTesting().value().language, "en");
  EXPECT_TRUE(svc.SettingsForTesting().value().vad);
  auto result = svc.Process(Tone(1.0));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->language, "en");

  // Switching to the current model does nothing and says nothing.
  ASSERT_TRUE(svc.SwitchModel("tiny.en"));
  // Only two model-switched events are emitted, because the repeated switch to tiny.en produces
  // none. Back on the multilingual model, the language returns to "auto" instead of keeping the
  // forced "en".
  ASSERT_TRUE(svc.SwitchModel("large-v3-turbo-q8_0"));
  svc.FlushEvents();
  const auto switched = sink.Named("model-switched");
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0], (Json{{"model", "tiny.en"}}));
  EXPECT_EQ(switched[1], (Json{{"model", "large-v3-turbo-q8_0"}}));
  EXPECT_EQ(svc.SettingsForTesting().value().language, "auto");

  // ListModels marks only the current model as active, and marks as downloaded both installed
  // models, even though they sit in different directories.
  const auto models = svc.ListModels();
  for (const auto& m : models) {
    EXPECT_EQ(m.IsActive, m.Name == "large-v3-turbo-q8_0") << m.Name;
    EXPECT_EQ(m.IsDownloaded, m.Name == "large-v3-turbo-q8_0" || m.Name == "tiny.en") << m.Name;
  }
}

// A broken ggml-base.bin in the user directory makes "base" count as downloaded but impossible to
// load.
TEST(RecognitionServiceTest, SwitchFailures) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  testing::WriteAll(dir.user_dir() / "ggml-base.bin", "broken");
  RecordingSink sink;
  RecognitionService svc(RealOptions(dir));
  svc.SetEventSink(&sink);
  ASSERT_TRUE(svc.Initialize(""));

  // Each catalog check comes before any loading: an unknown name is refused outright, and "small"
  // is refused because it has no file.
  auto st = svc.SwitchModel("base-q4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported model: base-q4");

  st = svc.SwitchModel("small");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model small is not downloaded");
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "large-v3-turbo-q8_0");

  // A file that does not load: the working model stays, and dictation goes on with it.
  st = svc.SwitchModel("base");
  ASSERT_FALSE(st);
  // The load error is wrapped with the name of the new model. The old model stays active and still
  // processes audio, and no switch event is emitted.
  EXPECT_EQ(st.error().message(), "failed to initialize new model base: failed to load whisper model from " +
                                      (dir.user_dir() / "ggml-base.bin").string() +
                                      ": the file is not a loadable whisper model");
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "large-v3-turbo-q8_0");
  EXPECT_TRUE(svc.Process(Tone(1.0)));
  svc.FlushEvents();
  EXPECT_TRUE(sink.Named("model-switched").empty());

  // Mended, it loads.
  dir.Install(kTinyFixture, "base");
  ASSERT_TRUE(svc.SwitchModel("base"));
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(svc.CurrentModelName(), "base");
  svc.FlushEvents();
  EXPECT_EQ(sink.Named("model-switched").size(), 1u);
}

// After a start-up that failed, switching to the model already named is not treated as a no-op:
// with the file now in the program's models directory, the switch loads it and announces it.
TEST(RecognitionServiceTest, SwitchLoadsTheDefaultModelAfterAFailedStartUp) {
  ModelDir dir;
  RecordingSink sink;
  RecognitionService svc(RealOptions(dir));
  svc.SetEventSink(&sink);
  ASSERT_FALSE(svc.Initialize("large-v3-turbo-q8_0"));
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0", dir.exe_models_dir());
  ASSERT_TRUE(svc.SwitchModel("large-v3-turbo-q8_0"));
  EXPECT_TRUE(svc.IsInitialized());
  svc.FlushEvents();
  EXPECT_EQ(sink.Named("model-switched"), std::vector<Json>{(Json{{"model", "large-v3-turbo-q8_0"}})});
}

// The service reads time from the injected clock, so moving offset_ms forward simulates idle time,
// and the 5 ms check interval makes the idle checker notice quickly.
TEST(RecognitionServiceTest, UnloadsAfterTheTimeOutAndReloadsOnNextUse) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  dir.InstallVad();
  RecordingSink sink;
  std::atomic<std::int64_t> offset_ms{0};
  const auto base = std::chrono::steady_clock::now();
  RecognitionServiceOptions o = RealOptions(dir);
  o.idle_check_interval = std::chrono::milliseconds(5);
  o.clock = [&] { return base + std::chrono::milliseconds(offset_ms.load()); };
  RecognitionService svc(o);
  svc.SetEventSink(&sink);
  ASSERT_TRUE(svc.Initialize(""));
  ASSERT_TRUE(svc.Process(Tone(0.5)));

  // The idle time of 31000 ms is past the 30 s timeout, so the checker releases the model.
  svc.SetUnloadTimeout("30s");
  offset_ms = 31'000;
  ASSERT_TRUE(sink.WaitFor("model-unloaded"));
  // Back to no idle time, so the checker leaves the reloaded model alone.
  offset_ms = 0;
  // A released model still counts as initialized, but it shows the same language list and missing
  // settings as a service that has never loaded.
  EXPECT_TRUE(svc.IsInitialized());  // released, not gone
  EXPECT_EQ(svc.GetLanguages(), std::vector<std::string>{"en"});
  EXPECT_FALSE(svc.SettingsForTesting());

  // The reload keeps voice activity switched on.
  ASSERT_TRUE(svc.SetLanguage("French"));  // reloads first, then sets the language
  auto settings = svc.SettingsForTesting();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->language, "fr");
  EXPECT_TRUE(settings->vad);
  auto result = svc.Process(Tone(0.5));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->language, "fr");
  svc.FlushEvents();
  const auto names = sink.Names();
  // The sink was attached before Initialize, yet only these three events appear. The first load
  // emits none of them; only the reload after the release announces loading and loaded.
  const std::vector<std::string> expected{"model-unloaded", "model-loading", "model-loaded"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sink.Named("model-loaded")[0], (Json{{"model", "large-v3-turbo-q8_0"}}));
}

// A dictation sets its language, then the idle unload releases the model before its first
// recognition: the reload at that recognition brings the language back, not "auto".
TEST(RecognitionServiceTest, TheReloadKeepsTheLanguageSetBeforeTheUnload) {
  // The "immediately" timeout releases the model on the checker's next pass, and the missing
  // settings show that the release has happened.
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  ASSERT_TRUE(svc.SetLanguage("French"));
  svc.SetUnloadTimeout("immediately");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !svc.SettingsForTesting(); }));
  auto result = svc.Process(Tone(0.5));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->language, "fr");
  EXPECT_EQ(svc.SettingsForTesting().value().language, "fr");
}

// A recognition abandoned on purpose is no error: what the library reports about the abort
// goes to the debug log.
TEST(RecognitionServiceTest, AnAbandonedRecognitionLogsNoError) {
  // The abandon callback answers true at once, so the run stops at its first check and the result
  // comes back as a cancellation rather than a failure.
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  velto::testing::LogCapture log;
  RecognitionRequest request;
  request.abandon = [] { return true; };
  auto result = svc.Recognize(Tone(2.0), request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::kCancelled)) << result.error().message();
  EXPECT_EQ(log.Text().find("level=ERROR"), std::string::npos) << log.Text();
  // The next recognition runs as ever.
  EXPECT_TRUE(svc.Process(Tone(0.5)));
}

// Deleting the file while the model is released makes the next reload fail. After that the service
// no longer counts as initialized, so it does not stay in the released state.
TEST(RecognitionServiceTest, ReloadFailureEndsTheReleasedState) {
  ModelDir dir;
  const fs::path model = dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  svc.SetUnloadTimeout("immediately");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !svc.SettingsForTesting(); }));
  EXPECT_TRUE(svc.IsInitialized());
  fs::remove(model);
  auto result = svc.Process(Tone(0.5));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("failed to reload whisper model: ")) << result.error().message();
  EXPECT_FALSE(svc.IsInitialized());
}

// A 20 s tone keeps the recognition running long enough for Close to be called while it still
// holds the model.
TEST(RecognitionServiceTest, CloseWaitsForARunningRecognition) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  RecognitionService svc(RealOptions(dir));
  ASSERT_TRUE(svc.Initialize(""));
  std::atomic<bool> done{false};
  Result<Recognition> result = Fail("not run");
  std::thread worker([&] {
    result = svc.Process(Tone(20.0));
    done = true;
  });
  // Close as soon as the recognition holds the model; it returns only after it finished.
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() || svc.RecognitionRunningForTesting(); }));
  ASSERT_TRUE(svc.Close());
  // done is read right after Close returns; it must already be true, which shows that Close waited
  // for the recognition instead of cutting it off, and the recognition still succeeded.
  const bool finished_before_close_returned = done.load();
  worker.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(finished_before_close_returned);
  EXPECT_FALSE(svc.IsInitialized());
}

}  // namespace
}  // namespace velto::transcription
