#include "transcription/recognition_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "logging/log.h"
#include "transcription/pauses.h"
#include "transcription/languages.h"
#include "transcription/speech_gate.h"
#include "transcription/text_util.h"

namespace velto::transcription {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPromptBytes = 200;
constexpr size_t kPromptSnippetBytes = 50;
// A recognition that finds the model released again between its reload and its locks (an idle
// unload in between) reloads it this many times before it gives up.
constexpr int kProcessAttempts = 10;
constexpr double kSampleRate = 16000.0;
// The recogniser hears at most 30 s at a time.
constexpr std::size_t kWindowSamples = 30 * 16000;
// Silence kept before the first and after the last speech the voice-activity model hears: the
// soft start and end of a word may lie below its threshold.
constexpr double kSpeechMarginSeconds = 0.3;
// Audio that begins less than this before its first speech is heard from its start, as one pass
// over it hears it: whisper base heard a read sentence whose first word came 0.58 s in from 0.28 s
// on as its second half alone ("Against the wizard..."), and from the start whole.
constexpr double kKeptLeadingSeconds = 1.0;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HardwareProfile DetectHardware(std::optional<double> window_seconds) {
  HardwareProfile hw;
  hw.CPUCores = LogicalProcessorCount();
  if (window_seconds) {
    const double w = *window_seconds;
    hw.PerformanceTier = w < 0.5 ? "ultra" : w < 1.0 ? "high" : w < 2.0 ? "medium" : "low";
  } else if (hw.CPUCores >= 8) {
    hw.PerformanceTier = "ultra";
  } else if (hw.CPUCores >= 6) {
    hw.PerformanceTier = "high";
  } else if (hw.CPUCores >= 4) {
    hw.PerformanceTier = "medium";
  } else {
    hw.PerformanceTier = "low";
  }
  return hw;
}

int SharedThreads(int free) {
  if (free <= 1) return 1;
  return std::min(kMaxThreads, free - (free + 3) / 4);
}

AdaptiveConfig GetAdaptiveConfig(const HardwareProfile& hw) {
  AdaptiveConfig cfg;
  cfg.Threads = SharedThreads(hw.CPUCores);
  cfg.BeamSize = 1;
  cfg.Temperature = kTemperature;
  return cfg;
}

void RecognitionSpeed::Note(double seconds, int threads) {
  if (seconds <= 0 || threads <= 0) return;
  const double cost = seconds * threads;
  // The newest recognitions weigh most: the machine's other work and its clock speed change.
  cost_ = cost_ ? 0.6 * *cost_ + 0.4 * cost : cost;
}

std::optional<double> RecognitionSpeed::WindowCost() const { return cost_; }

int RecognitionSpeed::ThreadsWithin(std::chrono::milliseconds within, int most) const {
  most = std::max(1, most);
  const double budget = std::chrono::duration<double>(within).count();
  if (!cost_ || budget <= 0) return most;
  const double needed = std::ceil(*cost_ / budget);
  return needed >= most ? most : std::max(1, static_cast<int>(needed));
}

RecognitionService::RecognitionService(RecognitionServiceOptions options)
    : options_(std::move(options)), processors_(options_.processor_load) {
  engine_ = options_.engine ? options_.engine : NewWhisperEngine();
  places_ = options_.places ? *options_.places : ModelPlaces::Default();
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  current_model_name_ = std::string(kDefaultModelName);
  model_path_ = GetModelPath(kDefaultModelName, places_);
  last_activity_ = options_.clock();
}

RecognitionService::~RecognitionService() {
  {
    std::lock_guard rest(rest_mu_);
    closing_ = true;
  }
  rest_stop_.Set();
  {
    std::unique_lock lock(model_mu_);
    StopIdleCheckerLocked();
    DropModel();
  }
  // Checkers have been told to stop and an unload finds nothing to do: every worker ends.
  workers_.JoinAll();
}

void RecognitionService::SetEventSink(EventSink* sink) { events_.SetSink(sink); }

void RecognitionService::FlushEvents() { events_.Flush(); }

void RecognitionService::Post(std::string name, Json payload) {
  events_.Post(std::move(name), std::move(payload));
}

void RecognitionService::PostSegment(const Segment& seg) {
  Post("transcription-segment",
       Json{{"text", seg.text}, {"start", seg.start}, {"end", seg.end}, {"timestamp", UnixNow()}});
}

std::string RecognitionService::CurrentModelName() {
  std::shared_lock lock(model_mu_);
  return current_model_name_;
}

// ---- model state ---------------------------------------------------------------------------

void RecognitionService::StoreModel(std::unique_ptr<SpeechModel> model,
                                      std::unique_ptr<DecoderSettings> context) {
  model_ = std::move(model);
  context_ = std::move(context);
  released_ = false;
  model_loaded_ = model_ != nullptr;
  context_loaded_ = context_ != nullptr;
  released_flag_ = false;
}

void RecognitionService::DropModel() {
  context_.reset();
  model_.reset();
  released_ = false;
  model_loaded_ = false;
  context_loaded_ = false;
  released_flag_ = false;
  std::lock_guard settings(settings_mu_);
  last_prompt_.clear();
}

Status RecognitionService::SetContextLanguage(DecoderSettings& s, const std::string& code) {
  // An English-only model knows no other language; it keeps "en" whatever is asked.
  if (model_ && !model_->IsMultilingual()) {
    s.language = "en";
    return Ok();
  }
  if (code != "auto" && !engine_->KnowsLanguage(code)) {
    return Fail("unsupported language: " + code);
  }
  s.language = code;
  return Ok();
}

void RecognitionService::ApplyVad(DecoderSettings& s, bool available) {
  if (available) {
    s.vad = true;
    s.vad_model_path = VadModelPath().string();
    s.vad_threshold = static_cast<float>(kVadThreshold);
    s.vad_min_speech_ms = kVadMinSpeechMs;
    s.vad_min_silence_ms = kVadMinSilenceMs;
  } else {
    s.vad = false;
    s.vad_model_path.clear();
  }
}

void RecognitionService::ConfigureNewContext(bool vad_available) {
  HardwareProfile hw = DetectHardware();
  logging::Info("hardware detected", {{"cpu_cores", hw.CPUCores}, {"tier", hw.PerformanceTier}});
  AdaptiveConfig cfg = GetAdaptiveConfig(hw);
  logging::Info("adaptive config", {{"threads", cfg.Threads},
                                    {"beam_size", cfg.BeamSize},
                                    {"temperature", cfg.Temperature}});
  std::lock_guard settings(settings_mu_);
  DecoderSettings& s = *context_;
  s.threads = cfg.Threads;
  logging::Info("set threads", {{"threads", s.threads}});
  s.translate = false;
  logging::Info("set translate", {{"translate", false}});
  (void)SetContextLanguage(s, "auto");
  logging::Info("set language", {{"language", "auto"}});
  s.max_segment_length = kMaxSegmentLength;
  logging::Info("set max segment length", {{"max_segment_length", kMaxSegmentLength}});
  s.beam_size = 1;
  logging::Info("set beam size", {{"beam_size", 1}});
  s.entropy_thold = static_cast<float>(kEntropyThold);
  logging::Info("set entropy threshold", {{"entropy_thold", kEntropyThold}});
  s.temperature = static_cast<float>(kTemperature);
  logging::Info("set temperature", {{"temperature", kTemperature}});
  s.temperature_inc = static_cast<float>(kTemperatureFallback);
  logging::Info("set temperature fallback", {{"temperature_fallback", kTemperatureFallback}});
  s.logprob_thold = static_cast<float>(kLogprobThold);
  s.no_speech_thold = static_cast<float>(kNoSpeechThold);
  s.suppress_nst = true;
  logging::Info("set non-speech handling", {{"suppress_non_speech_tokens", true},
                                            {"logprob_thold", kLogprobThold},
                                            {"no_speech_thold", kNoSpeechThold}});
  s.initial_prompt = std::string(kInitialPrompt);
  logging::Info("set initial prompt", {{"prompt", kInitialPrompt}});
  ApplyVad(s, vad_available);
  if (vad_available) {
    logging::Info("set VAD", {{"enabled", true},
                              {"model", s.vad_model_path},
                              {"threshold", kVadThreshold},
                              {"min_speech_ms", kVadMinSpeechMs},
                              {"min_silence_ms", kVadMinSilenceMs}});
  } else {
    logging::Info("set VAD", {{"enabled", false}, {"reason", "model missing"}});
  }
  s.token_timestamps = false;
  logging::Info("set token timestamps", {{"enabled", false}});
}

// ---- initialisation ------------------------------------------------------------------------

Status RecognitionService::Initialize(std::string_view model_name) {
  std::lock_guard load(load_mu_);
  return InitializeLocked(model_name);
}

Status RecognitionService::InitializeLocked(std::string_view model_name) {
  fs::path path;
  {
    std::unique_lock lock(model_mu_);
    current_model_name_ = model_name.empty() ? std::string(kDefaultModelName) : std::string(model_name);
    path = model_path_;
  }
  logging::Info("starting transcription service initialization");
  // The file is loaded without the model lock; it is taken only to put the model in place.
  auto loaded = LoadModelFile(path);
  if (!loaded) return std::unexpected(loaded.error());
  const bool vad = EnsureVadModel();
  {
    std::unique_lock lock(model_mu_);
    PutInPlace(std::move(*loaded), vad);
  }
  StartWarmUp();
  return Ok();
}

// Steps of a load that need no lock: the models directory, the file, the model and its context.
Result<RecognitionService::LoadedModel> RecognitionService::LoadModelFile(const fs::path& path) {
  LoadedModel loaded;
  try {
    logging::Info("initializing transcription service", {{"model_path", path}});
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return FailWrap("failed to create models directory " + dir.string(), ec.message());
      }
    }
    std::error_code check_error;
    switch (CheckFile(path, &check_error)) {
      case FileCheck::kMissing:
        logging::Warn("model not found, skipping auto-download", {{"path", path}});
        return Fail(ErrorKind::kNotFound, "model not found at " + path.string());
      case FileCheck::kError:
        return FailWrap("failed to check model file " + path.string(), check_error.message());
      case FileCheck::kExists:
        break;
    }
    logging::Info("model found", {{"path", path}});
    logging::Info("loading whisper model");
    auto model = engine_->Load(path);
    if (!model) return FailWrap("failed to load whisper model from " + path.string(), model.error());
    loaded.model = std::move(*model);
    logging::Info("whisper model loaded successfully");
    logging::Info("creating whisper context");
  } catch (const std::exception& e) {
    logging::Error("panic during transcription service initialization", {{"panic", e.what()}});
    return Fail(std::string("panic during initialization: ") + e.what());
  }
  try {
    auto context = loaded.model->NewContext();
    if (!context) return FailWrap("failed to create whisper context", context.error());
    loaded.context = std::make_unique<DecoderSettings>(std::move(*context));
    logging::Info("whisper context created successfully");
  } catch (const std::exception& e) {
    logging::Error("panic during context creation", {{"panic", e.what()}});
    return Fail(std::string("panic during context creation: ") + e.what());
  }
  return loaded;
}

