// Idle unloading of the speech model and its reload at the next use.
#include <format>

#include "logging/log.h"
#include "transcription/recognition_service.h"

namespace velto::transcription {

namespace {

// The idle time after which a policy unloads; none for "never", "immediately" and texts
// outside the table.
std::optional<std::chrono::seconds> PolicyTimeout(std::string_view value) {
  if (value == "30s") return std::chrono::seconds(30);
  if (value == "1m") return std::chrono::seconds(60);
  if (value == "5m") return std::chrono::seconds(300);
  return std::nullopt;
}

}  // namespace

bool RecognitionService::IsTimedPolicy(std::string_view value) {
  return value != kUnloadNever && value != kUnloadImmediately;
}

void RecognitionService::SetUnloadTimeout(const ModelUnloadTimeout& value) {
  {
    std::unique_lock lock(model_mu_);
    unload_timeout_ = value;
    StopIdleCheckerLocked();
    if (IsTimedPolicy(value)) StartIdleCheckerLocked();
    if (value == kUnloadImmediately && model_) {
      // On a thread of its own: it waits for the model lock, so for a running recognition,
      // without holding up the caller.
      workers_.Start([this] { UnloadModel(); });
    }
  }
  workers_.Reap();
}

ModelUnloadTimeout RecognitionService::GetUnloadTimeout() {
  std::shared_lock lock(model_mu_);
  return unload_timeout_;
}

void RecognitionService::StartIdleCheckerLocked() {
  if (idle_running_) return;
  auto stop = std::make_shared<Signal>();
  idle_stop_ = stop;
  idle_running_ = true;
  workers_.Start([this, stop] { IdleCheckerLoop(stop); });
}

void RecognitionService::StopIdleCheckerLocked() {
  if (!idle_running_) return;
  if (idle_stop_) idle_stop_->Set();
  idle_stop_.reset();
  idle_running_ = false;
}

void RecognitionService::IdleCheckerLoop(std::shared_ptr<Signal> stop) {
  // Each checker keeps the signal it was started with, so a stopped checker ends even when a
  // new one has been started since.
  ++idle_checkers_;
  while (!stop->WaitFor(options_.idle_check_interval)) CheckIdleAndUnload();
  --idle_checkers_;
}

void RecognitionService::CheckIdleAndUnload() {
  std::chrono::steady_clock::time_point last;
  ModelUnloadTimeout value;
  bool loaded = false;
  {
    std::shared_lock lock(model_mu_);
    last = last_activity_;
    value = unload_timeout_;
    loaded = model_ != nullptr;
  }
  if (!loaded || value == kUnloadNever) return;
  auto timeout = PolicyTimeout(value);
  if (!timeout) return;
  const auto idle = options_.clock() - last;
  if (idle <= *timeout) return;
  const double seconds = std::chrono::duration<double>(idle).count();
  logging::Info("model idle, unloading to free memory",
                {{"idle_duration", std::format("{:.3f}s", seconds)}});
  UnloadModel();
}

void RecognitionService::UnloadModel() {
  std::unique_lock lock(model_mu_);
  if (!model_) return;
  logging::Info("unloading whisper model to free memory");
  {
    std::lock_guard settings(settings_mu_);
    released_language_ = context_ ? context_->language : "auto";
  }
  DropModel();
  released_ = true;
  released_flag_ = true;
  logging::Info("whisper model unloaded");
  Post("model-unloaded", Json{{"model", current_model_name_}});
}

void RecognitionService::UpdateActivityTime() {
  std::unique_lock lock(model_mu_);
  last_activity_ = options_.clock();
}

Status RecognitionService::EnsureModelLoaded() {
  {
    std::shared_lock lock(model_mu_);
    if (model_ && context_) return Ok();
  }
  std::unique_lock lock(model_mu_);
  if (model_ && context_) return Ok();
  const std::string name = current_model_name_;
  logging::Info("reloading whisper model", {{"model", name}});
  Post("model-loading", Json{{"model", name}});

  // A failed reload ends the released state: nothing is loaded until a later success.
  auto fail = [this](std::string_view context, const Error& cause) -> Status {
    DropModel();
    return FailWrap(context, cause);
  };
  std::unique_ptr<SpeechModel> model;
  Result<DecoderSettings> context = Fail("no context");
  try {
    auto loaded = engine_->Load(model_path_);
    if (!loaded) return fail("failed to reload whisper model", loaded.error());
    model = std::move(*loaded);
    context = model->NewContext();
  } catch (const std::exception& e) {
    return fail("failed to reload whisper model", Error(e.what()));
  }
  if (!context) {
    model.reset();
    return fail("failed to create whisper context", context.error());
  }
  StoreModel(std::move(model), std::make_unique<DecoderSettings>(std::move(*context)));
  const bool vad = CheckFile(VadModelPath()) == FileCheck::kExists;
  {
    std::lock_guard settings(settings_mu_);
    DecoderSettings& s = *context_;
    s.threads = GetAdaptiveConfig(DetectHardware()).Threads;
    s.translate = false;
    // As it was when the model was released: a dictation that set its language before an
    // unload that fell before its first recognition still gets it.
    (void)SetContextLanguage(s, released_language_);
    s.beam_size = 1;
    s.entropy_thold = static_cast<float>(kEntropyThold);
    s.temperature = static_cast<float>(kTemperature);
    s.temperature_inc = static_cast<float>(kTemperatureFallback);
    s.logprob_thold = static_cast<float>(kLogprobThold);
    s.no_speech_thold = static_cast<float>(kNoSpeechThold);
    s.suppress_nst = true;
    s.initial_prompt = std::string(kInitialPrompt);
    if (vad) ApplyVad(s, true);
  }
  logging::Info("whisper model reloaded successfully", {{"model", name}});
  Post("model-loaded", Json{{"model", name}});
  return Ok();
}

}  // namespace velto::transcription
