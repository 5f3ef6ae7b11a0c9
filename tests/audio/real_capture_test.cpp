// Real capture: a private PulseAudio server with a null sink whose monitor is the default source,
// speech played into it with paplay, heard through miniaudio's real default capture device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/wav.h"
#include "support/pulse_env.h"
#include "support/test_support.h"

namespace velto::audio {
namespace {

using velto::testing::MakeSpeechWav;
using velto::testing::PulseEnv;
using velto::testing::ReadAll;
using velto::testing::TempDir;

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

uint16_t Le16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

TEST(RealCapture, SpeechThroughPulseAudio) {
  TempDir dir;
  std::string error;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_TRUE(MakeSpeechWav("Hello from the test. This is a short dictation about capturing speech.", speech,
                            16000, &error))
      << error;

  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();

  std::atomic<int> level_count{0};
  std::atomic<float> max_level{0.0f};
  AudioService service;  // the real miniaudio device
  service.SetAudioLevelCallback([&](float level) {
    level_count.fetch_add(1);
    float prev = max_level.load();
    while (level > prev && !max_level.compare_exchange_weak(prev, level)) {
    }
  });

  ASSERT_TRUE(service.Start()) << "start failed";
  const auto recording = dir.path() / "recording.wav";
  ASSERT_TRUE(service.StartRecording(recording));
  ASSERT_TRUE(pulse.StartPlayback(speech));

  // Drain as the core does, until the speech has been played and a few seconds were captured.
  std::vector<float> captured;
  const auto start = std::chrono::steady_clock::now();
  bool played = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto block = service.GetSamples()) captured.insert(captured.end(), block->begin(), block->end());
    if (!played && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) played = true;
    if (played && captured.size() >= 3 * 16000) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(pulse.WaitPlayback());
  // The last drain comes after the recording stopped: the device goes on delivering until then,
  // and each block enters the drained buffer before the recording, so the recording can hold no
  // block the drains missed.
  ASSERT_TRUE(service.StopRecording());
  if (auto block = service.GetSamples()) captured.insert(captured.end(), block->begin(), block->end());
  ASSERT_TRUE(service.Stop());

  // Samples arrive at about 16 kHz (generous bounds: the clock is the sound server's, the test
  // thread may be slow under load).
  ASSERT_GE(captured.size(), 3u * 16000);
  const double rate = static_cast<double>(captured.size()) / seconds;
  EXPECT_GT(rate, 8000.0) << captured.size() << " samples in " << seconds << " s";
  EXPECT_LT(rate, 24000.0) << captured.size() << " samples in " << seconds << " s";

  // The speech was heard: real, non-silent samples and non-zero levels.
  float peak = 0.0f;
  for (float s : captured) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.01f);
  EXPECT_GT(level_count.load(), 10);
  EXPECT_GT(max_level.load(), 0.0f);

  // The recording has the 16 kHz 16-bit mono format and sizes that match the file.
  const std::string bytes = ReadAll(recording);
  ASSERT_GE(bytes.size(), kWAVHeaderSize);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le16At(bytes, 20), 1);  // PCM
  EXPECT_EQ(Le16At(bytes, 22), 1);  // mono
  EXPECT_EQ(Le32At(bytes, 24), 16000u);
  EXPECT_EQ(Le32At(bytes, 28), 32000u);
  EXPECT_EQ(Le16At(bytes, 34), 16);
  const uint32_t data_size = Le32At(bytes, 40);
  EXPECT_EQ(Le32At(bytes, 4), data_size + 36);
  EXPECT_EQ(bytes.size(), kWAVHeaderSize + data_size);
  auto recorded = ReadWAV(recording);
  ASSERT_TRUE(recorded) << recorded.error().message();
  // Every block went to the recording (the queue only drops when 100 blocks wait); the drains may
  // hold a block or two more, delivered after the recording stopped.
  EXPECT_GE(recorded->size(), captured.size() * 9 / 10);
  EXPECT_LE(recorded->size(), captured.size());
  float recorded_peak = 0.0f;
  for (float s : *recorded) recorded_peak = std::max(recorded_peak, std::fabs(s));
  EXPECT_GT(recorded_peak, 0.01f);
}

// The sound server without any source: nothing to capture from. The start says so, where it
// used to fail with the sound library's "unknown error" (or, elsewhere, record silence); once a
// source is there again capture starts.
TEST(RealCapture, WithoutAMicrophoneTheStartSaysSo) {
  PulseEnv pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  auto backend = NewMiniaudioBackend();
  EXPECT_EQ(CaptureSourcePresent(*backend), Result<bool>(true));

  ASSERT_TRUE(pulse.SetMicrophone(false));
  EXPECT_EQ(CaptureSourcePresent(*backend), Result<bool>(false));
  AudioService service(backend);
  auto started = service.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no microphone found");
  EXPECT_TRUE(started.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(service.IsRunning());

  ASSERT_TRUE(pulse.SetMicrophone(true));
  EXPECT_EQ(CaptureSourcePresent(*backend), Result<bool>(true));
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.Stop());
}

}  // namespace
}  // namespace velto::audio