// The caller holds model_mu_ in write mode. Once model and context are in place the service can
// transcribe with what was set, even when a fault interrupts the settings.
void RecognitionService::PutInPlace(LoadedModel loaded, bool vad_available) {
  logging::Info("about to assign model and context");
  StoreModel(std::move(loaded.model), std::move(loaded.context));
  {
    // What the machine's speed was for another model says nothing about this one.
    std::lock_guard speed(speed_mu_);
    speed_ = RecognitionSpeed{};
  }
  logging::Info("model and context assigned successfully");
  try {
    logging::Info("configuring whisper context");
    ConfigureNewContext(vad_available);
    logging::Info("whisper transcription service initialized successfully");
  } catch (const std::exception& e) {
    logging::Error("panic during context creation", {{"panic", e.what()}});
  }
}

bool RecognitionService::IsInitialized() {
  const bool model = model_loaded_.load();
  const bool context = context_loaded_.load();
  const bool result = (model && context) || released_flag_.load();
  logging::Info("IsInitialized called",
                {{"model_loaded", model}, {"context_loaded", context}, {"result", result}});
  return result;
}

// ---- language and prompt -------------------------------------------------------------------

Status RecognitionService::SetLanguage(std::string_view language_name) {
  if (released_flag_.load()) {
    if (auto st = EnsureModelLoaded(); !st) return st;
  }
  std::shared_lock lock(model_mu_);
  if (!context_) return Fail("transcription service not initialized");
  const std::string code = GetLanguageCode(language_name);
  logging::Info("setting language", {{"language", language_name}, {"code", code}});
  std::lock_guard settings(settings_mu_);
  return SetContextLanguage(*context_, code);
}

