// The dictation's accuracy and speed against one recognition pass over the same audio.
//
// Every paragraph of the corpus (corpus.h) is spoken by espeak-ng, fed in real time to the real
// dictation code (App with the real recognition service) as the microphone would deliver it, and
// the hotkey is released when it has been said. Then the same audio is recognised in one pass by
// the same service. Per paragraph and in total it prints: the word error rate of the one pass and
// of the dictation against the text that was said, phrases the dictation wrote more often than
// they were said, non-speech tokens, the time from the release to the pasted text, the time of
// the one pass, and the rolling recognitions (how many, the slowest, how many took longer than
// the tick). It runs once on the machine as it is and once with half the processors kept busy by
// spinning processes (the one pass then runs on the processors they leave).
//
// With --release-at-last-word the key is released as the last word ends instead of half a
// second later (the speaker lets go while still speaking); with --release-after SECONDS that long
// after the last word; with --release-before SECONDS that long before the last word ends, the
// speech going on through the release (the one pass then hears what was said before the release).
// With --capture-delay MS the microphone delivers every sample that much after it was said, as a
// wireless headset or a busy sound server does. For every dictation it also prints where the text
// ends a sentence that the one pass goes on with, and fragments with an ellipsis.
//
// With --human the corpus is human speech instead (tests/support/human_speech.h: four dictations
// of 50-90 s and five sentences of 2-5 s composed from recordings in the fixture cache's speech/
// folder). For every corpus it also prints, as words, the runs of three or more consecutive words
// of the one pass that the dictation's text lacks, and the phrases it wrote more often than they
// were said.
//
// With --dictionary every paragraph is dictated twice, without and with a user's dictionary of ten
// names and product words (corpus.h), and two paragraphs that say those words are added: it
// prints both word error rates, and the words the dictionary changed in the text without it.
//
// With --polish the dictation is polished by the build root's llama-server with the small
// SmolLM2 model of the fixture cache ($VELTO_FIXTURES/llm), as the "formal" personality asks.
// It prints, per paragraph, the time from the release to the pasted text, the polish within it
// (the language model's call) and the polish alone: the same call made directly on the same
// text afterwards (after an unrelated call, so that the server has not kept its prompt). The
// error rates are those of the recognised text (the history entry's original), not of the
// model's rewrite.
//
//   bench_dictation [--idle | --busy] [--human] [--only NAME[,NAME...]] [--no-vad]
//                   [--release-at-last-word | --release-after SECONDS | --release-before SECONDS]
//                   [--capture-delay MS] [--dictionary] [--polish] [MODEL]
// MODEL defaults to $VELTO_FIXTURES/whisper/ggml-base.bin. The voice-activity model is the
// Silero fixture from ../shared/fixtures/whisper unless --no-vad. The clipboard delay before the
// paste is set to 0 here: it is a fixed pause of the paste, not recognition time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

#include "app/app.h"
#include "app/entry.h"
#include "app/wiring.h"
#include "corpus.h"
#include "busy.h"
#include "one_pass.h"
#include "llm/config.h"
#include "support/app_access.h"
#include "support/human_speech.h"
#include "support/speech.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "settings/settings.h"
#include "testing/fake_shell.h"
#include "transcription/filters.h"
#include "transcription/recognition_service.h"
#include "transcription/text_util.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace velto;

constexpr std::size_t kRate = 16000;

double Ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The paragraph's audio: its sentences with their pauses, 0.3 s of silence before and 0.5 s after.
std::vector<float> Speak(const bench::Paragraph& p, const fs::path& dir) {
  std::vector<float> out(kRate * 3 / 10, 0.0f);
  bool pauses = false;
  for (const auto& s : p.sentences) pauses = pauses || s.pause_after > 0;
  std::vector<std::pair<std::string, double>> parts;
  if (pauses) {
    for (const auto& s : p.sentences) parts.emplace_back(s.text, s.pause_after);
  } else {
    std::string all;
    for (const auto& s : p.sentences) all += std::string(all.empty() ? "" : " ") + s.text;
    parts.emplace_back(all, 0.0);
  }
  for (const auto& [text, pause] : parts) {
    std::vector<float> spoken = velto::testing::SpeakSamples(text, dir, p.words_per_minute, p.voice);
    if (spoken.empty()) return {};
    out.insert(out.end(), spoken.begin(), spoken.end());
    out.resize(out.size() + static_cast<std::size_t>(pause * kRate), 0.0f);
  }
  out.resize(out.size() + kRate / 2, 0.0f);
  return out;
}

