#include "transcription/whisper_engine.h"

#include "transcription/whisper_params.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <malloc.h>
#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "logging/log.h"
#include "transcription/graph_abort.h"

namespace velto::transcription {
namespace {

// Recognitions that their caller is abandoning on purpose: the library reports the abort as a
// failure ("failed to encode"), which is no fault of ours. Recognitions run one at a time.
std::atomic<int> g_abandoning{0};

// whisper.cpp and ggml print a great deal on their own; only their errors reach our log, and
// those of a deliberate abort only at Debug level.
void LibraryLog(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  if (g_abandoning.load() > 0) {
    logging::Debug("whisper library stopped: the recognition was abandoned", {{"text", line}});
  } else {
    logging::Error("whisper library error", {{"text", line}});
  }
}

// A recognition's abandon check as the library asks it; remembers a yes, so that what the
// library logs about the abort is known to be deliberate until the recognition returns.
class AbandonWatch {
 public:
  explicit AbandonWatch(const std::function<bool()>* abandon) : abandon_(abandon) {}
  ~AbandonWatch() {
    if (abandoned_.load()) g_abandoning.fetch_sub(1);
  }
  AbandonWatch(const AbandonWatch&) = delete;
  AbandonWatch& operator=(const AbandonWatch&) = delete;

  static bool Asked(void* data) {
    auto* watch = static_cast<AbandonWatch*>(data);
    if (!(*watch->abandon_)()) return false;
    if (!watch->abandoned_.exchange(true)) g_abandoning.fetch_add(1);
    return true;
  }
  // Whether the library was told to stop: an abandon check may answer differently when asked
  // again after the recognition returned.
  bool Abandoned() const { return abandoned_.load(); }

 private:
  const std::function<bool()>* abandon_;
  std::atomic<bool> abandoned_{false};
};

void PrepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(&LibraryLog, nullptr);
    ggml_backend_load_all();
    if (GraphAbortAvailable()) {
      logging::Info("an abandoned recognition stops between two steps of its computation");
    } else {
      logging::Warn("an abandoned recognition stops only between the recogniser's stages: "
                    "its computation does not pass through this program");
    }
  });
}

// The thread that asks the library to compute (RunLibraryComputation). It lives as long as the
// process; work is done one piece at a time, in the order it comes.
class ComputeThread {
 public:
  static ComputeThread& Get() {
    static ComputeThread* const thread = new ComputeThread();  // never ends before the process
    return *thread;
  }

  void Run(const std::function<void()>& work) {
    if (std::this_thread::get_id() == id_) {
      work();  // a computation's own callback
      return;
    }
    std::exception_ptr fault;
    bool done = false;
    std::unique_lock lock(mu_);
    jobs_.push_back({&work, &fault, &done});
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return done; });
    lock.unlock();
    if (fault) std::rethrow_exception(fault);
  }

 private:
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr* fault;
    bool* done;
  };

  ComputeThread() {
    std::thread t([this] { Loop(); });
    id_ = t.get_id();
    t.detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !jobs_.empty(); });
      const Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        (*job.work)();
      } catch (...) {
        *job.fault = std::current_exception();
      }
      lock.lock();
      *job.done = true;
      done_cv_.notify_all();
    }
  }

  std::thread::id id_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Job> jobs_;  // guarded by mu_
};

// The model's weights (the context) stay loaded; the state a transcription works in is made for
// the first transcription after a release (or ahead of it) and kept until the next release.
class WhisperModel final : public SpeechModel {
 public:
  explicit WhisperModel(whisper_context* ctx) : ctx_(ctx) {}
  ~WhisperModel() override {
    if (state_ != nullptr) whisper_free_state(state_);
    whisper_free(ctx_);
  }
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  bool IsMultilingual() const override { return whisper_is_multilingual(ctx_) != 0; }

