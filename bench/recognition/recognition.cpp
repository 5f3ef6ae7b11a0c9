// Real-time factor of the recognition service against a direct whisper_full call on the same
// audio and parameters. The service should add next to nothing: the ratio should be close to 1.
//
// It also times a dictation's last recognition against one pass with the library's defaults.
//
//   bench_recognition [MODEL] [RUNS] [TEXT]
// MODEL (or "") defaults to $VELTO_FIXTURES/whisper/ggml-base.bin (real weights from
// scripts/fixtures); TEXT to a paragraph of about ten seconds.
// The audio is an English paragraph spoken by espeak-ng and resampled by sox to 16 kHz.
#include <spawn.h>
#include <sys/wait.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "one_pass.h"
#include "support/speech.h"
#include "support/test_support.h"
#include "transcription/recognition_service.h"
#include "transcription/whisper_params.h"
#include "util/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto::transcription;

constexpr const char* kText =
    "Please call me back when you have finished reading the letter from your brother. "
    "We can talk about the plans for the weekend and decide who brings the food.";

// Half a second of silence, the text, half a second of silence.
std::vector<float> Speak(const fs::path& dir, const std::string& text) {
  std::vector<float> spoken = velto::testing::SpeakSamples(text, dir);
  if (spoken.empty()) return spoken;
  std::vector<float> samples(8000, 0.0f);
  samples.insert(samples.end(), spoken.begin(), spoken.end());
  samples.insert(samples.end(), 8000, 0.0f);
  return samples;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path model;
  std::string said = kText;
  if (argc > 3) said = argv[3];
  if (argc > 1 && *argv[1] != '\0') {
    model = argv[1];
  }
  if (const char* cache = std::getenv("VELTO_FIXTURES"); model.empty() && cache != nullptr && *cache != '\0') {
    model = fs::path(cache) / "whisper" / "ggml-base.bin";
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (model.empty() || !fs::exists(model)) {
    std::fprintf(stderr, "no model: pass a ggml model path or run scripts/fixtures\n");
    return 2;
  }
  auto tmp = velto::MakeTempDir("velto-bench-recognition");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().what());
    return 1;
  }
  const std::vector<float> audio = Speak(*tmp, said);
  if (audio.empty()) {
    std::fprintf(stderr, "espeak-ng or sox failed\n");
    return 1;
  }
  const double audio_s = static_cast<double>(audio.size()) / 16000.0;

  // The service, with the model as its only model place and no voice-activity model.
  fs::create_directories(*tmp / "models");
  fs::create_symlink(fs::absolute(model), *tmp / "models" / "ggml-base.bin");
  RecognitionServiceOptions options;
  options.places = ModelPlaces{*tmp / "models", {}};
  options.model_hub = "http://127.0.0.1:1";  // the voice-activity model stays absent
  RecognitionService service(options);
  if (auto st = service.SwitchModel("base"); !st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  (void)service.SetLanguage("English");
  const DecoderSettings settings = service.SettingsForTesting().value();

  // The direct call: its own context, the same parameters.
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), whisper_context_default_params());
  if (ctx == nullptr) {
    std::fprintf(stderr, "whisper.cpp could not load %s\n", model.c_str());
    return 1;
  }
  const whisper_full_params params = MakeWhisperParams(settings);

  // One warm-up each, then alternate so both see the same machine load.
  (void)service.Process(audio);
  (void)whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size()));
  std::vector<double> svc_times, direct_times;
  std::string text;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = service.Process(audio);
    svc_times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().what());
      return 1;
    }
    text = result->text;
    t0 = std::chrono::steady_clock::now();
    if (whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())) != 0) {
      std::fprintf(stderr, "whisper_full failed\n");
      return 1;
    }
    direct_times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
  }
  whisper_free(ctx);

  // A dictation's last recognition (words with their times, the voice-activity model, every
  // processor) against one pass with the library's defaults on every processor, which is what
  // the simplest one-pass app costs.
  fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                *tmp / "models" / "ggml-silero-v6.2.0.bin");
  RecognitionService dictation(options);
  if (auto st = dictation.SwitchModel("base"); !st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  (void)dictation.SetLanguage("English");
  dictation.WaitForWarmUpForTesting();
  velto::bench::OnePass one_pass(model, LogicalProcessorCount());
  RecognitionRequest last;
  last.words = true;
  (void)dictation.Recognize(audio, last);
  (void)one_pass.Run(audio);
  std::vector<double> last_times, pass_times, vad_times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)dictation.Recognize(audio, last);
    last_times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    t0 = std::chrono::steady_clock::now();
    (void)dictation.SpeechIn(audio);
    vad_times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    t0 = std::chrono::steady_clock::now();
    (void)one_pass.Run(audio);
    pass_times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
  }
  std::sort(last_times.begin(), last_times.end());
  std::sort(pass_times.begin(), pass_times.end());
  std::sort(vad_times.begin(), vad_times.end());
  std::error_code ec;
  fs::remove_all(*tmp, ec);

  std::sort(svc_times.begin(), svc_times.end());
  std::sort(direct_times.begin(), direct_times.end());
  const double svc_s = svc_times[svc_times.size() / 2];
  const double direct_s = direct_times[direct_times.size() / 2];
  std::printf("model            %s\n", model.c_str());
  std::printf("audio            %.2f s, threads %d, runs %d (median)\n", audio_s, settings.threads, runs);
  std::printf("service          %.3f s  real-time factor %.4f\n", svc_s, svc_s / audio_s);
  std::printf("direct whisper   %.3f s  real-time factor %.4f\n", direct_s, direct_s / audio_s);
  std::printf("ratio            %.3f\n", svc_s / direct_s);
  std::printf("text             %s\n", text.c_str());
  std::printf("last recognition %.3f s  (words, voice-activity model, %d threads)\n", last_times[last_times.size() / 2],
              dictation.LastThreadsForTesting());
  std::printf("  its voice pass %.3f s  (the voice-activity model alone)\n", vad_times[vad_times.size() / 2]);
  std::printf("one pass         %.3f s  (library defaults, %d threads)\n", pass_times[pass_times.size() / 2],
              LogicalProcessorCount());
  std::printf("ratio            %.3f\n", last_times[last_times.size() / 2] / pass_times[pass_times.size() / 2]);
  return 0;
}
