// Dictation start, the rolling transcription loop, the stop and the test-mode stop, the hotkey
// handlers, and the text routines shared with post-processing (app/pipeline.cpp).
#include "app/dictation.h"

#include <unicode/uchar.h>

#include <cmath>
#include <format>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "transcription/filters.h"
#include "transcription/model_catalog.h"
#include "transcription/text_util.h"
#include "util/fs.h"
#include "util/uuid.h"

namespace velto::app {

namespace text = transcription::text;

bool Dictation::WaitForPipelines(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return pipelines_cv_.wait_for(lock, timeout, [&] { return pipelines_running_ == 0; });
}

void Dictation::CutCaptureTail() {
  std::shared_ptr<DictationRun> run;
  {
    std::lock_guard lock(mu_);
    run = capturing_;
  }
  if (run) run->tail_cut.Cancel();
}

bool Dictation::IsReady() {
  return core_.InitializationDone() && core_.Deps().recognition->IsInitialized();
}

void Dictation::SetPolishEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  polish_enabled_ = enabled;
}

bool Dictation::PolishEnabled() {
  std::lock_guard lock(mu_);
  return polish_enabled_;
}

bool Dictation::IsTranscribing() {
  std::lock_guard lock(mu_);
  return running_;
}

void Dictation::OnAudioLevel(float level) {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  logging::Debug("emitting audio level", {{"level", level}});
  Json data = Json::object();
  data["level"] = level;
  core_.Emit("audio:level", data);
}

bool Dictation::AnySpeechModelPresent() {
  RecognitionPort& recognition = *core_.Deps().recognition;
  for (const auto& model : transcription::GetSupportedModels()) {
    if (recognition.ModelFilePresent(model.Name)) return true;
  }
  return false;
}

std::string Dictation::StartTranscription(std::string language) {
  std::lock_guard lifecycle(lifecycle_mu_);
  AppDeps& deps = core_.Deps();
  bool service_initialized = deps.recognition->IsInitialized();
  bool app_initialized = core_.InitializationDone();
  logging::Info("StartTranscription called", {{"language", language},
                                              {"serviceInitialized", service_initialized},
                                              {"appInitialized", app_initialized}});
  if (!service_initialized && !AnySpeechModelPresent()) {
    // Start-up found nothing to load, and nothing will come until the user downloads a model.
    return "No speech model is installed. Download one in Settings, AI Models.";
  }
  if (!app_initialized || !service_initialized) {
    return "Transcription service is still initializing. Please wait a moment and try again.";
  }
  bool polish;
  {
    std::lock_guard lock(mu_);
    if (running_) return "Transcription is already running";
    polish = polish_enabled_;
  }
  if (polish) {
    auto store = core_.Settings();
    std::string override_personality = store ? store->GetActiveOverridePersonality() : "";
    if (override_personality != "original") deps.llm->PrewarmServer();
  }
  if (!language.empty()) {
    if (auto s = deps.recognition->SetLanguage(language); !s) {
      logging::Warn("failed to set language", {{"language", language}, {"error", s.error()}});
    }
  }
  // The previous dictation's capture may still run its tail: it ends now.
  std::shared_ptr<DictationRun> previous;
  {
    std::lock_guard lock(mu_);
    previous = capturing_;
  }
  if (previous) {
    previous->abandon.Cancel();
    previous->tail_cut.Cancel();
    if (!previous->capture_done.WaitFor(kCaptureStopWait)) logging::Warn("previous capture still stopping");
  }
  if (auto s = deps.audio->Start(); !s) {
    return std::format("Failed to start audio capture: {}", s.error().message());
  }

  std::string recording_path;
  if (auto home = deps.home_dir()) {
    std::filesystem::path dir = *home / ".velto" / "recordings";
    // The recordings hold the user's voice: private like the rest of the data directory.
    if (MakePrivateDirs(dir)) {
      std::filesystem::path file = dir / (NewUuid() + ".wav");
      if (auto s = deps.audio->StartRecording(file); !s) {
        logging::Error("failed to start concurrent recording", {{"error", s.error()}});
      } else {
        recording_path = file.string();
      }
    }
  }

  auto d = std::make_shared<DictationRun>();
  d->policy = transcription::CommitPolicy(
      {.context_seconds = std::chrono::duration<double>(core_.Deps().dictation.commit_context).count()});
  d->recording_path = recording_path;
  d->overlay_generation = windows_.NextGeneration();
  {
    std::lock_guard lock(mu_);
    cancel_ = [d] { d->cancel.Cancel(); };
    running_ = true;
    d->start = std::chrono::steady_clock::now();
    run_ = d;
    last_run_ = d;
    ++started_;
    capturing_ = d;
  }
  core_.StartWorker([this, d] { TranscriptionLoop(d); });
  return "Transcription started";
}