std::vector<std::string> RecognitionService::GetLanguages() {
  std::shared_lock lock(model_mu_);
  if (!model_) return {"en"};
  return engine_->LanguageCodes();
}

void RecognitionService::ResetPromptContext() {
  std::shared_lock lock(model_mu_);
  std::lock_guard settings(settings_mu_);
  last_prompt_.clear();
  if (context_) {
    context_->initial_prompt = std::string(kInitialPrompt);
    logging::Info("reset prompt context to default");
  }
}

void RecognitionService::UpdatePromptContext(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > kMaxPromptBytes) text = text.substr(text.size() - kMaxPromptBytes);
  std::shared_lock lock(model_mu_);
  std::lock_guard settings(settings_mu_);
  last_prompt_ = std::string(text);
  if (context_) {
    context_->initial_prompt = last_prompt_;
    std::string_view snippet = text;
    if (snippet.size() > kPromptSnippetBytes) snippet = snippet.substr(snippet.size() - kPromptSnippetBytes);
    logging::InfoText("updated prompt context", snippet);
  }
}

std::string RecognitionService::PromptForTesting() {
  std::lock_guard settings(settings_mu_);
  return last_prompt_;
}

std::optional<DecoderSettings> RecognitionService::SettingsForTesting() {
  std::shared_lock lock(model_mu_);
  std::lock_guard settings(settings_mu_);
  if (!context_) return std::nullopt;
  return *context_;
}