  Result<DecoderSettings> NewContext() override {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    DecoderSettings s;
    s.threads = LogicalProcessorCount();
    s.translate = false;
    s.language = IsMultilingual() ? "auto" : "en";
    s.max_segment_length = p.max_len;
    s.beam_size = p.beam_search.beam_size;
    s.entropy_thold = p.entropy_thold;
    s.temperature = p.temperature;
    s.temperature_inc = p.temperature_inc;
    s.logprob_thold = p.logprob_thold;
    s.no_speech_thold = p.no_speech_thold;
    s.suppress_nst = p.suppress_nst;
    s.initial_prompt = p.initial_prompt != nullptr ? p.initial_prompt : "";
    s.token_timestamps = p.token_timestamps;
    s.vad = false;
    s.vad_threshold = p.vad_params.threshold;
    s.vad_min_speech_ms = p.vad_params.min_speech_duration_ms;
    s.vad_min_silence_ms = p.vad_params.min_silence_duration_ms;
    return s;
  }

  Status Transcribe(const DecoderSettings& s, std::span<const float> samples,
                    const SegmentCallback& on_segment) override {
    if (samples.empty()) return Fail("no samples");
    whisper_full_params p = MakeWhisperParams(s);

    CallbackState state{&on_segment, s.token_timestamps, {}};
    p.new_segment_callback = &WhisperModel::OnNewSegment;
    p.new_segment_callback_user_data = &state;
    AbandonWatch watch(&s.abandon);
    if (s.abandon) {
      p.abort_callback = &AbandonWatch::Asked;
      p.abort_callback_user_data = &watch;
    }

    threads_ = std::max(1, s.threads);
    int rc = -1;
    RunLibraryComputation([&] {
      // The abandon check is asked between the nodes of every graph as well, not only between
      // the recogniser's stages: an abandoned recognition lets go of the processors at once.
      std::optional<GraphAbortScope> between_nodes;
      if (s.abandon) between_nodes.emplace(&AbandonWatch::Asked, &watch);
      if (state_ == nullptr) state_ = whisper_init_state(ctx_);
      if (state_ == nullptr) return;
      rc = whisper_full_with_state(ctx_, state_, p, samples.data(), static_cast<int>(samples.size()));
    });
    if (state_ == nullptr) return Fail("the recogniser's working memory could not be made");
    if (rc != 0 && (watch.Abandoned() || (s.abandon && s.abandon()))) {
      return Fail(ErrorKind::kCancelled, "recognition abandoned");
    }
    if (state.fault) {
      try {
        std::rethrow_exception(state.fault);
      } catch (const std::exception& e) {
        return Fail(std::string("segment handler failed: ") + e.what());
      } catch (...) {
        return Fail("segment handler failed");
      }
    }
    if (rc != 0) return Fail("whisper_full failed with code " + std::to_string(rc));
    return Ok();
  }

