// Recognitions, switches, unloads and reads from several threads at once on the real
// whisper.cpp: every recognition succeeds on a loaded model and nothing crashes (run it in
// the sanitizer build as well).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "transcription/recognition_service.h"
#include "transcription/recognition_test_util.h"

namespace velto::transcription {
namespace {

using namespace testutil;

// Three threads each run 25 recognitions while a switcher, an unloader and a reader thread loop
// until all three have finished.
TEST(RecognitionConcurrencyTest, RecognitionsSwitchesAndUnloadsFromManyThreads) {
  ModelDir dir;
  dir.Install(kTinyFixture, "large-v3-turbo-q8_0");
  dir.Install(kTinyEnFixture, "tiny.en");
  // This copy of the tiny fixture goes under the resources directory rather than the user
  // directory.
  dir.Install(kTinyFixture, "tiny", dir.resources_dir());
  dir.InstallVad();
  RecordingSink sink;
  // The clock is atomic because idle checkers read it on their own threads while the unloader
  // thread moves it forward.
  std::atomic<std::int64_t> now_ms{0};
  const auto base = std::chrono::steady_clock::now();
  RecognitionServiceOptions o;
  o.places = dir.places();
  o.model_hub = kDeadHub;
  // A 3 ms interval keeps the idle checkers running often enough to race with the recognitions.
  o.idle_check_interval = std::chrono::milliseconds(3);
  o.clock = [&] { return base + std::chrono::milliseconds(now_ms.load()); };
  RecognitionService svc(o);
  svc.SetEventSink(&sink);
  ASSERT_TRUE(svc.Initialize(""));

  constexpr int kRecognizers = 3;
  constexpr int kRecognitionsEach = 25;
  // The switcher, unloader and reader threads loop until this counts down to zero.
  std::atomic<int> recognizers_left{kRecognizers};
  std::atomic<int> failures{0};
  std::atomic<int> switches{0};
  std::vector<std::thread> threads;
  const std::vector<float> audio = Tone(0.4);

  for (int r = 0; r < kRecognizers; ++r) {
    threads.emplace_back([&, r] {
      const char* languages[] = {"English", "German", "Auto-detect"};
      for (int i = 0; i < kRecognitionsEach; ++i) {
        (void)svc.SetLanguage(languages[(r + i) % 3]);
        auto result = svc.Process(audio);
        if (!result) {
          ++failures;
          ADD_FAILURE() << result.error().message();
        }
      }
      --recognizers_left;
    });
  }
  threads.emplace_back([&] {
    const char* models[] = {"tiny.en", "tiny", "large-v3-turbo-q8_0"};
    for (int i = 0; recognizers_left.load() > 0; ++i) {
      auto st = svc.SwitchModel(models[i % 3]);
      if (!st) ADD_FAILURE() << st.error().message();
      ++switches;
    }
  });
  threads.emplace_back([&] {
    const char* policies[] = {"immediately", "30s", "never", "1m", "immediately"};
    for (int i = 0; recognizers_left.load() > 0; ++i) {
      svc.SetUnloadTimeout(policies[i % 5]);
      // Each round moves the shared clock 31 s forward, just past the 30 s policy.
      now_ms += 31'000;  // idle checkers find the model idle
      svc.CheckIdleAndUnload();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (recognizers_left.load() > 0) {
      // The list of models stays the same size through every switch and unload.
      EXPECT_EQ(svc.ListModels().size(), 30u);
      EXPECT_FALSE(svc.GetLanguages().empty());
      (void)svc.IsInitialized();  // false only while a switch loads the new model
      if (rng() % 2 == 0) svc.UpdatePromptContext("earlier words of the dictation");
      else svc.ResetPromptContext();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(switches.load(), 0);
  // With "never", no checker unloads the model between this last recognition and the check that it
  // is initialised.
  svc.SetUnloadTimeout("never");
  auto result = svc.Process(audio);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(svc.IsInitialized());
  ASSERT_TRUE(svc.Close());
  // Queued events are delivered before the sink's counts are compared.
  svc.FlushEvents();
  // Every reload announced was followed by its outcome.
  EXPECT_EQ(sink.Named("model-loading").size(), sink.Named("model-loaded").size());
}

}  // namespace
}  // namespace velto::transcription