// ---- recognition ---------------------------------------------------------------------------

Result<Recognition> RecognitionService::Process(std::span<const float> samples) {
  return Recognize(samples, RecognitionRequest{});
}

RecognitionService::SpeechPart RecognitionService::FindSpeech(std::span<const float> samples,
                                                                  const DecoderSettings& s, bool whole,
                                                                  float loud) {
  const double seconds = static_cast<double>(samples.size()) / kSampleRate;
  SpeechPart part;
  Result<std::vector<SpeechSpan>> spans = Fail("no voice-activity model");
  if (s.vad && !s.vad_model_path.empty()) {
    spans = engine_->SpeechSpans(s.vad_model_path, samples, s);
    if (!spans) logging::Warn("voice-activity detection failed", {{"error", spans.error()}});
  }
  if (!spans) {
    part.pieces.push_back({0, samples.size()});
    part.pauses = QuietStretches(samples);
    return part;
  }
  part.heard_by_model = true;
  std::vector<Span> speech = *spans;
  if (loud > 0) {
    // Loud stretches outside the speech the model heard: possible words it missed.
    constexpr double kLeastLoudSeconds = 0.1;
    std::vector<Span> heard;
    double from = 0;
    for (const Pause& quiet : QuietStretches(samples, 0.01, loud)) {
      if (quiet.start - from >= kLeastLoudSeconds) heard.push_back({from, quiet.start});
      from = quiet.end;
    }
    if (seconds - from >= kLeastLoudSeconds) heard.push_back({from, seconds});
    const double model_from = speech.empty() ? seconds : speech.front().start;
    const double model_to = speech.empty() ? 0 : speech.back().end;
    std::vector<Span> before, after;
    for (const Span& l : heard) {
      if (l.start < model_from) before.push_back({l.start, std::min(l.end, model_from)});
      if (l.end > model_to && !speech.empty()) after.push_back({std::max(l.start, model_to), l.end});
    }
    if (!before.empty() || !after.empty()) {
      if (speech.empty()) {
        part.heard_by_model = false;  // the recogniser judges whether it is speech
        logging::Info("loud audio the voice-activity model heard no speech in: the recogniser judges it",
                      {{"seconds", seconds}});
      }
      before.insert(before.end(), speech.begin(), speech.end());
      before.insert(before.end(), after.begin(), after.end());
      speech = std::move(before);
    }
  }
  part.pauses = PausesAround(speech, seconds);
  if (speech.empty()) return part;
  auto at = [&](double t) {
    const double i = std::round(t * kSampleRate);
    return static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(samples.size())));
  };
  for (const SpeechSpan& span : speech) {
    const bool lead = part.pieces.empty() && span.start < kKeptLeadingSeconds;
    const std::size_t first = lead ? 0 : at(span.start - kSpeechMarginSeconds);
    const std::size_t last = std::max(first, at(span.end + kSpeechMarginSeconds));
    if (first == last) continue;
    if (!part.pieces.empty() && (whole || first <= part.pieces.back().last)) {
      part.pieces.back().last = std::max(part.pieces.back().last, last);
    } else {
      part.pieces.push_back({first, last});
    }
  }
  return part;
}

