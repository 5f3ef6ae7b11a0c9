// The recognition service over a fake engine: segments and their events, injected faults, the
// lock discipline (a close or unload waits for a running recognition) and the idle policy on
// a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <thread>

#include "transcription/fake_engine.h"
#include "transcription/recognition_service.h"
#include "transcription/recognition_test_util.h"

namespace velto::transcription {
namespace {

namespace fs = std::filesystem;
using testutil::FakeEngine;
using testutil::FakeEngineState;
using testutil::kDeadHub;
using testutil::kTinyFixture;
using testutil::ModelDir;
using testutil::RecordingSink;
using testutil::Tone;

class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() {
    model_path_ = dir_.Install(kTinyFixture, "large-v3-turbo-q8_0");
    dir_.Install(kTinyFixture, "tiny");
    dir_.InstallVad();
  }

  std::unique_ptr<RecognitionService> Make(std::chrono::milliseconds tick = std::chrono::hours(1)) {
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = kDeadHub;
    o.engine = std::make_shared<FakeEngine>(fake_);
    o.idle_check_interval = tick;
    o.clock = [this] { return base_ + std::chrono::milliseconds(now_ms_.load()); };
    if (memory_) o.available_memory = [this] { return memory_; };
    o.warm_up = warm_up_;
    o.working_memory_rest = rest_;
    auto svc = std::make_unique<RecognitionService>(o);
    svc->SetEventSink(&sink_);
    return svc;
  }

  void SetClock(std::int64_t ms) { now_ms_ = ms; }