std::string Said(const bench::Paragraph& p) {
  std::string all;
  for (const auto& s : p.sentences) all += std::string(all.empty() ? "" : " ") + s.text;
  return all;
}

// The microphone: while capture runs, the current utterance in blocks of 100 ms in real time,
// then silence. With a delay each block arrives that much after it was said (a microphone that
// delivers late), and the capture tells how far its samples reach.
class RealTimeAudio : public app::AudioPort {
 public:
  ~RealTimeAudio() override { Halt(); }
  void Use(const std::vector<float>* utterance) { utterance_ = utterance; }
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }
  void SetAudioLevelCallback(std::function<void(float)>) override {}
  Status Start() override {
    Halt();
    stop_ = false;
    fed_ = 0;
    started_ = clock_type::now();
    feeder_ = std::thread([this] {
      auto next = started_;
      std::size_t pos = 0;
      while (!stop_) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next + delay_);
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
  std::optional<clock_type::time_point> DeliveredUntil() override {
    std::lock_guard lock(mu_);
    return started_ + std::chrono::microseconds(fed_ * 1000000 / kRate);
  }
  // The samples said so far (whole blocks of 100 ms), whether or not they arrived.
  std::size_t Said() {
    const auto blocks = (clock_type::now() - started_) / std::chrono::milliseconds(100);
    return static_cast<std::size_t>(std::max<std::int64_t>(0, blocks)) * (kRate / 10);
  }

 private:
  const std::vector<float>* utterance_ = nullptr;
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;
  std::vector<float> buffer_;
  std::size_t fed_ = 0;
  clock_type::time_point started_;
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

// The real recognition, with the start and duration of every call noted.
class TimedRecognition : public app::ForwardingRecognition {
 public:
  struct Call {
    clock_type::time_point start;
    double ms = 0;
  };
  using ForwardingRecognition::ForwardingRecognition;
  Result<app::Recognition> Process(std::span<const float> samples) override {
    return Timed([&] { return Inner().Process(samples); });
  }
  Result<app::Recognition> RecognizeWords(std::span<const float> samples, dictation::WordsRequest request) override {
    return Timed([&] { return Inner().RecognizeWords(samples, std::move(request)); });
  }
  std::vector<Call> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  template <class F>
  Result<app::Recognition> Timed(F f) {
    const auto start = clock_type::now();
    auto r = f();
    std::lock_guard lock(mu_);
    calls_.push_back({start, Ms(clock_type::now() - start)});
    return r;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The real language model, with the duration, text and context of its last refinement noted.
class TimedLlm : public app::LlmPort {
 public:
  explicit TimedLlm(std::unique_ptr<app::LlmPort> inner) : inner_(std::move(inner)) {}
  void SetShell(shell::Shell* shell) override { inner_->SetShell(shell); }
  void ConnectSettings(std::shared_ptr<settings::SettingsService> store) override {
    inner_->ConnectSettings(std::move(store));
  }
  Status Stop() override { return inner_->Stop(); }
  void PrewarmServer() override { inner_->PrewarmServer(); }
  bool IsInstalled() override { return inner_->IsInstalled(); }
  Result<llm::FormatResult> Format(const std::string& text, const llm::FormatContext& context) override {
    const auto start = clock_type::now();
    auto r = inner_->Format(text, context);
    std::lock_guard lock(mu_);
    last_ = {Ms(clock_type::now() - start), text, context, r.has_value()};
    return r;
  }
  struct Call {
    double ms = -1;
    std::string text;
    llm::FormatContext context;
    bool ok = false;
  };
  Call TakeLast() {
    std::lock_guard lock(mu_);
    return std::exchange(last_, {});
  }

 private:
  std::unique_ptr<app::LlmPort> inner_;
  std::mutex mu_;
  Call last_;
};

// One recording the benchmark dictates: its name, what was said, and its audio (which ends in
// half a second of silence after the last word).
struct Item {
  std::string name;
  std::string said;
  std::vector<float> audio;
  bool names = false;  // a paragraph of the dictionary's words
};

struct Row {
  std::string name;
  double seconds = 0;
  int words = 0;
  double wer_pass = 0, wer_dictation = 0;
  double wer_with_dictionary = -1;  // --dictionary: the dictation with the dictionary
  bool names = false;               // a paragraph of the dictionary's words
  int repeated = 0, nonspeech = 0, repeated_pass = 0, nonspeech_pass = 0;
  int lost_runs = 0;  // runs of three or more one-pass words missing from the dictation
  int breaks = 0;     // sentence breaks and fragments one pass does not have
  double stop_to_text = 0, one_pass = 0, final_pass = 0;
  double polish = -1, polish_alone = -1;  // --polish: the refinement in the dictation, and alone
  bool polished = false;
  int ticks = 0, late_ticks = 0;
  double max_tick = 0;
};

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

struct Options {
  bool idle = true, busy = true, vad = true, dictionary = false, polish = false, human = false;
  double release_after = 0.5;  // seconds after the last word; negative: before it, the speech going on
  int capture_delay_ms = 0;    // the microphone delivers this late
  std::vector<std::string> only;
  fs::path model;
};

// Where in an utterance the key goes up: every utterance ends in half a second of silence after
// its last word.
std::size_t ReleaseAt(const std::vector<float>& utterance, const Options& opt) {
  const double at = static_cast<double>(utterance.size() - kRate / 2) + opt.release_after * kRate;
  return static_cast<std::size_t>(std::max(0.0, std::round(at)));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const char* cache = std::getenv("VELTO_FIXTURES");
  opt.model = fs::path(cache ? cache : "") / "whisper" / "ggml-base.bin";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle") {
      opt.busy = false;
    } else if (a == "--busy") {
      opt.idle = false;
    } else if (a == "--no-vad") {
      opt.vad = false;
    } else if (a == "--release-at-last-word") {
      opt.release_after = 0;
    } else if (a == "--release-after" && i + 1 < argc) {
      opt.release_after = std::max(0.0, std::atof(argv[++i]));
    } else if (a == "--release-before" && i + 1 < argc) {
      opt.release_after = -std::max(0.0, std::atof(argv[++i]));
    } else if (a == "--capture-delay" && i + 1 < argc) {
      opt.capture_delay_ms = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--dictionary") {
      opt.dictionary = true;
    } else if (a == "--polish") {
      opt.polish = true;
    } else if (a == "--human") {
      opt.human = true;
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string n; std::getline(names, n, ',');) opt.only.push_back(n);
    } else {
      opt.model = a;
    }
  }
  if (!fs::exists(opt.model)) {
    std::fprintf(stderr, "model %s not found (run scripts/fixtures)\n", opt.model.c_str());
    return 1;
  }
  auto tmp = MakeTempDir("velto-bench-dictation");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().message().c_str());
    return 1;
  }
  const fs::path dir = *tmp;

  std::vector<Item> corpus;
  auto wanted = [&](const std::string& name) {
    return opt.only.empty() || std::find(opt.only.begin(), opt.only.end(), name) != opt.only.end();
  };
  if (opt.human) {
    std::vector<const velto::testing::HumanRecording*> recordings;
    for (const auto& r : velto::testing::HumanDictations()) recordings.push_back(&r);
    for (const auto& r : velto::testing::HumanSentences()) recordings.push_back(&r);
    for (const auto* r : recordings) {
      if (!wanted(r->name)) continue;
      auto composed = velto::testing::ComposeSpeech(*r);
      if (!composed) {
        std::fprintf(stderr, "%s: %s (run scripts/fixtures)\n", r->name, composed.error().message().c_str());
        return 1;
      }
      corpus.push_back({r->name, composed->transcript, std::move(composed->samples)});
    }
  } else {
    std::vector<std::pair<const bench::Paragraph*, bool>> paragraphs;
    for (const auto& p : bench::Corpus()) paragraphs.emplace_back(&p, false);
    if (opt.dictionary) {
      for (const auto& p : bench::NamesCorpus()) paragraphs.emplace_back(&p, true);
    }
    for (const auto& [p, names] : paragraphs) {
      if (!wanted(p->name)) continue;
      corpus.push_back({p->name, Said(*p), Speak(*p, dir), names});
      if (corpus.back().audio.empty()) {
        std::fprintf(stderr, "espeak-ng or sox failed for %s\n", p->name);
        return 1;
      }
    }
  }

  // A private home; the recognition service loads its default model file, here these weights.
  const fs::path models = dir / "data" / "velto" / "models";
  fs::create_directories(models);
  fs::create_symlink(fs::absolute(opt.model), models / "ggml-large-v3-turbo-q8_0.bin");
  if (opt.vad) {
    fs::copy_file(velto::testing::SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"),
                  models / "ggml-silero-v6.2.0.bin");
  }
  if (opt.polish) {
    const fs::path chat_model = fs::path(cache ? cache : "") / "llm" / "SmolLM2-135M-Instruct.Q4_1.gguf";
    if (!fs::exists(chat_model) || !fs::exists("/usr/bin/llama-server")) {
      std::fprintf(stderr, "--polish needs /usr/bin/llama-server and %s (run scripts/fixtures)\n", chat_model.c_str());
      return 1;
    }
    const fs::path llm_dir = dir / "data" / "velto" / "llm";
    fs::create_directories(llm_dir / llm::kServerDirName);
    fs::create_symlink(chat_model, llm_dir / llm::kModelFileName);
    fs::create_symlink("/usr/bin/llama-server", llm_dir / llm::kServerDirName / llm::kServerExeName);
    fs::create_directories(dir / ".velto");
    std::ofstream(dir / ".velto" / "settings.json") << R"({"languages": ["English"], "activePresetOverride": "formal"})";
  }
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  shell::FakeShell shell;
  shell.SetJournaling(false);
  app::AppDeps deps;
  auto audio_port = std::make_unique<RealTimeAudio>();
  RealTimeAudio* mic = audio_port.get();
  mic->SetDelay(std::chrono::milliseconds(opt.capture_delay_ms));
  deps.audio = std::move(audio_port);
  auto recognition_port = std::make_unique<TimedRecognition>(app::NewRecognitionPort());
  TimedRecognition* recognition = recognition_port.get();
  deps.recognition = std::move(recognition_port);
  auto paste = std::make_unique<TimedPaste>();
  TimedPaste* pasted = paste.get();
  deps.text_injector = std::move(paste);
  deps.make_permissions = []() -> Result<std::unique_ptr<app::PermissionsPort>> { return Fail("none"); };
  TimedLlm* language_model = nullptr;
  if (opt.polish) {
    auto llm_port = std::make_unique<TimedLlm>(app::NewLlmPort());
    language_model = llm_port.get();
    deps.llm = std::move(llm_port);
  }
  const auto tick = deps.dictation.tick;
  app::App app(std::move(deps));
  app.SetApp(&shell);
  app.RegisterWindows(shell.CreateWindow(app::MainWindowOptions()), shell.CreateWindow(app::OverlayWindowOptions()));
  shell::CancelToken token;
  app.ServiceStartup(token);
  if (!app.dictation().IsReady()) {
    std::fprintf(stderr, "the speech model did not load\n");
    return 1;
  }
  // Recognition only unless the polish is measured.
  app::testing::AppAccess::SetPolishEnabled(app, opt.polish);

  // The one pass is what the simplest app costs here: one recognition on every processor.
  const int processors = transcription::LogicalProcessorCount();
  const int threads = processors;
  bench::OnePass plain(opt.model, threads);
  if (!plain.Loaded()) {
    std::fprintf(stderr, "the plain pass could not load %s\n", opt.model.c_str());
    return 1;
  }
  char release_text[96];
  if (opt.release_after > 0) {
    std::snprintf(release_text, sizeof release_text, "%.2f s after the last word", opt.release_after);
  } else if (opt.release_after < 0) {
    std::snprintf(release_text, sizeof release_text, "%.2f s before the last word ends, the speech going on",
                  -opt.release_after);
  } else {
    std::snprintf(release_text, sizeof release_text, "as the last word ends");
  }
  std::printf("model %s, voice-activity model %s, %d processors, one pass on %d threads, tick %lld ms, key released %s%s",
              opt.model.filename().c_str(), opt.vad ? "on" : "off", processors, threads,
              static_cast<long long>(tick.count()), release_text,
              opt.polish ? ", polished by SmolLM2 135M (formal)" : "");
  if (opt.capture_delay_ms > 0) std::printf(", the microphone delivering %d ms late", opt.capture_delay_ms);
  std::printf("\n");
  std::vector<std::string> dictionary(bench::Dictionary().begin(), bench::Dictionary().end());
  if (opt.dictionary) {
    std::string listed;
    for (const auto& w : dictionary) listed += (listed.empty() ? "" : ", ") + w;
    std::printf("dictionary: %s\n", listed.c_str());
  }
  auto use_dictionary = [&](bool on) {
    auto store = app::testing::AppAccess::Settings(app);
    if (!store) return false;
    return store->Update([&](settings::Settings& s) {
      s.CustomWords = settings::TextList(on ? dictionary : std::vector<std::string>{});
    }).has_value();
  };
  if (!use_dictionary(false)) {
    std::fprintf(stderr, "the settings could not be changed\n");
    return 1;
  }

  // One dictation of an utterance: the pasted text (none when nothing was pasted in time), the
  // time from the release to the paste, and the recognitions it ran.
  struct Dictated {
    bool got = false;
    std::string text;
    clock_type::time_point released, pasted;
    std::vector<TimedRecognition::Call> calls;
  };
  auto dictate = [&](const std::vector<float>& utterance) -> std::optional<Dictated> {
    Dictated d;
    mic->Use(&utterance);
    recognition->TakeCalls();
    app.windows().ShowOverlay();
    if (app.dictation().StartTranscription("English") != "Transcription started") return std::nullopt;
    while (mic->Said() < ReleaseAt(utterance, opt)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.released = clock_type::now();
    app.dictation().StopTranscription();
    const auto give_up = d.released + std::chrono::seconds(120);
    while (!(d.got = pasted->Done(&d.pasted, &d.text)) && clock_type::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app.dictation().WaitForPipelines(std::chrono::seconds(120));
    d.calls = recognition->TakeCalls();
    return d;
  };
  // The words of `text` that the dictionary rewrites, as "was->now".
  auto rewritten = [&](const std::string& text) {
    const auto before = transcription::text::SplitWords(text);
    const std::string changed = transcription::ApplyCustomWords(text, dictionary, 0.4);
    const auto after = transcription::text::SplitWords(changed);
    std::string out;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
      if (before[i] != after[i]) out += std::string(out.empty() ? "" : ", ") + std::string(before[i]) + "->" + std::string(after[i]);
    }
    return out.empty() ? std::string("nothing") : out;
  };

  int failures = 0;
  for (bool busy : {false, true}) {
    if ((busy && !opt.busy) || (!busy && !opt.idle)) continue;
    std::optional<bench::BusyProcessors> spinners;
    if (busy) spinners.emplace(processors / 2);
    // Beside spinning processes a pass on every processor waits for the descheduled threads at
    // every step (minutes for a minute of speech): the pass runs on the processors they leave.
    plain.SetThreads(busy ? std::max(1, processors - static_cast<int>(spinners->count())) : threads);
    std::printf("\n== %s (load average %.1f at the start%s; one pass on %d threads)\n",
                busy ? "half the processors busy" : "idle", LoadAverage(),
                busy ? (", " + std::to_string(spinners->count()) + " spinning processes").c_str() : "",
                plain.Threads());
    std::printf("%-9s %6s %5s | %8s %8s%s | %4s %4s | %8s %8s %5s | %5s %6s %4s %6s\n", "paragraph", "audio", "words",
                "WER pass", "WER dict", opt.dictionary ? " +diction" : "", "rep", "nst", "stop>txt", "one pass", "ratio",
                "ticks", "max ms", "late", "final");
    std::vector<Row> rows;
    for (const Item& item : corpus) {
      const std::vector<float>& utterance = item.audio;
      auto d = dictate(utterance);
      if (!d) {
        std::fprintf(stderr, "the dictation did not start\n");
        return 1;
      }
      // --polish: the recognised words are judged (the history entry's original); the polish is
      // timed within the dictation and alone.
      const std::string pasted_text = d->text;
      TimedLlm::Call polish;
      double polish_alone = -1;
      if (language_model != nullptr) {
        polish = language_model->TakeLast();
        auto entries = app::testing::AppAccess::History(app)->GetAll();
        d->text = entries.empty() ? "" : entries.front().Original;
        if (polish.ms >= 0) {
          (void)language_model->Format("An unrelated sentence, so that the server keeps no prompt of the dictation.",
                                       polish.context);
          const auto start = clock_type::now();
          (void)language_model->Format(polish.text, polish.context);
          polish_alone = Ms(clock_type::now() - start);
          language_model->TakeLast();
        }
      }
      std::optional<Dictated> with;
      if (opt.dictionary) {
        use_dictionary(true);
        with = dictate(utterance);
        use_dictionary(false);
        if (!with) {
          std::fprintf(stderr, "the dictation did not start\n");
          return 1;
        }
      }

      // One pass over what was said before the release (all of it but when the key went up while
      // the speech went on).
      const std::vector<float> before_release(
          utterance.begin(),
          utterance.begin() + static_cast<std::ptrdiff_t>(std::min(utterance.size(), ReleaseAt(utterance, opt))));
      const auto pass_start = clock_type::now();
      const std::string pass_text = plain.Run(opt.release_after < 0 ? before_release : utterance);
      const double pass_ms = Ms(clock_type::now() - pass_start);

      const std::string& said = item.said;
      const std::string& text = d->text;
      Row r;
      r.name = item.name;
      r.names = item.names;
      r.seconds = static_cast<double>(utterance.size()) / kRate;
      r.words = static_cast<int>(velto::testing::NormalizedWords(said).size());
      r.wer_pass = velto::testing::WordErrorRate(said, pass_text);
      r.wer_dictation = velto::testing::WordErrorRate(said, text);
      if (with) r.wer_with_dictionary = velto::testing::WordErrorRate(said, with->text);
      r.repeated = velto::testing::RepeatedPhrases(said, text);
      r.nonspeech = velto::testing::NonSpeechTokens(text);
      r.repeated_pass = velto::testing::RepeatedPhrases(said, pass_text);
      r.nonspeech_pass = velto::testing::NonSpeechTokens(pass_text);
      const auto lost = velto::testing::MissingRuns(pass_text, text);
      const auto breaks = velto::testing::ExtraSentenceBreaks(pass_text, text);
      r.breaks = static_cast<int>(breaks.size());
      const auto repeated = velto::testing::RepeatedPhraseList(said, text);
      r.lost_runs = static_cast<int>(lost.size());
      r.stop_to_text = d->got ? Ms(d->pasted - d->released) : -1;
      r.one_pass = pass_ms;
      r.polish = polish.ms;
      r.polish_alone = polish_alone;
      r.polished = polish.ok;
      for (const auto& c : d->calls) {
        if (c.start < d->released) {
          ++r.ticks;
          r.max_tick = std::max(r.max_tick, c.ms);
          if (c.ms > static_cast<double>(tick.count())) ++r.late_ticks;
        } else {
          r.final_pass = c.ms;
        }
      }
      if (!d->got || (with && !with->got)) ++failures;
      char with_wer[32] = "";
      if (with) std::snprintf(with_wer, sizeof with_wer, " %8.3f", r.wer_with_dictionary);
      std::printf("%-9s %5.1fs %5d | %8.3f %8.3f%s | %4d %4d | %8.0f %8.0f %5.2f | %5d %6.0f %4d %6.0f\n", r.name.c_str(),
                  r.seconds, r.words, r.wer_pass, r.wer_dictation, with_wer, r.repeated, r.nonspeech, r.stop_to_text,
                  r.one_pass, r.stop_to_text / r.one_pass, r.ticks, r.max_tick, r.late_ticks, r.final_pass);
      std::printf("    dictation: %s\n    one pass:  %s\n", d->got ? text.c_str() : "(nothing pasted)",
                  pass_text.c_str());
      std::printf("    lost (3+ consecutive one-pass words missing): %s\n    repeated: %s\n",
                  velto::testing::ListOrNone(lost).c_str(), velto::testing::ListOrNone(repeated).c_str());
      std::printf("    sentence breaks and fragments one pass does not have: %s\n",
                  velto::testing::ListOrNone(breaks).c_str());
      if (with) {
        std::printf("    with the dictionary: %s\n    the dictionary rewrites in the dictation: %s\n",
                    with->got ? with->text.c_str() : "(nothing pasted)", rewritten(text).c_str());
      }
      if (language_model != nullptr) {
        std::printf("    polish: stop->pasted %.0f ms, the polish in it %.0f ms (%s), the polish alone %.0f ms; "
                    "stop->pasted less the polish %.0f ms\n    pasted:    %s\n",
                    r.stop_to_text, r.polish, polish.ok ? "polished" : "failed: plain text pasted", r.polish_alone,
                    r.stop_to_text - r.polish, pasted_text.c_str());
      }
      if (r.repeated_pass > 0 || r.nonspeech_pass > 0) {
        std::printf("    (one pass: %d repeated, %d non-speech)\n", r.repeated_pass, r.nonspeech_pass);
      }
      std::fflush(stdout);
      rows.push_back(r);
    }
    // Corpus totals: word errors over all words said (the paragraphs of the dictionary's words
    // apart).
    double words = 0, errors_pass = 0, errors_dictation = 0;
    int repeated = 0, nonspeech = 0, late = 0, ticks = 0, with_lost = 0, counted = 0, breaks = 0;
    double worst_short = 0, worst_long = 0, max_tick = 0, worst_above = -1;
    std::string worst_above_name;
    double errors_with[2] = {0, 0}, errors_without[2] = {0, 0}, words_of[2] = {0, 0};
    for (const auto& r : rows) {
      if (opt.dictionary) {
        words_of[r.names] += r.words;
        errors_without[r.names] += r.wer_dictation * r.words;
        errors_with[r.names] += r.wer_with_dictionary * r.words;
      }
      if (r.names) continue;
      ++counted;
      with_lost += r.lost_runs > 0;
      if (r.wer_dictation - r.wer_pass > worst_above) {
        worst_above = r.wer_dictation - r.wer_pass;
        worst_above_name = r.name;
      }
      words += r.words;
      errors_pass += r.wer_pass * r.words;
      errors_dictation += r.wer_dictation * r.words;
      repeated += r.repeated;
      nonspeech += r.nonspeech;
      breaks += r.breaks;
      late += r.late_ticks;
      ticks += r.ticks;
      max_tick = std::max(max_tick, r.max_tick);
      const double ratio = r.stop_to_text / r.one_pass;
      if (r.seconds < 30) worst_short = std::max(worst_short, ratio);
      if (r.seconds >= 60) worst_long = std::max(worst_long, ratio);
    }
    const double wer_pass = words > 0 ? errors_pass / words : 0;
    const double wer_dictation = words > 0 ? errors_dictation / words : 0;
    std::printf("total: %.0f words; WER one pass %.3f, dictation %.3f (difference %+.3f); repeated phrases %d; "
                "non-speech tokens %d\n",
                words, wer_pass, wer_dictation, wer_dictation - wer_pass, repeated, nonspeech);
    std::printf("       stop->text / one pass: at most %.2f under 30 s, at most %.2f at 60 s and over; "
                "rolling recognitions %d, slowest %.0f ms, %d longer than the tick\n",
                worst_short, worst_long, ticks, max_tick, late);
    std::printf("       lost runs of the one pass in %d of %d dictations; WER above one pass at most %+.3f (%s); "
                "sentence breaks and fragments one pass does not have: %d\n",
                with_lost, counted, worst_above, worst_above_name.c_str(), breaks);
    if (opt.dictionary) {
      auto rate = [](double errors, double n) { return n > 0 ? errors / n : 0.0; };
      std::printf("       dictionary: corpus (%.0f words) WER %.3f without, %.3f with (difference %+.3f); "
                  "its names and products (%.0f words) WER %.3f without, %.3f with\n",
                  words_of[0], rate(errors_without[0], words_of[0]), rate(errors_with[0], words_of[0]),
                  rate(errors_with[0], words_of[0]) - rate(errors_without[0], words_of[0]), words_of[1],
                  rate(errors_without[1], words_of[1]), rate(errors_with[1], words_of[1]));
    }
    if (opt.polish) {
      int polished = 0, asked = 0;
      double most_added = 0;
      for (const auto& r : rows) {
        if (r.polish < 0) continue;
        ++asked;
        polished += r.polished;
        most_added = std::max(most_added, r.stop_to_text - r.polish);
      }
      std::printf("       polish: %d of %d dictations polished (the rest pasted plain); stop->pasted less the polish "
                  "at most %.0f ms\n",
                  polished, asked, most_added);
    }
  }
  token.Cancel();
  app.ServiceShutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