void Dictation::AppendRunning(DictationRun& d, const std::vector<transcription::Word>& committed) {
  if (committed.empty()) return;
  std::string filtered = ApplyTextFiltering(transcription::JoinWords(committed));
  if (filtered.empty()) return;
  {
    std::lock_guard lock(mu_);
    std::string& running = d.running_text;
    if (!running.empty() && running.back() != ' ') running += ' ';
    running += filtered;
  }
  logging::InfoText("backend accumulated text", filtered);
}

namespace {

constexpr double kSeconds = static_cast<double>(kSampleRate);
// The longest a tick waits for a quiet stretch at the buffer's end to end or to grow.
constexpr milliseconds kTickPostponement{250};
// How often the capture is looked at while a recognition runs.
constexpr milliseconds kWatchEvery{50};

// Whether speech came after the first `from` samples of the buffer and has ended: the buffer
// ends in a pause of kSpeechEndedSeconds that begins after them.
bool SpeechEndedAfter(std::span<const float> buffer, std::size_t from, float level) {
  const auto quiet = transcription::TrailingQuiet(buffer, level);
  return quiet && static_cast<double>(buffer.size()) / kSeconds - quiet->start >= kSpeechEndedSeconds &&
         quiet->start > static_cast<double>(from) / kSeconds;
}

}  // namespace

bool Dictation::Silent(std::span<const float> samples, float level) {
  if (samples.size() < 160) return true;
  const auto pauses = transcription::QuietStretches(samples, 0.01, level);
  return pauses.size() == 1 && pauses[0].start == 0 &&
         pauses[0].end >= static_cast<double>(samples.size() / 160) / 100 - 1e-9;
}