  ModelDir dir_;
  fs::path model_path_;
  std::shared_ptr<FakeEngineState> fake_ = std::make_shared<FakeEngineState>();
  RecordingSink sink_;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> now_ms_{0};
  std::optional<std::uint64_t> memory_;  // the memory available for a second model; none: the system's
  std::optional<bool> warm_up_;
  std::chrono::milliseconds rest_{30000};
};

TEST_F(FakeServiceTest, SegmentsBecomeEventsAndText) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  fake_->segments = {{" Hello there.", 0.0, 1.5}, {" How are you?", 1.5, 2.75}};
  auto result = svc->Process(Tone(3));
  ASSERT_TRUE(result) << result.error().message();
  // Each segment keeps its leading space and one space follows each.
  EXPECT_EQ(result->text, "Hello there.  How are you?");
  EXPECT_EQ(result->language, "de");  // detected
  svc->FlushEvents();
  const auto segments = sink_.Named("transcription-segment");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0]["text"], " Hello there.");
  EXPECT_DOUBLE_EQ(segments[0]["start"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(segments[1]["end"].get<double>(), 2.75);
  EXPECT_GT(segments[1]["timestamp"].get<std::int64_t>(), 1'700'000'000);
  const auto complete = sink_.Named("transcription-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["text"], "Hello there.  How are you?");
  EXPECT_EQ(complete[0]["segments"], 2);
  EXPECT_FALSE(complete[0].contains("language"));
  const std::vector<std::string> order{"transcription-segment", "transcription-segment", "transcription-complete"};
  EXPECT_EQ(sink_.Names(), order);

  // The decoder ran with the settings of the context; what it hears was chosen before it ran,
  // never by a voice-activity pass of its own.
  EXPECT_EQ(fake_->last_settings.initial_prompt, "Meeting transcription.");
  EXPECT_EQ(fake_->last_settings.max_segment_length, 200);
  EXPECT_TRUE(svc->SettingsForTesting().value().vad);
  EXPECT_FALSE(fake_->last_settings.vad);
}

// A dictation's recognitions are prompted with the text said before their audio and nothing
// else: the context's fixed prompt is only for whole recordings.
TEST_F(FakeServiceTest, WordRecognitionsArePromptedWithTheTextBeforeTheirAudioOnly) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  fake_->segments = {{" Hello there.", 0.0, 1.5}};
  struct Case {
    RecognitionRequest request;
    std::string prompt;
  };
  const Case cases[] = {
      {{"", /*words=*/true, nullptr}, ""},
      {{"we met on Monday", /*words=*/true, nullptr}, "we met on Monday"},
      {{"", /*words=*/false, nullptr}, "Meeting transcription."},
      {{"earlier text", /*words=*/false, nullptr}, "earlier text"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(svc->Recognize(Tone(2), c.request));
    EXPECT_EQ(fake_->last_settings.initial_prompt, c.prompt) << c.request.prompt << " words=" << c.request.words;
  }
}

// Each recognition takes its threads from the processors other programs leave free: all of them
// for the one the user waits for, and never fewer than half of the processors; for one that may
// take its time, the fewest that keep its pace as the recognitions so far measured this
// machine's speed, and never more than three quarters.
TEST_F(FakeServiceTest, EachRecognitionTakesItsThreadsFromTheFreeProcessors) {
  struct Step {
    const char* name;
    std::chrono::milliseconds within;
    int threads;
  };
  struct Load {
    int busy;  // of eight processors, kept busy by other programs
    std::vector<Step> steps;
  };
  const Load loads[] = {
      {2,
       {{"its pace unknown: three quarters of the six free", std::chrono::milliseconds(1500), 4},
        {"waited for: all six free", std::chrono::milliseconds(0), 6},
        {"the fake recognises in no time: one keeps the pace", std::chrono::milliseconds(1500), 1}}},
      {7,
       {{"one free: one", std::chrono::milliseconds(1500), 1},
        {"waited for: half of the processors", std::chrono::milliseconds(0), 4}}},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(std::to_string(load.busy) + " busy");
    const auto start = std::chrono::steady_clock::now();
    RecognitionServiceOptions o;
    o.places = dir_.places();
    o.model_hub = kDeadHub;
    o.engine = std::make_shared<FakeEngine>(fake_);
    o.processor_load.allowed = [] { return std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}; };
    o.processor_load.stat = [start, busy = load.busy] {
      const double ticks = busy * 100 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return std::optional<std::string>("cpu0 " + std::to_string(static_cast<long long>(ticks)) +
                                        " 0 0 100 0 0 0 0 0 0\n");
    };
    o.processor_load.own_seconds = [] { return 0.0; };
    RecognitionService svc(o);
    ASSERT_TRUE(svc.Initialize(""));
    fake_->segments = {{" Hello.", 0.0, 1.0}};
    for (const Step& step : load.steps) {
      SCOPED_TRACE(step.name);
      RecognitionRequest r;
      r.words = true;
      r.within = step.within;
      ASSERT_TRUE(svc.Recognize(Tone(2), r));
      EXPECT_EQ(fake_->last_settings.threads, step.threads);
      EXPECT_EQ(svc.LastThreadsForTesting(), step.threads);
    }
  }
}

// Without the voice-activity model, silence never reaches the recogniser, and what it writes
// over audio it judges to hold no speech is dropped, events included. With the model, the
// model decides and the recogniser is not asked.
TEST_F(FakeServiceTest, WithoutTheVoiceModelSilenceAndNoSpeechGiveNoText) {
  fs::remove(dir_.user_dir() / "ggml-silero-v6.2.0.bin");
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  ASSERT_FALSE(svc->SettingsForTesting().value().vad);
  const std::vector<Segment> thank_you = {{" Thank you.", 0.0, 1.0, {{"Thank", 0.1, 0.4}, {"you.", 0.4, 0.9, true}}}};
  const RecognitionRequest words{"", true, nullptr};

  struct Case {
    const char* what;
    std::vector<float> samples;
    bool writes;       // the recogniser writes "Thank you."
    double no_speech;  // its judgement
    bool transcribed;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"silence", std::vector<float>(32000, 0.0f), true, 0.0, false, false},
      {"a steady tone", std::vector<float>(32000, 0.2f), true, 0.0, false, false},
      {"sound judged silent", Tone(2), true, 0.9, true, false},
      {"sound judged silent, nothing written", Tone(2), false, 0.9, true, false},
      {"sound judged speech", Tone(2), true, 0.3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->segments = c.writes ? thank_you : std::vector<Segment>{};
    fake_->no_speech = c.no_speech;
    for (bool with_words : {false, true}) {
      sink_.Clear();
      const int before = fake_->transcriptions;
      auto result = with_words ? svc->Recognize(c.samples, words) : svc->Process(c.samples);
      ASSERT_TRUE(result) << result.error().message();
      svc->FlushEvents();
      EXPECT_EQ(fake_->transcriptions - before, c.transcribed ? 1 : 0);
      EXPECT_EQ(result->text, c.kept ? "Thank you." : "");
      EXPECT_EQ(result->speech, c.kept);
      EXPECT_EQ(result->words.size(), c.kept ? 2u : 0u);
      EXPECT_EQ(sink_.Named("transcription-segment").size(), c.kept ? 1u : 0u);
      EXPECT_EQ(sink_.Named("transcription-complete").size(), c.kept ? 1u : 0u);
    }
  }
}

TEST_F(FakeServiceTest, WithTheVoiceModelTheRecogniserIsNotAskedAboutSpeech) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  ASSERT_TRUE(svc->SettingsForTesting().value().vad);
  fake_->speech = std::vector<SpeechSpan>{{0.2, 1.8}};
  fake_->segments = {{" Hello.", 0.0, 1.0}};
  fake_->no_speech = 0.9;
  auto result = svc->Process(Tone(2));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Hello.");
  EXPECT_EQ(std::count(fake_->order.begin(), fake_->order.end(), "no-speech-asked"), 0);
}

// With the voice-activity model, a plain recognition hears the stretches of speech it finds,
// each with a margin of 0.3 s, joined, the longer pauses between them left out; its segments
// keep the times of the samples given. One with words hears everything from the first speech to
// the last, so its words' times stay those of the samples. Where the model hears no speech the
// recogniser is not asked, whatever it would write.
TEST_F(FakeServiceTest, WithTheVoiceModelTheRecogniserHearsOnlyTheSpeech) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  std::vector<float> samples(160000);  // 10 s, each sample telling where it was taken
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 160000.0f;
  fake_->segments = {{" One.", 0.2, 1.0, {{"One.", 0.2, 1.0, true}}}, {" Two.", 2.0, 3.0, {{"Two.", 2.0, 3.0, true}}}};
  struct Case {
    const char* what;
    std::vector<SpeechSpan> speech;
    bool words;
    std::vector<std::pair<double, double>> heard;  // stretches of the samples, in seconds
    std::vector<double> starts;                    // of the segments (or words), in the samples
  };
  const std::vector<Case> cases = {
      {"two stretches 4 s apart", {{1.0, 2.0}, {6.0, 7.0}}, false, {{0.7, 2.3}, {5.7, 7.3}}, {0.9, 6.1}},
      {"two stretches 4 s apart, with words", {{1.0, 2.0}, {6.0, 7.0}}, true, {{0.7, 7.3}}, {0.9, 2.7}},
      {"a pause within the margins is kept", {{1.0, 2.0}, {2.5, 3.0}}, false, {{0.7, 3.3}}, {0.9, 2.7}},
      {"speech at both ends", {{0.0, 1.0}, {9.5, 10.0}}, false, {{0.0, 1.3}, {9.2, 10.0}}, {0.2, 9.9}},
      {"no speech", {}, false, {}, {}},
      {"no speech, with words", {}, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->speech = c.speech;
    const int before = fake_->transcriptions;
    auto result = svc->Recognize(samples, RecognitionRequest{"", c.words, nullptr});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->speech, !c.heard.empty());
    if (c.heard.empty()) {
      EXPECT_EQ(fake_->transcriptions, before);
      EXPECT_EQ(result->text, "");
      continue;
    }
    ASSERT_EQ(fake_->transcriptions, before + 1);
    EXPECT_FALSE(fake_->last_settings.vad);
    std::vector<float> expected;
    for (auto [from, to] : c.heard) {
      expected.insert(expected.end(), samples.begin() + std::lround(from * 16000), samples.begin() + std::lround(to * 16000));
    }
    EXPECT_EQ(fake_->last_samples, expected);
    EXPECT_EQ(result->text, "One.  Two.");
    std::vector<double> starts;
    if (c.words) {
      for (const Word& w : result->words) starts.push_back(w.start);
    } else {
      svc->FlushEvents();
      const auto segments = sink_.Named("transcription-segment");
      for (std::size_t i = segments.size() - 2; i < segments.size(); ++i) starts.push_back(segments[i]["start"].get<double>());
    }
    ASSERT_EQ(starts.size(), c.starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-6) << i;
  }
}

