// Time from the release of the hotkey to the paste for a 10 s utterance, against the time to
// transcribe the whole utterance in one pass with the same model. The rolling windows leave only
// the last seconds for the stop, so the ratio should be well below 1.
//
//   bench_dictation [MODEL] [RUNS]
// MODEL defaults to $VELTO_FIXTURES/whisper/ggml-base.bin. The utterance is an English paragraph
// spoken by espeak-ng, resampled by sox to 16 kHz and cut or padded to 10 s; it is fed to the
// dictation in real time as the microphone would deliver it.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/wiring.h"
#include "support/app_access.h"
#include "support/speech.h"
#include "testing/fake_shell.h"
#include "util/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace velto;

constexpr const char* kText =
    "Please call me back when you have finished reading the letter from your brother. "
    "We can talk about the plans for the weekend and decide who brings the food and the drinks.";
constexpr std::size_t kRate = 16000;
constexpr std::size_t kUtterance = 10 * kRate;

// The utterance: the text spoken slowly, filled up with silence to 10 s.
std::vector<float> Speak(const fs::path& dir) {
  std::vector<float> samples = velto::testing::SpeakSamples(kText, dir, 140);
  if (samples.empty()) return samples;
  samples.resize(kUtterance, 0.0f);
  return samples;
}

// The microphone: delivers the utterance in blocks of 100 ms, in real time, then silence.
class RealTimeAudio : public app::AudioPort {
 public:
  explicit RealTimeAudio(const std::vector<float>* utterance) : utterance_(utterance) {}
  ~RealTimeAudio() override { Halt(); }
  void SetAudioLevelCallback(std::function<void(float)>) override {}
  Status Start() override {
    Halt();
    stop_ = false;
    fed_ = 0;
    feeder_ = std::thread([this] {
      auto next = clock_type::now();
      std::size_t pos = 0;
      while (!stop_) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < kRate / 10; ++i, ++pos) {
          buffer_.push_back(pos < utterance_->size() ? (*utterance_)[pos] : 0.0f);
        }
        fed_ = pos;
      }
    });
    return Ok();
  }
  Status Stop() override {
    Halt();
    return Ok();
  }
  void Halt() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    std::lock_guard lock(mu_);
    buffer_.clear();
  }
  std::optional<std::vector<float>> GetSamples() override {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return std::nullopt;
    std::vector<float> out;
    out.swap(buffer_);
    return out;
  }
  std::size_t Fed() {
    std::lock_guard lock(mu_);
    return fed_;
  }

 private:
  const std::vector<float>* utterance_;
  std::mutex mu_;
  std::vector<float> buffer_;
  std::size_t fed_ = 0;
  std::atomic<bool> stop_{true};
  std::thread feeder_;
};

// The paste: notes when it happens and with what.
class TimedPaste : public app::TextInjectorPort {
 public:
  void SetShell(shell::Shell*) override {}
  Status Insert(const std::string& text) override {
    std::lock_guard lock(mu_);
    at_ = clock_type::now();
    text_ = text;
    done_ = true;
    return Ok();
  }
  bool Done(clock_type::time_point* at, std::string* text) {
    std::lock_guard lock(mu_);
    if (!done_) return false;
    *at = at_;
    *text = text_;
    done_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  clock_type::time_point at_;
  std::string text_;
};

double Ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const char* cache = std::getenv("VELTO_FIXTURES");
  fs::path model = argc > 1 && *argv[1] ? fs::path(argv[1]) : fs::path(cache ? cache : "") / "whisper" / "ggml-base.bin";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!fs::exists(model)) {
    std::fprintf(stderr, "model %s not found (run scripts/fixtures)\n", model.c_str());
    return 1;
  }
  auto tmp = MakeTempDir("velto-bench-dictation");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().message().c_str());
    return 1;
  }
  fs::path dir = *tmp;
  std::vector<float> utterance = Speak(dir);
  if (utterance.empty()) {
    std::fprintf(stderr, "espeak-ng or sox failed\n");
    return 1;
  }
  // A private home; the recognition service loads its default model file, here these weights.
  fs::create_directories(dir / "data" / "velto" / "models");
  fs::create_symlink(fs::absolute(model), dir / "data" / "velto" / "models" / "ggml-large-v3-turbo-q8_0.bin");
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  shell::FakeShell shell;
  shell.SetJournaling(false);
  app::AppDeps deps;
  auto audio = std::make_unique<RealTimeAudio>(&utterance);
  RealTimeAudio* mic = audio.get();
  deps.audio = std::move(audio);
  deps.recognition = app::NewRecognitionPort();
  app::RecognitionPort* recognition = deps.recognition.get();
  auto paste = std::make_unique<TimedPaste>();
  TimedPaste* pasted = paste.get();
  deps.text_injector = std::move(paste);
  deps.make_permissions = []() -> Result<std::unique_ptr<app::PermissionsPort>> { return Fail("none"); };
  app::App app(std::move(deps));
  app.SetApp(&shell);
  app.RegisterWindows(shell.CreateWindow(app::MainWindowOptions()), shell.CreateWindow(app::OverlayWindowOptions()));
  shell::CancelToken token;
  app.ServiceStartup(token);
  if (!app.dictation().IsReady()) {
    std::fprintf(stderr, "the speech model did not load\n");
    return 1;
  }
  app::testing::AppAccess::SetPolishEnabled(app, false);  // recognition only: the language model is not measured

  std::printf("utterance: %.1f s, model %s, %d run(s)\n", static_cast<double>(kUtterance) / kRate,
              model.filename().c_str(), runs);
  std::vector<double> release_to_paste, one_pass;
  for (int run = 0; run < runs; ++run) {
    app.windows().ShowOverlay();
    if (app.dictation().StartTranscription("English") != "Transcription started") {
      std::fprintf(stderr, "the dictation did not start\n");
      return 1;
    }
    while (mic->Fed() < kUtterance) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto released = clock_type::now();
    app.dictation().StopTranscription();
    clock_type::time_point at;
    std::string text;
    while (!pasted->Done(&at, &text)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release_to_paste.push_back(Ms(at - released));
    app.dictation().WaitForPipelines(std::chrono::seconds(60));

    auto start = clock_type::now();
    auto whole = recognition->Process(utterance);
    one_pass.push_back(Ms(clock_type::now() - start));
    std::printf("run %d: release to paste %.0f ms, one pass %.0f ms\n  pasted:   %s\n  one pass: %s\n", run + 1,
                release_to_paste.back(), one_pass.back(), text.c_str(),
                whole ? whole->text.c_str() : whole.error().message().c_str());
  }
  std::sort(release_to_paste.begin(), release_to_paste.end());
  std::sort(one_pass.begin(), one_pass.end());
  double a = release_to_paste[release_to_paste.size() / 2];
  double b = one_pass[one_pass.size() / 2];
  std::printf("median release to paste: %.0f ms (includes the 200 ms clipboard delay)\n", a);
  std::printf("median one-pass transcription: %.0f ms\n", b);
  std::printf("ratio: %.2f\n", a / b);
  token.Cancel();
  app.ServiceShutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