  std::string LastLanguage() override {
    if (state_ == nullptr) return "";
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state_));
    return code != nullptr ? code : "";
  }

  // The library's own figure is taken after the whole prompt, where the no-speech token is all
  // but ruled out (it answers about 0 even for silence); the model judges it right after the
  // start-of-transcript token. One decoder step over the encoded audio the transcription left.
  double NoSpeechProbability() override {
    if (state_ == nullptr) return 0;
    const whisper_token start = whisper_token_sot(ctx_);
    int rc = -1;
    RunLibraryComputation([&] { rc = whisper_decode_with_state(ctx_, state_, &start, 1, 0, threads_); });
    if (rc != 0) return 0;
    const float* logits = whisper_get_logits_from_state(state_);
    const int n = whisper_n_vocab(ctx_);
    const int no_speech = whisper_token_nosp(ctx_);
    if (logits == nullptr || no_speech < 0 || no_speech >= n) return 0;
    const float top = *std::max_element(logits, logits + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i] - top));
    return std::exp(static_cast<double>(logits[no_speech] - top)) / sum;
  }

  void PrepareWorkingMemory() override {
    RunLibraryComputation([&] {
      if (state_ == nullptr) state_ = whisper_init_state(ctx_);
    });
  }

  void ReleaseWorkingMemory() override {
    RunLibraryComputation([&] {
      if (state_ != nullptr) whisper_free_state(state_);
      state_ = nullptr;
      // The freed buffers, and what the computation's threads allocated, go back to the system
      // rather than staying with the allocator.
      malloc_trim(0);
    });
  }

 private:
  struct CallbackState {
    const SegmentCallback* on_segment;
    bool words;
    std::exception_ptr fault;
  };

  // The words of a segment from its text tokens: a token that starts with a blank starts a new
  // word; special tokens (end of text, timestamps, ...) are skipped. Times in seconds.
  static std::vector<Word> SegmentWords(whisper_context* ctx, whisper_state* st, int segment) {
    std::vector<Word> words;
    const whisper_token eot = whisper_token_eot(ctx);
    const int n = whisper_full_n_tokens_from_state(st, segment);
    for (int j = 0; j < n; ++j) {
      whisper_token_data data = whisper_full_get_token_data_from_state(st, segment, j);
      if (data.id >= eot) continue;
      const char* piece = whisper_full_get_token_text_from_state(ctx, st, segment, j);
      std::string_view text = piece != nullptr ? piece : "";
      if (text.empty()) continue;
      const double t0 = static_cast<double>(data.t0) / 100.0;
      const double t1 = static_cast<double>(data.t1) / 100.0;
      const bool starts_word = text.front() == ' ' || words.empty();
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      if (starts_word) {
        if (text.empty()) continue;
        words.push_back({std::string(text), t0, t1});
      } else {
        words.back().text += text;
        words.back().end = std::max(words.back().end, t1);
      }
    }
    return words;
  }

  // Runs inside whisper_full: nothing may be thrown back through the library's frames.
  static void OnNewSegment(whisper_context* ctx, whisper_state* st, int n_new, void* user) {
    auto* state = static_cast<CallbackState*>(user);
    if (state->fault || state->on_segment == nullptr || !*state->on_segment) return;
    try {
      int total = whisper_full_n_segments_from_state(st);
      for (int i = total - n_new; i < total; ++i) {
        if (i < 0) continue;
        const char* text = whisper_full_get_segment_text_from_state(st, i);
        Segment seg;
        seg.text = text != nullptr ? text : "";
        seg.start = static_cast<double>(whisper_full_get_segment_t0_from_state(st, i)) / 100.0;
        seg.end = static_cast<double>(whisper_full_get_segment_t1_from_state(st, i)) / 100.0;
        if (state->words) {
          seg.words = SegmentWords(ctx, st, i);
          if (!seg.words.empty()) seg.words.back().segment_end = true;
        }
        (*state->on_segment)(seg);
      }
    } catch (...) {
      state->fault = std::current_exception();
    }
  }

  whisper_context* ctx_;
  // Made and freed on the library's computing thread; read by the model's user between
  // transcriptions.
  whisper_state* state_ = nullptr;
  int threads_ = 1;  // those of the last transcription
};