// A recording (a history entry's) longer than a window is heard as one pass over it hears it:
// the whole samples, window after window by the recogniser's timestamps rather than one segment
// for each 30 s window, without the context's prompt, its segments written one after the other.
// The voice-activity model only says whether there is speech at all. A plain block longer than a
// window goes on from window to window as well; a plain block or a recording within a window is
// its speech alone, one segment.
TEST_F(FakeServiceTest, ARecordingLongerThanAWindowIsHeardWholeFromWindowToWindow) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  fake_->segments = {{" One.", 0.2, 1.0}, {" Two.", 2.0, 3.0}};
  auto numbered = [](double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 1e7f;
    return samples;
  };
  RecognitionRequest plain;
  RecognitionRequest recording;
  recording.recording = true;
  RecognitionRequest prompted = recording;
  prompted.prompt = "earlier text";
  struct Case {
    const char* what;
    RecognitionRequest request;
    double seconds;
    std::vector<SpeechSpan> speech;
    bool transcribed;
    bool whole;  // the recogniser heard every sample
    bool single_segment;
    std::string prompt;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a plain block of 10 s", plain, 10, {{1.0, 2.0}, {6.0, 7.0}}, true, false, true, "Meeting transcription.", "One.  Two."},
      {"a plain block of 40 s", plain, 40, {{1.0, 39.0}}, true, false, false, "Meeting transcription.", "One.  Two."},
      {"a recording of 10 s", recording, 10, {{1.0, 2.0}, {6.0, 7.0}}, true, false, true, "Meeting transcription.", "One.  Two."},
      {"a recording of 30 s", recording, 30, {{1.0, 2.0}, {26.0, 27.0}}, true, false, true, "Meeting transcription.", "One.  Two."},
      {"a recording of 31 s", recording, 31, {{1.0, 2.0}, {26.0, 27.0}}, true, true, false, "", "One. Two."},
      {"a recording of 140 s", recording, 140, {{5.0, 20.0}, {90.0, 130.0}}, true, true, false, "", "One. Two."},
      {"a recording with a prompt", prompted, 40, {{1.0, 2.0}}, true, true, false, "earlier text", "One. Two."},
      {"a recording without speech", recording, 40, {}, false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->speech = c.speech;
    const std::vector<float> samples = numbered(c.seconds);
    const int before = fake_->transcriptions;
    auto result = svc->Recognize(samples, c.request);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, c.text);
    ASSERT_EQ(fake_->transcriptions, before + (c.transcribed ? 1 : 0));
    if (!c.transcribed) continue;
    EXPECT_EQ(fake_->last_samples == samples, c.whole);
    EXPECT_EQ(fake_->last_settings.single_segment, c.single_segment);
    EXPECT_EQ(fake_->last_settings.initial_prompt, c.prompt);
  }

  // Without the voice-activity model the recogniser judges whether a recording within one window
  // holds speech, from the one window it heard; a longer one is heard from window to window.
  fs::remove(dir_.user_dir() / "ggml-silero-v6.2.0.bin");
  auto without = Make();
  ASSERT_TRUE(without->Initialize(""));
  fake_->speech.reset();
  for (double seconds : {2.0, 40.0}) {
    SCOPED_TRACE(seconds);
    fake_->order.clear();
    auto result = without->Recognize(Tone(seconds), recording);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, seconds <= 30 ? "One.  Two." : "One. Two.");
    EXPECT_EQ(fake_->last_samples, Tone(seconds));
    const bool asked = std::ranges::count(fake_->order, "no-speech-asked") > 0;
    EXPECT_EQ(asked, seconds <= 30);
    EXPECT_EQ(fake_->last_settings.single_segment, asked);
  }
}

