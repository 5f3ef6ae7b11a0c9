// Dictation start, the stop and the test-mode stop, the hotkey handlers, and the text routines
// shared with post-processing (app/pipeline.cpp).
#include "app/dictation.h"

#include <unicode/uchar.h>

#include <format>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "dictation/loop.h"
#include "logging/log.h"
#include "transcription/filters.h"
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
  if (run) run->tail_cut.Set();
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

std::string Dictation::StartTranscription(std::string language) {
  return Start(std::move(language), std::nullopt).reply;
}

Dictation::StartOutcome Dictation::Start(std::string language, std::optional<std::uint64_t> overlay) {
  std::lock_guard lifecycle(lifecycle_mu_);
  AppDeps& deps = core_.Deps();
  bool service_initialized = deps.recognition->IsInitialized();
  bool app_initialized = core_.InitializationDone();
  logging::Info("StartTranscription called", {{"language", language},
                                              {"serviceInitialized", service_initialized},
                                              {"appInitialized", app_initialized}});
  if (!app_initialized || !service_initialized) {
    return {StartOutcome::Kind::kNotReady, DescribeMissingModel(LookAtModels(core_)).reply};
  }
  bool polish;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      // The hotkey showed the overlay again for the running dictation: it owns it now.
      if (overlay && run_) {
        run_->overlay_generation = *overlay;
        run_->shown_by_hotkey = true;
      }
      return {StartOutcome::Kind::kRunning, "Transcription is already running"};
    }
    polish = polish_enabled_;
  }
  // The previous dictation's capture may still run its tail: it ends now.
  std::shared_ptr<DictationRun> previous;
  {
    std::lock_guard lock(mu_);
    previous = capturing_;
  }
  if (previous) {
    previous->abandon.Set();
    previous->tail_cut.Set();
    if (!previous->capture_done.WaitFor(dictation::kCaptureStopWait)) logging::Warn("previous capture still stopping");
  }
  // Capture comes first: what is said from the key press on is heard, however long the
  // recogniser takes to be ready.
  if (auto s = deps.audio->Start(); !s) {
    if (s.error().Is(ErrorKind::kNotFound)) {
      // No microphone: the user is told instead of a recording of nothing. An expected
      // condition of the desktop, not a fault: a warning with its cause.
      logging::Warn("dictation not started", {{"error", s.error()}});
      return {StartOutcome::Kind::kNoMicrophone, std::string(kNoMicrophoneMessage)};
    }
    logging::Warn("failed to start audio capture", {{"error", s.error()}});
    return {StartOutcome::Kind::kCaptureFailed, std::format("Failed to start audio capture: {}", s.error().message())};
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
  d->recording_path = recording_path;
  d->overlay_generation = overlay ? *overlay : windows_.NextGeneration();
  d->shown_by_hotkey = overlay.has_value();
  {
    std::lock_guard lock(mu_);
    cancel_ = [d] { d->cancel.Set(); };
    running_ = true;
    d->start = std::chrono::steady_clock::now();
    // A page's start has no key press: it counts from the start.
    if (!overlay) pressed_ = d->start;
    run_ = d;
    last_run_ = d;
    ++started_;
    capturing_ = d;
  }
  core_.StartWorker([d, services = RoadServices()] { dictation::RunRollingLoop(*d, services); });
  // Beside the capture: the language (which loads a model the idle unload released) and the
  // recogniser's working memory (let go after a rest), and the language-model server's warm-up
  // when the text is going to be polished.
  core_.StartWorker([d, recognition = deps.recognition.get(), language = std::move(language)] {
    if (!language.empty()) {
      try {
        if (auto s = recognition->SetLanguage(language); !s) {
          logging::Warn("failed to set language", {{"language", language}, {"error", s.error()}});
        }
      } catch (const std::exception& e) {
        logging::Warn("failed to set language", {{"language", language}, {"error", e.what()}});
      }
    }
    try {
      recognition->PrepareToRecognize();
    } catch (const std::exception& e) {
      logging::Warn("failed to prepare the recogniser", {{"error", e.what()}});
    }
    d->recogniser_ready.Set();
  });
  if (polish) {
    auto store = core_.Settings();
    std::string override_personality = store ? store->GetActiveOverridePersonality() : "";
    if (override_personality != "original") core_.StartWorker([llm = deps.llm.get()] { llm->PrewarmServer(); });
  }
  return {StartOutcome::Kind::kStarted, "Transcription started"};
}

dictation::Services Dictation::RoadServices() {
  AppDeps& deps = core_.Deps();
  return {.capture = deps.audio.get(),
          .recogniser = deps.recognition.get(),
          .filter = [this](const std::string& text) { return ApplyTextFiltering(text); },
          .timings = deps.dictation};
}

std::string Dictation::StopTranscription() {
  // The hands-free key's own path: the hotkey service leaves hands-free mode and reports it,
  // and its handler stops the dictation.
  const bool running = IsTranscribing();
  if (core_.Deps().hotkeys->EndHandsFreeMode()) {
    return running ? "Transcription stopped" : "Transcription is not running";
  }
  return Stop();
}