void Dictation::TranscriptionLoop(std::shared_ptr<DictationRun> d) {
  using clock = std::chrono::steady_clock;
  AppDeps& deps = core_.Deps();
  const auto tick = deps.dictation.tick;
  const auto poll = std::min(deps.dictation.poll, tick);
  logging::Info("transcription loop started (1.5s ticks, words committed when two recognitions agree)");
  deps.recognition->ResetPromptContext();
  // The audio after the last committed word: what the next recognition hears.
  std::vector<float> buffer;
  // The last hypothesis covers the first `covered` samples of the buffer; its uncommitted words
  // are the policy's pending ones. None before the first recognition and after a restart.
  bool has_hypothesis = false;
  std::size_t covered = 0;
  LoopRest rest;
  // Captured while a recognition runs, watched for the speaker stopping; then a recognition
  // is due at once.
  std::vector<float> during;
  bool recognise_now = false;
  // The first samples of the buffer the last recognition heard, usable words or not: the end
  // of speech after them calls for a recognition.
  std::size_t recognised = 0;
  bool postponed = false;  // a due tick waits for a quiet stretch to end or grow
  bool superseded_last = false;
  // Ticks fall due at start + k * tick; a tick missed during a long recognition is delivered at
  // once afterwards, any further missed ones are dropped: a slow recognition makes the next
  // buffer longer, recognitions never queue. Between ticks the capture is drained at every poll,
  // and when the speaker has stopped (speech not heard by the last recognition, then a pause)
  // the buffer is recognised at once: a release that follows finds that recognition done or
  // under way, and when nothing but silence came after it its words are the final pass's. A tick
  // that falls just after a word waits a moment (kTickPostponement) for the same reason.
  auto next = clock::now() + tick;
  const char* exit_message = "transcription loop stopped";
  while (true) {
    auto now = clock::now();
    const auto wake = recognise_now ? now : postponed ? now + poll : std::min(next, now + poll);
    bool cancelled = wake > now ? d->cancel.WaitFor(std::chrono::ceil<milliseconds>(wake - now))
                                : d->cancel.Cancelled();
    if (cancelled) break;
    if (d->cancel.Cancelled()) {
      exit_message = "transcription loop stopped (priority check)";
      break;
    }
    {
      std::lock_guard capture(d->capture_mu);
      if (d->capture_stopped) break;
      if (auto samples = deps.audio->GetSamples()) buffer.insert(buffer.end(), samples->begin(), samples->end());
    }
    now = clock::now();
    // The speaker's loudness, from the buffer once it holds a second of audio: a tenth of its
    // loud frames is quiet.
    if (buffer.size() >= kMinRecognitionSamples) d->quiet_level = transcription::QuietLevel(buffer);
    const float level = d->quiet_level;
    const bool due = now >= next;
    const bool speech_ended =
        std::exchange(recognise_now, false) ||
        (!due && buffer.size() >= kMinRecognitionSamples && level > 0 && SpeechEndedAfter(buffer, recognised, level));
    postponed = false;
    if (!due && !speech_ended) continue;
    // A tick that falls in a short quiet stretch waits for it to end or to grow long enough to
    // tell that the speaker may have stopped: a recognition that then runs on at a release
    // hears the whole utterance.
    if (due && !speech_ended && level > 0 && now - next < kTickPostponement) {
      const double quiet = QuietAtEnd(buffer, level, 0.01);
      if (quiet > 0.03 && quiet < kHeardEndSeconds) {
        postponed = true;
        continue;
      }
    }
    while (next <= now) next += tick;
    if (buffer.size() < kMinRecognitionSamples) continue;

    const double buffer_seconds = static_cast<double>(buffer.size()) / kSampleRate;
    const auto started = clock::now();
    if (speech_ended) next = started + tick;
    // A recognition over the whole buffer runs on after the stop when it heard the end of the
    // speech (the stop abandons it otherwise); the parts of a restart are abandoned at the stop.
    auto recognize = [&](std::span<const float> samples, std::function<bool()> abandon) -> Result<Recognition> {
      try {
        return deps.recognition->RecognizeWords(samples, d->policy.Prompt(), std::move(abandon));
      } catch (const std::exception& e) {
        return Fail(std::format("recognition fault: {}", e.what()));
      }
    };
    auto abandoned = [](const Result<Recognition>& r) { return !r && r.error().Is(ErrorKind::kCancelled); };
    // While it runs the capture is watched: when speech it does not hear has come and ended,
    // it is superseded by a recognition that hears the whole utterance (a release is likely).
    // At most once in a row, and never for a full buffer (its restart must come), so that a
    // recogniser slower than the speaker's phrases still completes its recognitions.
    const bool may_supersede = !superseded_last && !d->policy.NeedsRestart(buffer_seconds) && level > 0;
    superseded_last = false;
    std::mutex watch_mu;
    auto watched = clock::now();
    bool superseded = false;
    auto abandon = [&]() -> bool {
      if (d->abandon.Cancelled()) return true;
      std::lock_guard watch(watch_mu);
      if (superseded) return true;
      const auto at = clock::now();
      if (at - watched < kWatchEvery) return false;
      watched = at;
      std::lock_guard capture(d->capture_mu);
      if (d->capture_stopped) return false;  // the stop has the rest of the capture
      if (auto samples = deps.audio->GetSamples()) during.insert(during.end(), samples->begin(), samples->end());
      if (level <= 0 || Silent(during, level)) return false;
      d->running_heard_end = false;  // speech came after its audio
      superseded = may_supersede && SpeechEndedAfter(during, 0, level);
      return superseded;
    };
    d->running_heard_end = QuietAtEnd(buffer, level) >= kHeardEndSeconds;
    Result<Recognition> result = recognize(buffer, abandon);
    d->running_heard_end = false;
    // What was captured meanwhile follows the audio it heard.
    const std::size_t heard = buffer.size();
    buffer.insert(buffer.end(), during.begin(), during.end());
    during.clear();
    if (superseded && !d->cancel.Cancelled()) {
      logging::Info("rolling recognition superseded: the speaker stopped after its audio",
                    {{"buffer_s", buffer_seconds}});
      recognise_now = true;
      superseded_last = true;
      continue;
    }
    if (abandoned(result) || d->abandon.Cancelled() || superseded) {
      logging::Info("rolling recognition abandoned at the stop");
      break;
    }
    recognised = heard;
    if (!result) {
      logging::Error("transcription error", {{"error", result.error()}});
      continue;
    }
    // Its words can stand for the final pass (a recogniser without word times answers a text
    // alone, and only a final pass makes words of that).
    const bool has_words = !result->speech || !result->words.empty() || result->text.empty();
    if (d->cancel.Cancelled()) {
      // Stopped while it ran, and not abandoned: it heard the end of the speech. Words that
      // leave out some of it are no final text.
      if (has_words && !d->policy.SkippedSpeech(result->words, result->pauses, buffer_seconds)) {
        rest.kind = LoopRest::Words::kHypothesis;
        if (result->speech) rest.words = std::move(result->words);
        rest.covered = heard;
      }
      logging::Info("rolling recognition completed after the stop",
                    {{"buffer_s", buffer_seconds},
                     {"took_ms", std::chrono::duration_cast<milliseconds>(clock::now() - started).count()}});
      break;
    }
    const double restart_at =
        d->policy.NeedsRestart(buffer_seconds) ? d->policy.RestartCut(result->pauses, buffer_seconds) : -1;
    if (restart_at > 0) {
      // A full buffer: the audio up to its last pause is recognised on its own and taken whole,
      // unless the recogniser skipped speech in it (then the part is taken up to that speech,
      // or narrowed to it and recognised once more).
      double part_end = restart_at;
      transcription::CommitPolicy::RestartTake take;
      for (bool narrowed = false;; narrowed = true) {
        const auto part = std::min(buffer.size(), static_cast<std::size_t>(std::llround(part_end * kSampleRate)));
        result = recognize(std::span<const float>(buffer).first(part), [d] { return d->cancel.Cancelled(); });
        if (!result) break;
        take = d->policy.TakeRestart(result->words, result->pauses, part_end);
        if (take.retry <= 0) break;
        if (narrowed) {  // recognised alone, the narrowed part is taken whole
          take = {part_end, result->words.size()};
          break;
        }
        part_end = take.retry;
      }
      if (abandoned(result)) {
        logging::Info("rolling recognition abandoned at the stop");
        break;
      }
      if (!result) {
        logging::Error("transcription error", {{"error", result.error()}});
        continue;
      }
      result->words.resize(std::min(result->words.size(), take.words));
      const auto cut = std::min(buffer.size(), static_cast<std::size_t>(std::llround(take.cut * kSampleRate)));
      std::vector<transcription::Word> words = d->policy.Finish(std::move(result->words));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
      has_hypothesis = false;
      recognised = heard - cut;
      logging::Info("rolling buffer restarted",
                    {{"buffer_s", buffer_seconds},
                     {"took_ms", std::chrono::duration_cast<milliseconds>(clock::now() - started).count()},
                     {"committed_words", words.size()},
                     {"cut_s", take.cut}});
      AppendRunning(*d, words);
      continue;
    }
    transcription::CommitStep step =
        d->policy.Update(std::move(result->words), result->pauses, buffer_seconds, result->speech);
    const auto cut = std::min(heard, static_cast<std::size_t>(std::llround(step.cut * kSampleRate)));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    has_hypothesis = has_words;
    covered = heard - cut;
    recognised = covered;
    logging::Info("rolling recognition",
                  {{"buffer_s", buffer_seconds},
                   {"took_ms", std::chrono::duration_cast<milliseconds>(clock::now() - started).count()},
                   {"committed_words", step.committed.size()},
                   {"cut_s", step.cut},
                   {"speech_ended", speech_ended}});
    AppendRunning(*d, step.committed);
  }
  logging::Info(exit_message);
  if (rest.kind == LoopRest::Words::kNone && has_hypothesis) {
    rest.kind = LoopRest::Words::kPending;
    rest.covered = covered;
  }
  rest.samples = std::move(buffer);
  std::size_t count = rest.samples.size();
  if (d->handover.TryPush(std::move(rest))) {
    logging::Info("sent buffered samples to flush", {{"count", count}});
  } else {
    logging::Warn("could not send buffered samples (channel full)");
  }
  d->loop_done.Set();
}

