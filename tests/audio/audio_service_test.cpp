#include "audio/audio_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "support/test_support.h"
#include "testing/scripted_capture.h"

namespace velto::audio {
namespace {

using velto::testing::TempDir;

// Levels delivered by the service's level thread.
class LevelSink {
 public:
  void Add(float level) {
    {
      std::lock_guard lock(mu_);
      levels_.push_back(level);
    }
    cv_.notify_all();
  }
  // Waits (generously) until `n` levels arrived and answers them.
  std::vector<float> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return levels_.size() >= n; });
    return levels_;
  }
  std::vector<float> Now() {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<float> levels_;
};

class AudioServiceTest : public ::testing::Test {
 protected:
  AudioServiceTest() : backend_(std::make_shared<ScriptedCaptureBackend>()), service_(backend_) {
    service_.SetAudioLevelCallback([this](float level) { levels_.Add(level); });
  }

  std::vector<float> Block(size_t n, float value) { return std::vector<float>(n, value); }

  std::shared_ptr<ScriptedCaptureBackend> backend_;
  LevelSink levels_;
  AudioService service_;
};

TEST_F(AudioServiceTest, CapturesSamplesUntilTaken) {
  EXPECT_FALSE(service_.GetSamples());
  ASSERT_TRUE(service_.Start());
  EXPECT_TRUE(service_.IsRunning());
  EXPECT_EQ(service_.GetSampleRate(), 16000u);
  const auto config = backend_->last_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_TRUE(config->alsa_no_mmap);

  EXPECT_FALSE(service_.GetSamples());  // none, not an empty block
  ASSERT_TRUE(backend_->FeedSamples(std::vector<float>{0.1f, -0.2f}));
  ASSERT_TRUE(backend_->FeedSamples(std::vector<float>{0.3f}));
  auto samples = service_.GetSamples();
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.1f, -0.2f, 0.3f}));
  EXPECT_FALSE(service_.GetSamples());

  // Samples not taken before Stop are discarded.
  ASSERT_TRUE(backend_->FeedSamples(Block(100, 0.1f)));
  ASSERT_TRUE(service_.Stop());
  EXPECT_FALSE(service_.IsRunning());
  EXPECT_FALSE(service_.GetSamples());
  EXPECT_FALSE(backend_->FeedSamples(Block(10, 0.1f)));  // the device is stopped
  EXPECT_EQ(backend_->live_devices(), 0);
  EXPECT_EQ(backend_->live_contexts(), 0);

  // Runs repeat with a new device each time.
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(backend_->FeedSamples(Block(3, 0.2f)));
  EXPECT_EQ(service_.GetSamples()->size(), 3u);
  ASSERT_TRUE(service_.Stop());
}

TEST_F(AudioServiceTest, ShortAndEmptyInput) {
  ASSERT_TRUE(service_.Start());
  // Four frames announced, six bytes present: one whole float, the rest zeros.
  const float one = 0.75f;
  uint8_t bytes[6] = {};
  std::memcpy(bytes, &one, 4);
  ASSERT_TRUE(backend_->Feed(bytes, sizeof bytes, 4));
  EXPECT_EQ(*service_.GetSamples(), (std::vector<float>{0.75f, 0.0f, 0.0f, 0.0f}));
  // Zero frames or no input change nothing, not even the level count.
  ASSERT_TRUE(backend_->Feed(bytes, sizeof bytes, 0));
  ASSERT_TRUE(backend_->Feed(nullptr, 0, 533));
  EXPECT_FALSE(service_.GetSamples());
  // 4 + 528 frames stay below the interval; one more frame reaches it, so the first level carries
  // that last block's peak.
  ASSERT_TRUE(backend_->FeedSamples(Block(528, 0.1f)));
  ASSERT_TRUE(backend_->FeedSamples(Block(1, 0.4f)));
  const auto got = levels_.WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_FLOAT_EQ(got[0], 0.8f);
  ASSERT_TRUE(service_.Stop());
}