std::string Dictation::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool polish;
  bool shown_by_hotkey;
  {
    std::lock_guard lock(mu_);
    if (!running_) return "Transcription is not running";
    polish = polish_enabled_;
    shown_by_hotkey = run_ && run_->shown_by_hotkey;
  }
  // Polishing needs the language model: until it is installed (a first run may finish without
  // it) a dictation goes the plain way instead of announcing a polish that can only fail.
  if (polish && !core_.Deps().llm->IsInstalled()) polish = false;
  // A dictation the hotkey started owns the overlay it showed; any other goes by the overlay
  // as it stands.
  bool overlay = shown_by_hotkey || windows_.OverlayVisible();
  logging::Info("StopTranscription called");
  // From the release until the paste the pill shows that Velto is working, not listening:
  // "Manifesting..." over the processing waveform while the text will be polished, the
  // processing waveform alone otherwise.
  if (polish && overlay) {
    core_.Emit("polish:start", nullptr);
  } else if (overlay) {
    Json show = Json::object();
    show["state"] = "processing";
    show["overlayMode"] = true;
    core_.Emit("overlay:show", show);
  }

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
    in.pressed = pressed_;
  }
  in.language = core_.SelectedLanguage();
  if (cancel) cancel();
  if (!d) {  // cannot happen: every running dictation has its record
    d = std::make_shared<DictationRun>();
    d->start = std::chrono::steady_clock::now();
    d->loop_done.Set();
    d->recogniser_ready.Set();
  }
  in.stop_time = std::chrono::steady_clock::now();
  in.audio_duration = std::chrono::duration<double>(in.stop_time - d->start).count();
  // The loop's last drain: what it has not taken is the stop's, and what comes later the tail's.
  AudioPort& audio = *core_.Deps().audio;
  in.stop_samples = dictation::DrainAtStop(*d, audio);
  // Capture and recording go on for the tail, then a worker of their own stops them.
  core_.StartWorker([d, &audio, tail = core_.Deps().dictation.capture_tail, stop = in.stop_time] {
    std::vector<float> samples;
    try {
      samples = dictation::EndCapture(*d, audio, tail, stop);
    } catch (const std::exception& e) {
      logging::Error("error stopping audio service", {{"error", e.what()}});
      d->capture_done.Set();
    }
    d->tail.Set(std::move(samples));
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
  if (d) d->abandon.Set();
  if (d) d->loop_done.Wait();
  if (d) d->recogniser_ready.Wait();
  logging::Info("test mode: flushing remaining audio samples");
  std::optional<dictation::LoopRest> handover;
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
  // No entry is stored: nothing would ever name the recording.
  if (d && !d->recording_path.empty()) RemoveRecording(*d, d->recording_path);
  return "Transcription stopped (test mode)";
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
    RefuseWithoutModel(false);
    return;
  }
  NotePress();
  core_.Detector().DetectActiveApp();
  StartFromHotkey(false);
}

void Dictation::NotePress() {
  std::lock_guard lock(mu_);
  pressed_ = std::chrono::steady_clock::now();
}

void Dictation::RefuseWithoutModel(bool hands_free) {
  const NoModelNotice notice = DescribeMissingModel(LookAtModels(core_));
  logging::Warn("transcription service not ready yet", {{"reason", notice.reason}});
  if (std::optional<std::uint64_t> generation = windows_.ShowOverlayForDictation(hands_free)) {
    windows_.ShowOverlayMessage(notice.pill, notice.detail);
    HideOverlayLater(*generation, core_.Deps().dictation.message_shown);
  }
}

bool Dictation::StartFromHotkey(bool hands_free) {
  // The overlay is visible before the capture starts, and this dictation owns it from the show.
  std::optional<std::uint64_t> generation = windows_.ShowOverlayForDictation(hands_free);
  const StartOutcome::Kind kind = Start(core_.SelectedLanguage(), generation).kind;
  switch (kind) {
    case StartOutcome::Kind::kStarted:
    case StartOutcome::Kind::kRunning:
      return true;
    case StartOutcome::Kind::kNotReady:
      if (generation) windows_.HideOverlayOf(*generation);
      return true;
    case StartOutcome::Kind::kCaptureFailed:
    case StartOutcome::Kind::kNoMicrophone:
      break;
  }
  // The microphone could not be opened (the cause is in the log): the pill says so a moment.
  if (generation) {
    windows_.ShowOverlayMessage(kind == StartOutcome::Kind::kNoMicrophone ? "No microphone found"
                                                                          : "Microphone unavailable");
    HideOverlayLater(*generation, core_.Deps().dictation.message_shown);
  }
  return false;
}

void Dictation::OnHotkeyReleased() {
  if (!core_.Started()) {
    logging::Warn("context not available for hotkey handler");
    return;
  }
  if (IsTranscribing()) Stop();
}

void Dictation::OnHandsFreeToggle(bool enabled) {
  if (!core_.Started()) return;
  {
    std::lock_guard lock(mu_);
    hands_free_ = enabled;
  }
  if (enabled) {
    logging::Info("hands-free mode enabled - starting continuous recording");
    bool started = false;
    if (IsReady()) {
      NotePress();
      core_.Detector().DetectActiveApp();
      started = StartFromHotkey(true);
    } else {
      RefuseWithoutModel(true);
    }
    core_.Emit("hands-free:start", nullptr);
    // Without a microphone or a speech model there is nothing to record hands-free: the mode
    // ends at once, so that the next press of its key tries again.
    if (!started) core_.Deps().hotkeys->EndHandsFreeMode();
  } else {
    logging::Info("hands-free mode disabled - stopping recording");
    if (IsTranscribing()) Stop();
    core_.Emit("hands-free:stop", nullptr);
  }
}

void Dictation::ToggleHandsFreeMode() { core_.Deps().hotkeys->ToggleHandsFreeMode(); }

void Dictation::UpdateLastTranscription(std::string text) {
  std::shared_ptr<DictationRun> d;
  {
    std::lock_guard lock(mu_);
    d = last_run_.lock();
  }
  if (d) d->SetText(std::move(text));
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