Result<std::optional<std::vector<Span>>> RecognitionService::SpeechIn(std::span<const float> samples) {
  DecoderSettings settings;
  {
    std::shared_lock lock(model_mu_);
    if (!context_) return Fail("transcription service not initialized");
    std::lock_guard guard(settings_mu_);
    settings = *context_;
  }
  if (!settings.vad || settings.vad_model_path.empty()) return std::optional<std::vector<Span>>();
  auto spans = engine_->SpeechSpans(settings.vad_model_path, samples, settings);
  if (!spans) return std::unexpected(spans.error());
  return std::optional<std::vector<Span>>(std::move(*spans));
}

Result<Recognition> RecognitionService::Recognize(std::span<const float> samples,
                                                   const RecognitionRequest& request) {
  for (int attempt = 1;; ++attempt) {
    if (auto st = EnsureModelLoaded(); !st) return std::unexpected(st.error());
    UpdateActivityTime();

    waiting_.fetch_add(1);
    std::unique_lock process(process_mu_);
    waiting_.fetch_sub(1);
    std::shared_lock lock(model_mu_);
    if (!model_ || !context_) {
      // Released again between the reload and taking the locks: load it once more.
      lock.unlock();
      process.unlock();
      if (attempt < kProcessAttempts) continue;
      return FailWrap("failed to process audio", "transcription service not initialized");
    }
    DecoderSettings settings;
    {
      std::lock_guard guard(settings_mu_);
      settings = *context_;
    }
    const std::string set_language = settings.language == "auto" ? "" : settings.language;
    if (samples.empty()) {
      // Nothing to recognise: the engine is never called with zero samples.
      return Recognition{"", set_language, {}, {}, false};
    }
    // A recording within one window is heard as a plain block is: its speech alone, one segment.
    // Heard whole, with the recogniser's timestamps, it may skip a soft voice after a loud one.
    const bool recording = request.recording && !request.words && samples.size() > kWindowSamples;
    if (request.words || recording || !request.prompt.empty()) settings.initial_prompt = request.prompt;
    settings.abandon = request.abandon;
    settings.threads = ThreadsFor(request.within);
    std::vector<Pause> pauses;
    // The voice-activity model, when present, says where the speech is; the recogniser is asked
    // only about that, never to hear words in silence, and its own voice-activity pass is not
    // used. Without the model it is asked only about audio that may hold speech, and what it
    // writes is dropped when it judges the audio to hold none: it writes words even into
    // silence and noise.
    // With words, the times of the words must be those of the samples given: the block runs
    // from the first speech to the last. A plain request hears the speech alone, joined, the
    // long pauses between left out; a recording longer than a window is heard whole.
    SpeechPart part = FindSpeech(samples, settings, request.words, request.loud);
    settings.vad = false;
    if (request.words) {
      settings.token_timestamps = true;
      // Word times are anchored on the segment's end timestamp: one segment per block would end
      // at the window's 30 s, and segments cut at a length could split a word.
      settings.single_segment = false;
      settings.max_segment_length = 0;
      pauses = std::move(part.pauses);
    }
    const bool heard_by_model = part.heard_by_model;
    if (part.pieces.empty()) return Recognition{"", set_language, {}, std::move(pauses), false};
    // A recording is heard whole, as one pass hears it: where its windows begin decides what the
    // recogniser writes in them, and a block cut at the speech can lose a window's sentences.
    if (recording) part.pieces = {{0, samples.size()}};
    std::span<const float> block = samples.subspan(part.pieces.front().first,
                                                   part.pieces.front().last - part.pieces.front().first);
    std::vector<float> joined;
    if (part.pieces.size() > 1) {
      for (const auto& piece : part.pieces) {
        joined.insert(joined.end(), samples.begin() + static_cast<std::ptrdiff_t>(piece.first),
                      samples.begin() + static_cast<std::ptrdiff_t>(piece.last));
      }
      block = joined;
    }
    // A time in the block as a time in the samples.
    auto source_time = [&part](double t) {
      double block_start = 0;
      const SpeechPart::Piece* in = &part.pieces.front();
      for (const auto& piece : part.pieces) {
        const double length = static_cast<double>(piece.last - piece.first) / kSampleRate;
        in = &piece;
        if (t < block_start + length) break;
        if (&piece != &part.pieces.back()) block_start += length;
      }
      return static_cast<double>(in->first) / kSampleRate + (t - block_start);
    };
    if (!heard_by_model && !MayHoldSpeech(block)) {
      logging::Info("no speech to recognise: the audio is silent or a steady noise",
                    {{"seconds", static_cast<double>(block.size()) / kSampleRate}});
      return Recognition{"", set_language, {}, std::move(pauses), false};
    }
    // The recogniser's judgement covers one window: longer audio is only gated by loudness.
    const bool ask_no_speech = !heard_by_model && block.size() <= kWindowSamples;
    // One segment for each 30 s window loses what the recogniser had not written by a window's
    // end: a longer block, and a recording, are heard window after window from where its
    // timestamps say it stopped writing. Where its no-speech judgement is asked the block stays
    // one window, the window that judgement reads.
    if (!request.words && (block.size() > kWindowSamples || recording) && !ask_no_speech) {
      settings.single_segment = false;
    }

    std::vector<Segment> segments;
    const bool has_sink = events_.HasSink();
    Status st;
    // Whatever the outcome, the recogniser's working memory is let go after a rest.
    struct RestAfter {
      RecognitionService* service;
      ~RestAfter() { service->NoteRecognitionEnd(); }
    } rest_after{this};
    recognizing_ = true;
    last_threads_ = settings.threads;
    const auto transcribe_start = std::chrono::steady_clock::now();
    try {
      st = model_->Transcribe(settings, block, [&](const Segment& found) {
        Segment seg = found;
        seg.start = source_time(seg.start);
        seg.end = source_time(seg.end);
        for (auto& w : seg.words) {
          w.start = source_time(w.start);
          w.end = source_time(w.end);
        }
        if (has_sink && !ask_no_speech) PostSegment(seg);
        logging::InfoText("transcription segment", seg.text, {{"start", seg.start}, {"end", seg.end}});
        segments.push_back(std::move(seg));
      });
    } catch (const std::exception& e) {
      st = Fail(e.what());
    }
    recognizing_ = false;
    if (!st) return FailWrap("failed to process audio", st.error());
    if (block.size() <= kWindowSamples) {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - transcribe_start).count();
      std::lock_guard speed(speed_mu_);
      speed_.Note(took, settings.threads);
    }

    Recognition out;
    if (ask_no_speech) {
      const double no_speech = model_->NoSpeechProbability();
      if (no_speech > kNoSpeechThold) {
        logging::Info("no speech heard: nothing recognised",
                      {{"no_speech_prob", no_speech}, {"segments_dropped", segments.size()}});
        segments.clear();
        out.speech = false;
      }
      if (has_sink) {
        for (const auto& seg : segments) PostSegment(seg);
      }
    }
    out.pauses = std::move(pauses);
    // A recording's segments are written one after the other, each with its own leading blank,
    // as one pass writes them.
    std::string built;
    for (auto& seg : segments) {
      built += seg.text;
      if (!recording) built += ' ';
      for (auto& w : seg.words) out.words.push_back(std::move(w));
    }
    out.text = std::string(text::TrimSpace(built));
    if (has_sink && !segments.empty()) {
      Post("transcription-complete", Json{{"text", out.text},
                                          {"segments", segments.size()},
                                          {"timestamp", UnixNow()}});
    }
    // The language set for the run, or the detected one; asking the library alone would answer
    // its default when voice-activity detection found no speech and nothing was decoded.
    out.language = settings.language != "auto" ? settings.language : model_->LastLanguage();
    logging::Info("detected language", {{"language", out.language}, {"threads", settings.threads}});
    return out;
  }
}