TEST_F(AudioServiceTest, LevelsFollowThePeakOfTheQueuingBlock) {
  ASSERT_TRUE(service_.Start());
  // 160-frame blocks: a level on every fourth block (640 ≥ 533), with that block's peak.
  const std::vector<float> peaks = {0.9f, 0.9f, 0.9f, 0.3f,   // level 0.6
                                    0.0f, 0.0f, 0.0f, 0.0f,   // silence: 0
                                    0.1f, 0.1f, 0.1f, -0.5f,  // 1.0 (capped)
                                    0.0f, 0.0f, 0.0f, 2.0f};  // 1.0
  for (float p : peaks) {
    auto block = Block(160, 0.0f);
    block[17] = p;
    ASSERT_TRUE(backend_->FeedSamples(block));
  }
  const auto got = levels_.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FLOAT_EQ(got[0], 0.6f);
  EXPECT_FLOAT_EQ(got[1], 0.0f);
  EXPECT_FLOAT_EQ(got[2], 1.0f);
  EXPECT_FLOAT_EQ(got[3], 1.0f);

  // A not-a-number sample never becomes the peak.
  auto block = Block(600, 0.1f);
  block[0] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(backend_->FeedSamples(block));
  const auto more = levels_.WaitFor(5);
  ASSERT_EQ(more.size(), 5u);
  EXPECT_FLOAT_EQ(more[4], 0.2f);
  ASSERT_TRUE(service_.Stop());
}

TEST(AudioServiceNoCallback, NoLevelsWithoutCallback) {
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  AudioService service(backend);
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(backend->FeedSamples(std::vector<float>(2000, 0.5f)));
  // Set later, the callback sees levels from the next full interval on: the counter was not
  // reset while nothing was queued, so the first block after setting it queues at once.
  LevelSink sink;
  service.SetAudioLevelCallback([&](float l) { sink.Add(l); });
  ASSERT_TRUE(backend->FeedSamples(std::vector<float>(10, 0.25f)));
  const auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0], 0.5f);
  ASSERT_TRUE(service.Stop());
}

TEST_F(AudioServiceTest, StartFailuresReleaseWhatWasMade) {
  struct Case {
    void (ScriptedCaptureBackend::*inject)(std::string);
    std::string error;
  };
  const std::vector<Case> cases = {
      {&ScriptedCaptureBackend::FailNextContext, "failed to initialize audio context: no backend"},
      {&ScriptedCaptureBackend::FailNextOpen, "failed to initialize capture device: no backend"},
      {&ScriptedCaptureBackend::FailNextStart, "failed to start capture device: no backend"},
  };
  for (const auto& c : cases) {
    ((*backend_).*c.inject)("no backend");
    auto st = service_.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(service_.IsRunning());
    EXPECT_EQ(backend_->live_devices(), 0);
    EXPECT_EQ(backend_->live_contexts(), 0);
  }
  ASSERT_TRUE(service_.Start());
  auto twice = service_.Start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "audio service is already running");
  ASSERT_TRUE(backend_->FeedSamples(Block(4, 0.1f)));  // the running capture is untouched
  EXPECT_EQ(service_.GetSamples()->size(), 4u);
  EXPECT_TRUE(service_.Stop());
  EXPECT_TRUE(service_.Stop());  // stopped: no error
}

TEST_F(AudioServiceTest, ConcurrentFeedAndStop) {
  // A device thread feeding while the core drains and stops must neither deadlock nor lose the
  // service's consistency.
  for (int run = 0; run < 20; ++run) {
    ASSERT_TRUE(service_.Start());
    std::atomic<bool> done{false};
    std::thread device([&] {
      while (!done.load()) {
        if (!backend_->FeedSamples(std::vector<float>(160, 0.2f))) std::this_thread::yield();
      }
    });
    for (int i = 0; i < 5; ++i) (void)service_.GetSamples();
    ASSERT_TRUE(service_.Stop());
    done = true;
    device.join();
    EXPECT_FALSE(service_.GetSamples());
  }
}

