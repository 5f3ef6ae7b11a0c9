// Proves that whisper.cpp and ggml link and run here: a test model and the voice-activity model
// load, and one transcription completes.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<float> Tone(int samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) out[static_cast<size_t>(i)] = 0.3f * std::sin(2 * 3.14159265f * 440.0f * i / 16000.0f);
  return out;
}

TEST(WhisperSmokeTest, TestModelTranscribes) {
  ggml_backend_load_all();
  auto model = velto::testing::SharedFixture("whisper/for-tests-ggml-tiny.bin");
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  ASSERT_NE(ctx, nullptr) << model;
  EXPECT_EQ(whisper_is_multilingual(ctx), 1);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.print_progress = false;
  params.print_timestamps = false;
  params.no_context = true;
  params.n_threads = 2;
  params.language = "en";
  std::vector<float> samples = Tone(16000);
  EXPECT_EQ(whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())), 0);
  EXPECT_GE(whisper_full_n_segments(ctx), 0);
  whisper_free(ctx);
}

TEST(WhisperSmokeTest, VoiceActivityModelRuns) {
  ggml_backend_load_all();
  auto model = velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin");
  whisper_vad_context_params vparams = whisper_vad_default_context_params();
  vparams.use_gpu = false;
  whisper_vad_context* vctx = whisper_vad_init_from_file_with_params(model.c_str(), vparams);
  ASSERT_NE(vctx, nullptr) << model;
  std::vector<float> samples = Tone(32000);
  EXPECT_TRUE(whisper_vad_detect_speech(vctx, samples.data(), static_cast<int>(samples.size())));
  EXPECT_GT(whisper_vad_n_probs(vctx), 0);
  whisper_vad_free(vctx);
}

}  // namespace