std::string Dictation::StopTranscription() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool polish;
  {
    std::lock_guard lock(mu_);
    if (!running_) return "Transcription is not running";
    polish = polish_enabled_;
  }
  // Polishing needs the language model: until it is installed (a first run may finish without
  // it) a dictation goes the plain way instead of announcing a polish that can only fail.
  if (polish && !core_.Deps().llm->IsInstalled()) polish = false;
  bool overlay = windows_.OverlayVisible();
  logging::Info("StopTranscription called");
  if (polish && overlay) core_.Emit("polish:start", nullptr);

  std::function<void()> cancel;
  std::shared_ptr<DictationRun> d;
  PipelineInput in;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    running_ = false;
    d = std::move(run_);
    run_ = nullptr;
  }
  in.language = core_.SelectedLanguage();
  if (cancel) cancel();
  if (!d) {  // cannot happen: every running dictation has its record
    d = std::make_shared<DictationRun>();
    d->start = std::chrono::steady_clock::now();
    d->loop_done.Set();
  }
  in.stop_time = std::chrono::steady_clock::now();
  in.audio_duration = std::chrono::duration<double>(in.stop_time - d->start).count();
  {
    // The loop's last drain: what it has not taken is the stop's, and what comes later the tail's.
    std::lock_guard capture(d->capture_mu);
    d->capture_stopped = true;
    if (auto samples = core_.Deps().audio->GetSamples()) in.stop_samples = std::move(*samples);
    // A recognition under way goes on only when it heard the end of the speech and nothing but
    // silence came after it; otherwise the final pass must hear more, and it is abandoned.
    const float level = d->quiet_level;
    if (!d->running_heard_end || level <= 0 || !Silent(in.stop_samples, level)) d->abandon.Cancel();
  }
  // Capture and recording go on for the tail, then a worker of their own stops them.
  core_.StartWorker([this, d, stop = in.stop_time] {
    std::vector<float> tail;
    try {
      tail = EndCapture(*d, stop);
    } catch (const std::exception& e) {
      logging::Error("error stopping audio service", {{"error", e.what()}});
      d->capture_done.Set();
    }
    d->tail.Set(std::move(tail));
  });
  in.recording_path = d->recording_path;
  in.overlay_visible = overlay;
  in.polish_enabled = polish;
  try {
    in.last_context = core_.Detector().GetLastContext();
    in.category = core_.EffectiveContext().first;
  } catch (const std::exception& e) {
    in.context_fault = e.what();
    if (in.context_fault.empty()) in.context_fault = "unknown fault";
  }
  in.run = std::move(d);
  {
    std::lock_guard lock(mu_);
    ++pipelines_running_;
  }
  core_.StartWorker([this, in = std::move(in)]() mutable { RunPipeline(std::move(in)); });
  return "Transcription stopped";
}