int RecognitionService::ThreadsFor(std::chrono::milliseconds within) {
  const int free = processors_.Free();
  // The user waits for it: every free processor, and at least half of those allowed however busy
  // other programs keep them (on one thread a recognition of a few seconds took twenty).
  if (within.count() <= 0) return std::max(free, (processors_.Allowed() + 1) / 2);
  std::lock_guard speed(speed_mu_);
  return speed_.ThreadsWithin(within, SharedThreads(free));
}

void RecognitionService::StartWarmUp() {
  if (!options_.warm_up.value_or(options_.engine == nullptr)) return;
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard speed(speed_mu_);
    warm_up_done_ = done;
  }
  workers_.Start([this, done] {
    try {
      WarmUp();
    } catch (const std::exception& e) {
      logging::Warn("speed measurement failed", {{"error", e.what()}});
    }
    done->Set();
  });
}

void RecognitionService::WarmUp() {
  std::unique_lock process(process_mu_);
  std::shared_lock lock(model_mu_);
  if (!model_ || !context_) return;
  DecoderSettings settings;
  {
    std::lock_guard guard(settings_mu_);
    settings = *context_;
  }
  settings.vad = false;
  settings.initial_prompt.clear();
  settings.language = "en";  // no language detection: it would be timed as well
  settings.threads = processors_.Free();
  settings.abandon = [this] { return waiting_.load() > 0 || closing_.load(); };
  const std::vector<float> silence(static_cast<std::size_t>(kSampleRate), 0.0f);
  const auto start = std::chrono::steady_clock::now();
  Status st = model_->Transcribe(settings, silence, SegmentCallback{});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    logging::Info("speed measurement given up", {{"reason", st.error()}});
    return;
  }
  double window_seconds;
  {
    std::lock_guard speed(speed_mu_);
    speed_.Note(took, settings.threads);
    window_seconds = *speed_.WindowCost() / processors_.Allowed();
  }
  const HardwareProfile hw = DetectHardware(window_seconds);
  logging::Info("recognition speed measured", {{"window_ms", std::lround(took * 1000)},
                                               {"threads", settings.threads},
                                               {"tier", hw.PerformanceTier}});
  // The buffers the measurement filled stay out of an idle Velto; a dictation's start makes
  // them again.
  model_->ReleaseWorkingMemory();
}

