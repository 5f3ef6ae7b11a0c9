// The start of a dictation: from the hotkey going down to the first sample the microphone
// delivers, through the real App, the real recognition service and the real capture service on
// miniaudio (against a private PulseAudio server whose null sink's monitor is the microphone; a
// faint noise plays into the sink the whole time, as a microphone always delivers sound).
//
// Three cases, each pressed and released N times (after one press that is not counted): the speech model loaded; the model released by
// the idle unload just before the press (its reload runs beside the capture); and a language
// model server whose warm-up probe takes half a second (a server busy with the previous text), in
// place of the language model. Per case it prints the median, the 90th percentile and the longest
// time, and the time from the press to the dictation's first recognition.
//
//   bench_dictation_start [--presses N] [MODEL]
// MODEL defaults to $VELTO_FIXTURES/whisper/ggml-base.bin.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/wiring.h"
#include "audio/capture_backend.h"
#include "audio/wav.h"
#include "support/app_access.h"
#include "support/pulse_env.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace velto;

double Ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// miniaudio's capture, noting when the first block after each start arrives.
class FirstBlock {
 public:
  void Started() {
    std::lock_guard lock(mu_);
    first_.reset();
  }
  void Block() {
    std::lock_guard lock(mu_);
    if (!first_) first_ = clock_type::now();
  }
  std::optional<clock_type::time_point> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<clock_type::time_point> first_;
};

class WatchedDevice : public audio::CaptureDevice {
 public:
  WatchedDevice(std::unique_ptr<audio::CaptureDevice> inner, std::shared_ptr<FirstBlock> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  Status Start() override {
    first_->Started();
    return inner_->Start();
  }
  void Stop() override { inner_->Stop(); }

 private:
  std::unique_ptr<audio::CaptureDevice> inner_;
  std::shared_ptr<FirstBlock> first_;
};

class WatchedContext : public audio::CaptureContext {
 public:
  WatchedContext(std::unique_ptr<audio::CaptureContext> inner, std::shared_ptr<FirstBlock> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  Result<std::unique_ptr<audio::CaptureDevice>> OpenDevice(const audio::CaptureConfig& config,
                                                          audio::CaptureDataCallback callback) override {
    auto device = inner_->OpenDevice(config, [first = first_, callback = std::move(callback)](
                                                 const uint8_t* input, size_t bytes, uint32_t frames) {
      if (frames > 0) first->Block();
      callback(input, bytes, frames);
    });
    if (!device) return std::unexpected(device.error());
    return std::unique_ptr<audio::CaptureDevice>(std::make_unique<WatchedDevice>(std::move(*device), first_));
  }

 private:
  std::unique_ptr<audio::CaptureContext> inner_;
  std::shared_ptr<FirstBlock> first_;
};

class WatchedBackend : public audio::CaptureBackend {
 public:
  explicit WatchedBackend(std::shared_ptr<FirstBlock> first)
      : inner_(audio::NewMiniaudioBackend()), first_(std::move(first)) {}
  Result<std::unique_ptr<audio::CaptureContext>> CreateContext() override {
    auto context = inner_->CreateContext();
    if (!context) return std::unexpected(context.error());
    return std::unique_ptr<audio::CaptureContext>(std::make_unique<WatchedContext>(std::move(*context), first_));
  }