std::string Dictation::StopTranscriptionTestMode() {
  std::lock_guard lifecycle(lifecycle_mu_);
  AppDeps& deps = core_.Deps();
  std::function<void()> cancel;
  std::shared_ptr<DictationRun> d;
  {
    std::lock_guard lock(mu_);
    if (!running_) return "Transcription is not running";
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    running_ = false;
    d = std::move(run_);
    run_ = nullptr;
  }
  if (cancel) cancel();
  if (d) d->abandon.Cancel();
  if (d) d->loop_done.Wait();
  logging::Info("test mode: flushing remaining audio samples");
  std::optional<LoopRest> handover;
  if (d) handover = d->handover.PopFor(milliseconds(0));
  std::vector<float> all;
  if (handover) {
    logging::Info("test mode: received buffered samples from loop", {{"count", handover->samples.size()}});
    all = std::move(handover->samples);
  } else {
    logging::Info("test mode: no buffered samples received from loop");
  }
  if (auto samples = deps.audio->GetSamples()) all.insert(all.end(), samples->begin(), samples->end());
  if (!all.empty()) {
    logging::Info("test mode: processing remaining audio samples", {{"count", all.size()}});
    auto result = deps.recognition->Process(all);
    if (!result) {
      logging::Error("test mode: final transcription error", {{"error", result.error()}});
    } else if (!result->text.empty()) {
      if (core_.Handles().Windows()) {
        Json data = Json::object();
        data["text"] = result->text;
        core_.Emit("transcription-segment", data);
      }
      logging::InfoText("test mode: emitted remaining text", result->text);
    }
  }
  if (auto s = deps.audio->Stop(); !s) {
    logging::Error("test mode: error stopping audio service", {{"error", s.error()}});
  }
  if (d) d->capture_done.Set();
  return "Transcription stopped (test mode)";
}