void RecognitionService::PrepareToRecognize() {
  waiting_.fetch_add(1);  // the warm-up gives way
  std::unique_lock process(process_mu_);
  waiting_.fetch_sub(1);
  std::shared_lock lock(model_mu_);
  if (!model_) return;
  const auto start = std::chrono::steady_clock::now();
  model_->PrepareWorkingMemory();
  logging::Info("recogniser's working memory ready",
                {{"ms", std::lround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count())}});
  NoteRecognitionEnd();  // let go again after a rest when no recognition follows
}

void RecognitionService::NoteRecognitionEnd() {
  std::lock_guard rest(rest_mu_);
  last_recognition_end_ = std::chrono::steady_clock::now();
  if (rest_watch_ || closing_.load()) return;
  rest_watch_ = true;
  workers_.Start([this] { RestWatch(); });
}

void RecognitionService::RestWatch() {
  const auto rest = options_.working_memory_rest;
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard guard(rest_mu_);
      due = last_recognition_end_ + rest;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      if (rest_stop_.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(due - now))) break;
      continue;
    }
    // No recognition runs while process_mu_ is held; one that ended meanwhile keeps the memory.
    std::unique_lock process(process_mu_);
    std::shared_lock lock(model_mu_);
    {
      std::lock_guard guard(rest_mu_);
      if (std::chrono::steady_clock::now() < last_recognition_end_ + rest) continue;
      rest_watch_ = false;
    }
    if (model_) {
      model_->ReleaseWorkingMemory();
      logging::Info("recogniser at rest: its working memory is let go",
                    {{"rest_s", std::chrono::duration<double>(rest).count()}});
    }
    return;
  }
  std::lock_guard guard(rest_mu_);
  rest_watch_ = false;
}

void RecognitionService::WaitForWarmUpForTesting() {
  std::shared_ptr<Signal> done;
  {
    std::lock_guard speed(speed_mu_);
    done = warm_up_done_;
  }
  if (done) done->Wait();
}

Status RecognitionService::Close() {
  // A load under way finishes first, so that nothing is put in place after the close.
  std::lock_guard load(load_mu_);
  std::unique_lock lock(model_mu_);
  StopIdleCheckerLocked();
  DropModel();
  logging::Info("whisper transcription service closed");
  lock.unlock();
  workers_.Reap();
  return Ok();
}

}  // namespace velto::transcription