class WhisperEngine final : public SpeechEngine {
 public:
  Result<std::unique_ptr<SpeechModel>> Load(const std::filesystem::path& path) override {
    PrepareLibrary();
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params());
    if (ctx == nullptr) return Fail("the file is not a loadable whisper model");
    return std::make_unique<WhisperModel>(ctx);
  }

  std::vector<std::string> LanguageCodes() override {
    std::vector<std::string> out;
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
      const char* code = whisper_lang_str(id);
      if (code != nullptr && whisper_lang_id(code) >= 0) out.emplace_back(code);
    }
    return out;
  }

  // Looked up in the table rather than through whisper_lang_id, which logs an error for every
  // unknown text.
  bool KnowsLanguage(const std::string& code) override {
    std::call_once(codes_once_, [this] { codes_ = LanguageCodes(); });
    for (const auto& c : codes_) {
      if (c == code) return true;
    }
    return false;
  }

  Result<std::vector<SpeechSpan>> SpeechSpans(const std::filesystem::path& model,
                                              std::span<const float> samples,
                                              const DecoderSettings& s) override {
    PrepareLibrary();
    std::lock_guard lock(vad_mu_);
    if (vad_ == nullptr || vad_path_ != model) {
      vad_.reset();
      whisper_vad_context_params cp = whisper_vad_default_context_params();
      cp.n_threads = 1;
      vad_.reset(whisper_vad_init_from_file_with_params(model.c_str(), cp));
      if (vad_ == nullptr) return Fail("the voice-activity model did not load");
      vad_path_ = model;
    }
    std::vector<SpeechSpan> spans;
    if (samples.empty()) return spans;
    whisper_vad_params vp = whisper_vad_default_params();
    vp.threshold = s.vad_threshold;
    vp.min_speech_duration_ms = s.vad_min_speech_ms;
    vp.min_silence_duration_ms = s.vad_min_silence_ms;
    std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> found(nullptr,
                                                                                    &whisper_vad_free_segments);
    RunLibraryComputation([&] {
      found.reset(whisper_vad_segments_from_samples(vad_.get(), vp, samples.data(), static_cast<int>(samples.size())));
    });
    if (found == nullptr) return Fail("voice-activity detection failed");
    const int n = whisper_vad_segments_n_segments(found.get());
    for (int i = 0; i < n; ++i) {
      // The library answers in hundredths of a second.
      spans.push_back({whisper_vad_segments_get_segment_t0(found.get(), i) / 100.0,
                       whisper_vad_segments_get_segment_t1(found.get(), i) / 100.0});
    }
    return spans;
  }

 private:
  std::once_flag codes_once_;
  std::vector<std::string> codes_;
  // The voice-activity context is kept between calls; one detection at a time.
  std::mutex vad_mu_;
  std::unique_ptr<whisper_vad_context, decltype(&whisper_vad_free)> vad_{nullptr, &whisper_vad_free};
  std::filesystem::path vad_path_;
};

}  // namespace

namespace {

bool AbandonRequested(void* data) {
  const auto* abandon = static_cast<const std::function<bool()>*>(data);
  return (*abandon)();
}

}  // namespace

whisper_full_params MakeWhisperParams(const DecoderSettings& s) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = s.threads;
  p.translate = s.translate;
  p.no_context = true;
  p.single_segment = s.single_segment;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.language = s.language.c_str();
  p.detect_language = false;
  p.max_len = s.max_segment_length;
  p.beam_search.beam_size = s.beam_size;
  p.entropy_thold = s.entropy_thold;
  p.temperature = s.temperature;
  p.temperature_inc = s.temperature_inc;
  p.logprob_thold = s.logprob_thold;
  p.no_speech_thold = s.no_speech_thold;
  p.suppress_nst = s.suppress_nst;
  p.initial_prompt = s.initial_prompt.empty() ? nullptr : s.initial_prompt.c_str();
  p.token_timestamps = s.token_timestamps;
  p.vad = s.vad && !s.vad_model_path.empty();
  p.vad_model_path = p.vad ? s.vad_model_path.c_str() : nullptr;
  p.vad_params.threshold = s.vad_threshold;
  p.vad_params.min_speech_duration_ms = s.vad_min_speech_ms;
  p.vad_params.min_silence_duration_ms = s.vad_min_silence_ms;
  if (s.abandon) {
    p.abort_callback = &AbandonRequested;
    p.abort_callback_user_data = const_cast<std::function<bool()>*>(&s.abandon);
  }
  return p;
}

std::shared_ptr<SpeechEngine> NewWhisperEngine() { return std::make_shared<WhisperEngine>(); }

void RunLibraryComputation(const std::function<void()>& work) { ComputeThread::Get().Run(work); }

int LogicalProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace velto::transcription