std::vector<float> Dictation::EndCapture(DictationRun& d, std::chrono::steady_clock::time_point stop_time) {
  AppDeps& deps = core_.Deps();
  // Words said right up to the release reach the capture a moment later.
  const auto until = stop_time + deps.dictation.capture_tail;
  const auto now = std::chrono::steady_clock::now();
  if (until > now) d.tail_cut.WaitFor(std::chrono::ceil<milliseconds>(until - now));
  std::vector<float> tail;
  if (auto samples = deps.audio->GetSamples()) tail = std::move(*samples);
  if (auto s = deps.audio->StopRecording(); !s) {
    logging::Error("error stopping recording", {{"error", s.error()}});
  }
  if (auto s = deps.audio->Stop(); !s) {
    logging::Error("error stopping audio service", {{"error", s.error()}});
  }
  d.capture_done.Set();
  return tail;
}

void Dictation::OnHotkeyPressed() {
  bool has_ctx = core_.Started();
  bool running = IsTranscribing();
  if (!has_ctx) {
    logging::Warn("context not available for hotkey handler");
    return;
  }
  if (running) return;
  if (!IsReady()) {
    logging::Warn("transcription service not ready yet");
    return;
  }
  core_.Detector().DetectActiveApp();
  windows_.ShowOverlay();
  StartTranscription(core_.SelectedLanguage());
}

void Dictation::OnHotkeyReleased() {
  if (!core_.Started()) {
    logging::Warn("context not available for hotkey handler");
    return;
  }
  if (IsTranscribing()) StopTranscription();
}

void Dictation::OnHandsFreeToggle(bool enabled) {
  if (!core_.Started()) return;
  {
    std::lock_guard lock(mu_);
    hands_free_ = enabled;
  }
  if (enabled) {
    logging::Info("hands-free mode enabled - starting continuous recording");
    if (IsReady()) {
      core_.Detector().DetectActiveApp();
      windows_.ShowOverlayHandsFree();
      StartTranscription(core_.SelectedLanguage());
    }
    core_.Emit("hands-free:start", nullptr);
  } else {
    logging::Info("hands-free mode disabled - stopping recording");
    if (IsTranscribing()) StopTranscription();
    core_.Emit("hands-free:stop", nullptr);
  }
}

void Dictation::ToggleHandsFreeMode() { core_.Deps().hotkeys->ToggleHandsFreeMode(); }

void Dictation::UpdateLastTranscription(std::string text) {
  std::lock_guard lock(mu_);
  if (std::shared_ptr<DictationRun> d = last_run_.lock()) d->running_text = std::move(text);
}

std::optional<std::uint64_t> Dictation::PrepareRecognitionWhenIdle(const std::function<void()>& prepare) {
  std::lock_guard lifecycle(lifecycle_mu_);  // no start in between
  std::uint64_t started;
  {
    std::lock_guard lock(mu_);
    if (running_ || pipelines_running_ > 0) return std::nullopt;
    started = started_;
  }
  prepare();
  return started;
}

std::uint64_t Dictation::StartedCount() {
  std::lock_guard lock(mu_);
  return started_;
}

bool Dictation::IsHandsFreeMode() {
  std::lock_guard lock(mu_);
  return hands_free_;
}

std::string Dictation::ApplyTextFiltering(const std::string& input) {
  if (input.empty()) return "";
  transcription::FilterConfig config{true, true};
  std::vector<std::string> custom_words;
  double threshold = 0.4;
  if (auto store = core_.Settings()) {
    settings::Settings s = store->GetSettings();
    config.RemoveFillerWords = s.FilterFillerWords;
    config.CollapseStutters = s.CollapseStutters;
    custom_words.assign(s.CustomWords.begin(), s.CustomWords.end());
    threshold = s.WordCorrectionThreshold;
  }
  std::string out = transcription::FilterTranscriptionOutput(input, config);
  if (!custom_words.empty() && threshold > 0) {
    out = transcription::ApplyCustomWords(out, custom_words, threshold);
  }
  return out;
}

std::string Dictation::PrettifyText(std::string_view input) {
  std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty()) return "";
  text::CodePoint first = text::DecodeAt(trimmed, 0);
  std::string out;
  if (first.valid) {
    out = text::ToUpper(trimmed.substr(0, first.length));
    out.append(trimmed.substr(first.length));
  } else {
    out = std::string(trimmed);
  }
  // The last character, read back from the end.
  std::size_t pos = out.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(out[pos]) & 0xC0) == 0x80) --pos;
  text::CodePoint last = text::DecodeAt(out, pos);
  if (last.valid) {
    UChar32 c = static_cast<UChar32>(last.value);
    if (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER) out += '.';
  }
  return out;
}

}  // namespace velto::app