TEST_F(AudioServiceTest, RecordingWritesEveryCapturedBlock) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  ASSERT_TRUE(service_.StartRecording(path));  // capture need not run yet
  auto again = service_.StartRecording(dir.path() / "other.wav");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already recording");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.wav"));

  ASSERT_TRUE(service_.Start());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(backend_->FeedSamples(Block(1600, 0.5f)));
  EXPECT_EQ(service_.GetSamples()->size(), 16000u);
  ASSERT_TRUE(service_.StopRecording());
  EXPECT_TRUE(service_.StopRecording());  // none runs: no error
  ASSERT_TRUE(backend_->FeedSamples(Block(1600, 0.5f)));  // no longer recorded
  ASSERT_TRUE(service_.Stop());

  EXPECT_EQ(std::filesystem::file_size(path), 32044u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto samples = ReadWAV(path);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 16000u);
  EXPECT_FLOAT_EQ(samples->front(), 16383.0f / 32768.0f);
}

TEST_F(AudioServiceTest, StopEndsTheRecordingEvenWhenNotCapturing) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  ASSERT_TRUE(service_.StartRecording(path));
  EXPECT_TRUE(service_.Stop());
  // The recording was stopped: a new one may start.
  ASSERT_TRUE(service_.StartRecording(dir.path() / "second.wav"));
  ASSERT_TRUE(service_.StopRecording());
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
}

TEST_F(AudioServiceTest, RecordingCreateFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken.wav");
  auto st = service_.StartRecording(dir.path() / "taken.wav");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to create WAV writer: failed to create file: "))
      << st.error().message();
  EXPECT_TRUE(service_.StopRecording());
}

TEST_F(AudioServiceTest, StopRecordingReportsAFailedWrite) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  service_.set_max_recording_bytes_for_testing(3 * 320);  // room for three 160-sample blocks
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(service_.StartRecording(path));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(backend_->FeedSamples(Block(160, 0.1f)));
  auto st = service_.StopRecording();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write recording: recording too long")) << st.error().message();
  // The file is finished with the blocks written before the failure.
  auto samples = ReadWAV(path);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 480u);
  ASSERT_TRUE(service_.Stop());
}

TEST_F(AudioServiceTest, StopRecordingReportsAFailedFinish) {
  TempDir dir;
  const auto path = dir.path() / "fifo.wav";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A pipe takes the header and a few samples but cannot seek back to rewrite the header.
  ASSERT_TRUE(service_.StartRecording(path));
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(backend_->FeedSamples(Block(100, 0.1f)));
  auto st = service_.StopRecording();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to finish recording: failed to seek to beginning of file: illegal seek");
  ASSERT_TRUE(service_.Stop());
}

TEST(AudioServiceLevels, BoundedQueueKeptAcrossRuns) {
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  AudioService service(backend);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int delivered = 0;
  service.SetAudioLevelCallback([&](float) {
    std::unique_lock lock(mu);
    ++delivered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // the first level holds the level thread
  });
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(backend->FeedSamples(std::vector<float>(533, 0.1f)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return delivered == 1; }));
  }
  // The level thread is busy: ten levels wait, the rest are dropped without blocking capture.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(backend->FeedSamples(std::vector<float>(533, 0.1f)));
  std::thread stopper([&] { (void)service.Stop(); });
  // Stop cancels the run before the held level returns, so the queued levels stay queued.
  while (service.IsRunning()) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, 1);
  }
  // The next run's level thread delivers them.
  ASSERT_TRUE(service.Start());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return delivered == 11; }));
  }
  ASSERT_TRUE(service.Stop());
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, 11);
}

}  // namespace
}  // namespace velto::audio