 private:
  std::shared_ptr<audio::CaptureBackend> inner_;
  std::shared_ptr<FirstBlock> first_;
};

// The real recognition service, noting when the first recognition of a dictation starts.
class TimedRecognition : public app::ForwardingRecognition {
 public:
  using ForwardingRecognition::ForwardingRecognition;
  Result<app::Recognition> Process(std::span<const float> samples) override {
    Note();
    return Inner().Process(samples);
  }
  Result<app::Recognition> RecognizeWords(std::span<const float> samples, dictation::WordsRequest request) override {
    Note();
    return Inner().RecognizeWords(samples, std::move(request));
  }
  void Reset() {
    std::lock_guard lock(mu_);
    first_.reset();
  }
  std::optional<clock_type::time_point> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void Note() {
    std::lock_guard lock(mu_);
    if (!first_) first_ = clock_type::now();
  }
  std::mutex mu_;
  std::optional<clock_type::time_point> first_;
};

// A language model that is installed and whose server answers its readiness probe only after
// half a second, as one busy with the previous dictation's text does.
class BusyLanguageModel : public app::LlmPort {
 public:
  void SetShell(shell::Shell*) override {}
  void ConnectSettings(std::shared_ptr<settings::SettingsService>) override {}
  Status Stop() override { return Ok(); }
  bool IsInstalled() override { return true; }
  void PrewarmServer() override { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }
};

struct Figures {
  std::vector<double> capture, recognition;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 10;
  const char* cache = std::getenv("VELTO_FIXTURES");
  fs::path model = fs::path(cache ? cache : "") / "whisper" / "ggml-base.bin";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--presses" && i + 1 < argc) {
      presses = std::max(1, std::atoi(argv[++i]));
    } else {
      model = a;
    }
  }
  if (!fs::exists(model)) {
    std::fprintf(stderr, "model %s not found (run scripts/fixtures)\n", model.c_str());
    return 1;
  }
  velto::testing::PulseEnv pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "no PulseAudio server: %s\n", pulse.error().c_str());
    return 1;
  }
  auto tmp = MakeTempDir("velto-bench-start");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().message().c_str());
    return 1;
  }
  const fs::path dir = *tmp;
  pid_t room = -1;
  {
    // Ten minutes of faint noise, more than the presses take.
    auto wav = audio::NewWAVWriter(dir / "room.wav", 16000);
    if (!wav) {
      std::fprintf(stderr, "%s\n", wav.error().message().c_str());
      return 1;
    }
    std::vector<float> second(16000);
    unsigned seed = 1;
    for (int s = 0; s < 600; ++s) {
      for (float& x : second) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f * 0.01f - 0.005f;
      }
      if (!wav->WriteSamples(second)) return 1;
    }
    // Played with a short latency, so that the sink (and its monitor) works in small blocks as
    // a sound card does.
    if (wav->Close()) {
      room = velto::testing::SpawnCommand(
          {"paplay", "--latency-msec=10", "-d", velto::testing::PulseEnv::kSink, (dir / "room.wav").string()});
    }
    if (room <= 0) {
      std::fprintf(stderr, "the room noise does not play\n");
      return 1;
    }
  }
  const fs::path models = dir / "data" / "velto" / "models";
  fs::create_directories(models);
  fs::create_symlink(fs::absolute(model), models / "ggml-large-v3-turbo-q8_0.bin");
  fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                models / "ggml-silero-v6.2.0.bin");
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  std::printf("model %s, %d presses a case; key-down to the first captured sample (ms)\n", model.filename().c_str(),
              presses);
  std::printf("%-34s %8s %8s %8s | %s\n", "case", "median", "p90", "max", "key-down to the first recognition, median");
  int failures = 0;
  for (const char* name : {"model loaded", "model released by the idle unload", "language model server busy"}) {
    const std::string which = name;
    auto first_block = std::make_shared<FirstBlock>();
    shell::FakeShell shell;
    shell.SetJournaling(false);
    std::atomic<int> unloads{0};
    shell.SetEmitListener([&](const std::string& event, const Json&) {
      if (event == "model-unloaded") ++unloads;
    });
    app::AppDeps deps;
    deps.audio = app::NewAudioPort(std::make_shared<WatchedBackend>(first_block));
    auto recognition_port = std::make_unique<TimedRecognition>(app::NewRecognitionPort());
    TimedRecognition* recognition = recognition_port.get();
    deps.recognition = std::move(recognition_port);
    if (which == "language model server busy") deps.llm = std::make_unique<BusyLanguageModel>();
    deps.make_permissions = []() -> Result<std::unique_ptr<app::PermissionsPort>> { return Fail("none"); };
    deps.dictation.capture_tail = std::chrono::milliseconds(0);
    app::App app(std::move(deps));
    app.SetApp(&shell);
    app.RegisterWindows(shell.CreateWindow(app::MainWindowOptions()), shell.CreateWindow(app::OverlayWindowOptions()));
    shell::CancelToken token;
    app.ServiceStartup(token);
    if (!app.dictation().IsReady()) {
      std::fprintf(stderr, "the speech model did not load\n");
      return 1;
    }
    app::testing::AppAccess::SetPolishEnabled(app, which == "language model server busy");
    Figures f;
    // The first press of a case is not counted: it meets the sound server's first start.
    for (int i = -1; i < presses; ++i) {
      if (which == "model released by the idle unload") {
        const int before = unloads;
        app::testing::AppAccess::Core(app).Deps().recognition->SetUnloadTimeout("immediately");
        if (!shell::FakeShell::WaitUntil([&] { return unloads > before; })) {
          std::fprintf(stderr, "the model was not released\n");
          return 1;
        }
      }
      recognition->Reset();
      const auto pressed = clock_type::now();
      app.dictation().OnHotkeyPressed();
      // Held for two and a half seconds: the first recognition falls in it.
      shell::FakeShell::WaitUntil([&] { return recognition->First().has_value(); }, std::chrono::milliseconds(2500));
      std::this_thread::sleep_until(pressed + std::chrono::milliseconds(2500));
      app.dictation().OnHotkeyReleased();
      app.dictation().WaitForPipelines(std::chrono::seconds(60));
      if (i < 0) continue;
      if (auto at = first_block->First()) {
        f.capture.push_back(Ms(*at - pressed));
      } else {
        ++failures;
      }
      if (auto at = recognition->First()) f.recognition.push_back(Ms(*at - pressed));
    }
    std::printf("%-34s %8.1f %8.1f %8.1f | %.0f\n", name, Percentile(f.capture, 0.5), Percentile(f.capture, 0.9),
                f.capture.empty() ? 0.0 : *std::max_element(f.capture.begin(), f.capture.end()),
                Percentile(f.recognition, 0.5));
    std::fflush(stdout);
    token.Cancel();
    app.ServiceShutdown();
  }
  ::kill(room, SIGTERM);
  ::waitpid(room, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failures > 0) std::fprintf(stderr, "%d presses captured nothing\n", failures);
  return failures == 0 ? 0 : 1;
}