TEST_F(FakeServiceTest, NoEventsWithoutASink) {
  RecognitionServiceOptions o;
  o.places = dir_.places();
  o.model_hub = kDeadHub;
  o.engine = std::make_shared<FakeEngine>(fake_);
  RecognitionService svc(o);
  ASSERT_TRUE(svc.Initialize(""));
  fake_->segments = {{" Words.", 0, 1}};
  auto result = svc.Process(Tone(1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Words.");
  svc.SetEventSink(&sink_);
  svc.FlushEvents();
  EXPECT_TRUE(sink_.All().empty());
}

TEST_F(FakeServiceTest, FailuresOfTheEngine) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  fake_->segments = {{" lost", 0, 1}};
  fake_->fail_transcribe = true;
  auto result = svc->Process(Tone(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to process audio: injected transcription failure");
  svc->FlushEvents();
  EXPECT_TRUE(sink_.Named("transcription-complete").empty());

  // Empty audio never reaches the engine.
  fake_->fail_transcribe = false;
  const int before = fake_->transcriptions;
  result = svc->Process({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(fake_->transcriptions, before);

  // A context that cannot be made leaves nothing loaded.
  auto other = Make();
  fake_->fail_context = true;
  auto st = other->Initialize("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create whisper context: injected context failure");
  EXPECT_FALSE(other->IsInitialized());
  fake_->fail_context = false;

  // A fault while the context is made is reported, not thrown.
  fake_->throw_in_context = true;
  st = other->Initialize("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "panic during context creation: injected context fault");
  EXPECT_FALSE(other->IsInitialized());
  fake_->throw_in_context = false;
  ASSERT_TRUE(other->Initialize(""));
}

// A switch to a model that does not load keeps the working one, whether it was loaded beside it
// or, when memory does not allow two, released first and loaded again.
TEST_F(FakeServiceTest, AFailedSwitchKeepsTheWorkingModel) {
  struct Case {
    const char* name;
    std::uint64_t memory;
    int loads;        // of the switch to the file that fails, and of the one that works
    int most_models;  // loaded at once during the switches
  };
  const Case cases[] = {
      {"room for two", std::uint64_t{64} << 30, 2, 2},
      {"room for one", 0, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = c.memory;
    fake_->unloadable = {"ggml-tiny.bin"};
    sink_.Clear();
    auto svc = Make();
    ASSERT_TRUE(svc->Initialize(""));
    const int before = fake_->loads;
    fake_->most_live_models = fake_->live_models;

    auto st = svc->SwitchModel("tiny");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to initialize new model tiny: failed to load whisper model from " +
                                        (dir_.user_dir() / "ggml-tiny.bin").string() + ": injected load failure");
    EXPECT_TRUE(svc->IsInitialized());
    EXPECT_EQ(svc->CurrentModelName(), "large-v3-turbo-q8_0");
    ASSERT_TRUE(svc->Process(Tone(1)));
    EXPECT_EQ(fake_->last_model, "ggml-large-v3-turbo-q8_0.bin");
    EXPECT_EQ(fake_->live_models, 1);
    svc->FlushEvents();
    EXPECT_TRUE(sink_.Named("model-switched").empty());

    fake_->unloadable.clear();
    ASSERT_TRUE(svc->SwitchModel("tiny"));
    ASSERT_TRUE(svc->Process(Tone(1)));
    EXPECT_EQ(fake_->last_model, "ggml-tiny.bin");
    EXPECT_EQ(fake_->live_models, 1);
    EXPECT_EQ(fake_->loads - before, c.loads);
    EXPECT_EQ(fake_->most_live_models, c.most_models);
  }
}

// Start-up's load of its model and a switch made meanwhile: the switch comes after the load, so
// the model in use is the one the switch chose, under its name.
TEST_F(FakeServiceTest, ASwitchDuringTheStartUpLoadEndsWithTheSwitchedModel) {
  auto svc = Make();
  fake_->hold_load_of = "ggml-large-v3-turbo-q8_0.bin";
  Status started = Fail("not run");
  std::thread startup([&] { started = svc->Initialize(""); });
  ASSERT_TRUE(fake_->WaitLoading());
  Status switched = Fail("not run");
  std::thread page([&] { switched = svc->SwitchModel("tiny"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake_->Release();
  startup.join();
  page.join();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(svc->CurrentModelName(), "tiny");
  ASSERT_TRUE(svc->Process(Tone(1)));
  EXPECT_EQ(fake_->last_model, "ggml-tiny.bin");
  EXPECT_EQ(fake_->live_models, 1);
}

TEST_F(FakeServiceTest, CloseWaitsForTheRunningRecognition) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  fake_->segments = {{" finished", 0, 1}};
  fake_->hold = true;
  Result<Recognition> result = Fail("not run");
  std::thread worker([&] { result = svc->Process(Tone(1)); });
  ASSERT_TRUE(fake_->WaitRunning());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ASSERT_TRUE(svc->Close());
    closed = true;
  });
  // However long the recognition takes, the model is not freed under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  fake_->Release();
  worker.join();
  closer.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "finished");
  EXPECT_FALSE(fake_->used_freed_model);
  const auto& order = fake_->order;
  auto end = std::find(order.begin(), order.end(), "transcribe-end");
  auto freed = std::find(order.begin(), order.end(), "model-freed");
  ASSERT_NE(end, order.end());
  ASSERT_NE(freed, order.end());
  EXPECT_LT(end, freed);
  EXPECT_FALSE(svc->IsInitialized());
}

TEST_F(FakeServiceTest, UnloadAndSwitchWaitForTheRunningRecognition) {
  for (const std::string action : {"unload", "switch"}) {
    SCOPED_TRACE(action);
    fake_->order.clear();
    fake_->speech = std::vector<SpeechSpan>{{0.0, 1.0}};
    auto svc = Make();
    ASSERT_TRUE(svc->Initialize(""));
    fake_->hold = true;
    std::thread worker([&] { ASSERT_TRUE(svc->Process(Tone(1))); });
    ASSERT_TRUE(fake_->WaitRunning());
    std::thread other([&] {
      if (action == "unload") svc->SetUnloadTimeout("immediately");
      else ASSERT_TRUE(svc->SwitchModel("tiny"));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake_->Release();
    worker.join();
    other.join();
    ASSERT_TRUE(testutil::WaitUntil([&] {
      std::lock_guard lock(fake_->mu);
      return std::find(fake_->order.begin(), fake_->order.end(), "model-freed") != fake_->order.end();
    }));
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->order[0], "transcribe-start");
    EXPECT_EQ(fake_->order[1], "transcribe-end");
    EXPECT_EQ(fake_->order[2], "model-freed");
    EXPECT_FALSE(fake_->used_freed_model);
  }
}

TEST_F(FakeServiceTest, ThirtySecondsPolicyUnloadsOnlyAfterMoreThanThirtySeconds) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  svc->SetUnloadTimeout("30s");
  SetClock(1'000);
  ASSERT_TRUE(svc->Process(Tone(1)));  // activity at 1 s
  SetClock(31'000);                      // exactly 30 s idle
  svc->CheckIdleAndUnload();
  svc->FlushEvents();
  EXPECT_TRUE(sink_.Named("model-unloaded").empty());
  SetClock(31'001);
  svc->CheckIdleAndUnload();
  svc->FlushEvents();
  EXPECT_EQ(sink_.Named("model-unloaded"), std::vector<Json>{(Json{{"model", "large-v3-turbo-q8_0"}})});
  EXPECT_TRUE(svc->IsInitialized());
  EXPECT_EQ(fake_->live_models, 0);
}

TEST_F(FakeServiceTest, PolicyTimeOuts) {
  struct Case {
    std::string value;
    std::int64_t idle_ms;
    bool unloads;
  };
  for (const Case& c : std::vector<Case>{{"30s", 30'500, true},
                                         {"1m", 60'000, false},
                                         {"1m", 60'001, true},
                                         {"5m", 299'000, false},
                                         {"5m", 300'001, true},
                                         {"10m", 100'000'000, false},
                                         {"never", 100'000'000, false}}) {
    SCOPED_TRACE(c.value + " " + std::to_string(c.idle_ms));
    sink_.Clear();
    SetClock(0);
    auto svc = Make();
    ASSERT_TRUE(svc->Initialize(""));
    svc->SetUnloadTimeout(c.value);
    EXPECT_EQ(svc->GetUnloadTimeout(), c.value);
    ASSERT_TRUE(svc->Process(Tone(1)));
    SetClock(c.idle_ms);
    svc->CheckIdleAndUnload();
    svc->FlushEvents();
    EXPECT_EQ(sink_.Named("model-unloaded").size(), c.unloads ? 1u : 0u);
  }
}

TEST_F(FakeServiceTest, RegularUseKeepsTheModel) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  svc->SetUnloadTimeout("5m");
  for (int minute = 0; minute < 15; ++minute) {
    SetClock(minute * 60'000);
    ASSERT_TRUE(svc->Process(Tone(0.5)));
    for (int tick = 1; tick <= 6; ++tick) {
      SetClock(minute * 60'000 + tick * 10'000);
      svc->CheckIdleAndUnload();
    }
  }
  svc->FlushEvents();
  EXPECT_TRUE(sink_.Named("model-unloaded").empty());
  EXPECT_EQ(fake_->loads, 1);
}

// The memory the recognitions work in is let go once the recogniser has rested, never while
// recognitions keep coming nor while one runs, and the next recognition works with the model
// still loaded; the warm-up lets it go at once. A dictation's start makes it again, and a start
// without a recognition lets it go after a rest too.
TEST_F(FakeServiceTest, WorkingMemoryIsLetGoAfterTheWarmUpAndAfterARest) {
  using namespace std::chrono_literals;
  warm_up_ = true;
  rest_ = 2000ms;
  auto svc = Make();
  auto releases = [&] {
    std::lock_guard lock(fake_->mu);
    return fake_->releases;
  };
  ASSERT_TRUE(svc->Initialize(""));
  svc->WaitForWarmUpForTesting();
  EXPECT_EQ(releases(), 1);

  // Recognitions 100 ms apart for a second: the memory stays.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(svc->Process(Tone(0.5)));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(releases(), 1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return releases() == 2; }));
  std::this_thread::sleep_for(2 * rest_);
  EXPECT_EQ(releases(), 2);  // one release for one rest

  ASSERT_TRUE(svc->Process(Tone(0.5)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return releases() == 3; }));
  svc->PrepareToRecognize();
  {
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->order.back(), "working-memory-prepared");
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return releases() == 4; }));
  EXPECT_EQ(fake_->loads, 1);
  std::lock_guard lock(fake_->mu);
  bool running = false;
  for (const auto& step : fake_->order) {
    if (step == "transcribe-start") running = true;
    if (step == "transcribe-end") running = false;
    EXPECT_FALSE(step == "working-memory-released" && running);
  }
}

TEST_F(FakeServiceTest, ImmediatelyUnloadsOnceAndTheNextUseReloads) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  svc->SetUnloadTimeout("immediately");
  ASSERT_TRUE(sink_.WaitFor("model-unloaded"));
  EXPECT_EQ(svc->IdleCheckersRunningForTesting(), 0);
  EXPECT_TRUE(svc->IsInitialized());

  ASSERT_TRUE(svc->SetLanguage("French"));  // a dictation start
  fake_->segments = {{" Bonjour", 0, 1}};
  auto result = svc->Process(Tone(1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->language, "fr");
  SetClock(10'000'000);
  svc->CheckIdleAndUnload();
  svc->FlushEvents();
  const std::vector<std::string> expected{"model-unloaded", "model-loading", "model-loaded", "transcription-segment",
                                          "transcription-complete"};
  EXPECT_EQ(sink_.Names(), expected);
  EXPECT_EQ(fake_->loads, 2);
}

TEST_F(FakeServiceTest, CheckerThreadsFollowThePolicy) {
  auto svc = Make(std::chrono::milliseconds(2));
  ASSERT_TRUE(svc->Initialize(""));
  EXPECT_EQ(svc->IdleCheckersRunningForTesting(), 0);
  svc->SetUnloadTimeout("10m");  // unknown: runs, never unloads
  ASSERT_TRUE(testutil::WaitUntil([&] { return svc->IdleCheckersRunningForTesting() == 1; }));
  svc->SetUnloadTimeout("1m");
  svc->SetUnloadTimeout("30s");
  ASSERT_TRUE(testutil::WaitUntil([&] { return svc->IdleCheckersRunningForTesting() == 1; }));
  svc->SetUnloadTimeout("never");
  ASSERT_TRUE(testutil::WaitUntil([&] { return svc->IdleCheckersRunningForTesting() == 0; }));

  // The running checker unloads by itself once the time has passed.
  svc->SetUnloadTimeout("30s");
  SetClock(40'000);
  ASSERT_TRUE(sink_.WaitFor("model-unloaded"));
  ASSERT_TRUE(svc->Close());
  EXPECT_TRUE(testutil::WaitUntil([&] { return svc->IdleCheckersRunningForTesting() == 0; }));
}

TEST_F(FakeServiceTest, PolicyStaysInForceAcrossSwitches) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  svc->SetUnloadTimeout("1m");
  ASSERT_TRUE(testutil::WaitUntil([&] { return svc->IdleCheckersRunningForTesting() == 1; }));
  ASSERT_TRUE(svc->SwitchModel("tiny"));
  EXPECT_EQ(svc->IdleCheckersRunningForTesting(), 1);
  EXPECT_EQ(svc->GetUnloadTimeout(), "1m");
  ASSERT_TRUE(svc->Process(Tone(1)));
  SetClock(61'000);
  svc->CheckIdleAndUnload();
  svc->FlushEvents();
  EXPECT_EQ(sink_.Named("model-unloaded"), std::vector<Json>{(Json{{"model", "tiny"}})});

  // A switch while released loads the new model; a switch to the released current one does not.
  ASSERT_TRUE(svc->SwitchModel("tiny"));
  EXPECT_FALSE(svc->SettingsForTesting());
  ASSERT_TRUE(svc->SwitchModel("large-v3-turbo-q8_0"));
  EXPECT_TRUE(svc->SettingsForTesting());
}

TEST_F(FakeServiceTest, TwoCallersFindingTheModelReleasedReloadItOnce) {
  auto svc = Make();
  ASSERT_TRUE(svc->Initialize(""));
  svc->SetUnloadTimeout("immediately");
  ASSERT_TRUE(sink_.WaitFor("model-unloaded"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ASSERT_TRUE(svc->Process(Tone(0.2))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake_->loads, 2);
  svc->FlushEvents();
  EXPECT_EQ(sink_.Named("model-loaded").size(), 1u);
}

TEST_F(FakeServiceTest, ProcessLoadsAModelThatWasNeverLoaded) {
  fs::remove(model_path_);
  auto svc = Make();
  ASSERT_FALSE(svc->Initialize(""));
  EXPECT_FALSE(svc->IsInitialized());
  dir_.Install(kTinyFixture, "large-v3-turbo-q8_0");
  ASSERT_TRUE(svc->Process(Tone(0.5)));
  EXPECT_TRUE(svc->IsInitialized());
}

}  // namespace
}  // namespace velto::transcription

namespace velto::transcription {
namespace {

// A sink that throws on one event and records the rest.
class ThrowingSink : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    if (name == "bad") throw std::runtime_error("sink failure");
    std::lock_guard lock(mu);
    seen.push_back(payload.get<int>());
  }
  std::mutex mu;
  std::vector<int> seen;
};

TEST(EventQueueTest, DeliversInOrderOnItsOwnThreadAndSurvivesAThrowingSink) {
  ThrowingSink sink;
  EventQueue queue;
  queue.Post("dropped", 0);  // no sink yet
  queue.SetSink(&sink);
  for (int i = 1; i <= 200; ++i) {
    queue.Post(i == 50 ? "bad" : "good", i);
  }
  queue.Flush();
  std::vector<int> expected;
  for (int i = 1; i <= 200; ++i) {
    if (i != 50) expected.push_back(i);
  }
  EXPECT_EQ(sink.seen, expected);
  queue.SetSink(nullptr);
  queue.Post("good", 1000);
  queue.Flush();
  EXPECT_EQ(sink.seen.size(), expected.size());
}

}  // namespace
}  // namespace velto::transcription
