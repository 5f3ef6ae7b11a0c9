// Dictation start, the rolling transcription loop, the stop and the test-mode stop, and the
// text routines shared with post-processing (app/pipeline.cpp).
#include <unicode/uchar.h>

#include <format>
#include <system_error>

#include "app/app.h"
#include "logging/log.h"
#include "transcription/filters.h"
#include "transcription/text_util.h"
#include "util/fs.h"
#include "util/uuid.h"

namespace velto::app {

namespace text = transcription::text;

void App::StartWorker(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::jthread> finished;
  std::lock_guard lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->load()) {
      finished.push_back(std::move(it->first));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.emplace_back(std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done);
  // `finished` joins threads that have already returned from their function.
}

bool App::WaitForPipelines(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mu_);
  return pipelines_cv_.wait_for(lock, timeout, [&] { return pipelines_running_ == 0; });
}

void App::SetPolishEnabledForTesting(bool enabled) {
  std::lock_guard lock(state_mu_);
  polish_enabled_ = enabled;
}

void App::BeginDictationForTesting(std::function<void()> cancel) {
  auto d = std::make_shared<Dictation>();
  d->start = std::chrono::steady_clock::now();
  d->MarkLoopDone();
  std::lock_guard lock(state_mu_);
  transcription_running_ = true;
  transcription_cancel_ = std::move(cancel);
  dictation_ = std::move(d);
}

std::string App::StartTranscription(std::string language) {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool service_initialized = deps_.transcription->IsInitialized();
  bool app_initialized;
  {
    std::lock_guard lock(state_mu_);
    app_initialized = initialization_done_;
  }
  logging::Info("StartTranscription called", {{"language", language},
                                              {"serviceInitialized", service_initialized},
                                              {"appInitialized", app_initialized}});
  if (!app_initialized || !service_initialized) {
    return "Transcription service is still initializing. Please wait a moment and try again.";
  }
  bool polish;
  {
    std::lock_guard lock(state_mu_);
    if (transcription_running_) return "Transcription is already running";
    polish = polish_enabled_;
  }
  if (polish) {
    auto store = Settings();
    std::string override_personality = store ? store->GetActiveOverridePersonality() : "";
    if (override_personality != "original") deps_.llm->PrewarmServer();
  }
  if (!language.empty()) {
    if (auto s = deps_.transcription->SetLanguage(language); !s) {
      logging::Warn("failed to set language", {{"language", language}, {"error", s.error()}});
    }
  }
  if (auto s = deps_.audio->Start(); !s) {
    return std::format("Failed to start audio capture: {}", s.error().message());
  }

  std::string recording_path;
  if (auto home = deps_.home_dir()) {
    std::filesystem::path dir = *home / ".velto" / "recordings";
    // The recordings hold the user's voice: private like the rest of the data directory.
    if (MakePrivateDirs(dir)) {
      std::filesystem::path file = dir / (NewUuid() + ".wav");
      if (auto s = deps_.audio->StartRecording(file); !s) {
        logging::Error("failed to start concurrent recording", {{"error", s.error()}});
      } else {
        recording_path = file.string();
      }
    }
  }

  auto d = std::make_shared<Dictation>();
  d->recording_path = recording_path;
  {
    std::lock_guard lock(state_mu_);
    transcription_cancel_ = [d] { d->cancel.Cancel(); };
    transcription_running_ = true;
    d->start = std::chrono::steady_clock::now();
    d->overlay_generation = ++overlay_generation_;
    dictation_ = d;
  }
  StartWorker([this, d] { TranscriptionLoop(d); });
  return "Transcription started";
}

void App::TranscriptionLoop(std::shared_ptr<Dictation> d) {
  using clock = std::chrono::steady_clock;
  const auto tick = deps_.dictation.tick;
  logging::Info("transcription loop started (3s intervals, 2s overlap)");
  deps_.transcription->ResetPromptContext();
  std::vector<float> accumulated;
  std::vector<float> previous_tail;
  // Ticks fall due at start + k * tick; a tick missed during a long recognition is delivered at
  // once afterwards, any further missed ones are dropped.
  auto next = clock::now() + tick;
  const char* exit_message = "transcription loop stopped";
  while (true) {
    auto now = clock::now();
    bool cancelled = next > now ? d->cancel.WaitFor(std::chrono::ceil<milliseconds>(next - now))
                                : d->cancel.Cancelled();
    if (cancelled) break;
    now = clock::now();
    while (next <= now) next += tick;
    if (d->cancel.Cancelled()) {
      exit_message = "transcription loop stopped (priority check)";
      break;
    }
    if (auto samples = deps_.audio->GetSamples()) {
      accumulated.insert(accumulated.end(), samples->begin(), samples->end());
    }
    if (accumulated.size() < kWindowThreshold) continue;

    std::vector<float> window;
    window.reserve(previous_tail.size() + accumulated.size());
    window.insert(window.end(), previous_tail.begin(), previous_tail.end());
    window.insert(window.end(), accumulated.begin(), accumulated.end());
    std::vector<float> new_tail(accumulated.end() - kOverlapTail, accumulated.end());

    Result<Recognition> result = Fail("recognition fault");
    try {
      result = deps_.transcription->Process(window);
    } catch (const std::exception& e) {
      result = Fail(std::format("recognition fault: {}", e.what()));
    }
    previous_tail = std::move(new_tail);
    accumulated.clear();
    if (!result) {
      logging::Error("transcription error", {{"error", result.error()}});
      continue;
    }
    if (result->text.empty()) continue;
    std::string filtered = ApplyTextFiltering(result->text);
    if (filtered.empty()) continue;
    {
      std::lock_guard lock(state_mu_);
      std::string& running = d->running_text;
      if (!running.empty() && running.back() != ' ') running += ' ';
      running += filtered;
    }
    logging::Info("backend accumulated text", {{"text", filtered}});
  }
  logging::Info(exit_message);
  std::size_t count = accumulated.size();
  if (d->OfferHandover(std::move(accumulated))) {
    logging::Info("sent buffered samples to flush", {{"count", count}});
  } else {
    logging::Warn("could not send buffered samples (channel full)");
  }
  d->MarkLoopDone();
}

std::string App::StopTranscription() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool polish;
  bool overlay;
  {
    std::lock_guard lock(state_mu_);
    if (!transcription_running_) return "Transcription is not running";
    polish = polish_enabled_;
    overlay = overlay_visible_;
  }
  logging::Info("StopTranscription called");
  if (polish && overlay) Emit("polish:start", nullptr);

  std::function<void()> cancel;
  std::shared_ptr<Dictation> d;
  PipelineInput in;
  {
    std::lock_guard lock(state_mu_);
    cancel = std::move(transcription_cancel_);
    transcription_cancel_ = nullptr;
    transcription_running_ = false;
    d = std::move(dictation_);
    dictation_ = nullptr;
    in.language = selected_language_;
  }
  if (cancel) cancel();
  if (!d) {  // cannot happen: every running dictation has its record
    d = std::make_shared<Dictation>();
    d->start = std::chrono::steady_clock::now();
    d->MarkLoopDone();
  }
  in.stop_time = std::chrono::steady_clock::now();
  in.audio_duration = std::chrono::duration<double>(in.stop_time - d->start).count();
  if (auto samples = deps_.audio->GetSamples()) in.stop_samples = std::move(*samples);
  if (auto s = deps_.audio->StopRecording(); !s) {
    logging::Error("error stopping recording", {{"error", s.error()}});
  }
  in.recording_path = d->recording_path;
  if (auto s = deps_.audio->Stop(); !s) {
    logging::Error("error stopping audio service", {{"error", s.error()}});
  }
  in.overlay_visible = overlay;
  in.polish_enabled = polish;
  try {
    in.last_context = context_detector_.GetLastContext();
    in.category = GetEffectiveContext().first;
  } catch (const std::exception& e) {
    in.context_fault = e.what();
    if (in.context_fault.empty()) in.context_fault = "unknown fault";
  }
  in.dictation = std::move(d);
  {
    std::lock_guard lock(state_mu_);
    ++pipelines_running_;
  }
  StartWorker([this, in = std::move(in)]() mutable { RunPipeline(std::move(in)); });
  return "Transcription stopped";
}

std::string App::StopTranscriptionTestMode() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::function<void()> cancel;
  std::shared_ptr<Dictation> d;
  {
    std::lock_guard lock(state_mu_);
    if (!transcription_running_) return "Transcription is not running";
    cancel = std::move(transcription_cancel_);
    transcription_cancel_ = nullptr;
    transcription_running_ = false;
    d = std::move(dictation_);
    dictation_ = nullptr;
  }
  if (cancel) cancel();
  if (d) d->WaitLoopDone();
  logging::Info("test mode: flushing remaining audio samples");
  std::optional<std::vector<float>> handover;
  if (d) handover = d->TakeHandover(milliseconds(0));
  std::vector<float> all;
  if (handover) {
    logging::Info("test mode: received buffered samples from loop", {{"count", handover->size()}});
    all = std::move(*handover);
  } else {
    logging::Info("test mode: no buffered samples received from loop");
  }
  if (auto samples = deps_.audio->GetSamples()) all.insert(all.end(), samples->begin(), samples->end());
  if (!all.empty()) {
    logging::Info("test mode: processing remaining audio samples", {{"count", all.size()}});
    auto result = deps_.transcription->Process(all);
    if (!result) {
      logging::Error("test mode: final transcription error", {{"error", result.error()}});
    } else if (!result->text.empty()) {
      bool windows;
      {
        std::lock_guard lock(state_mu_);
        windows = shell_ != nullptr && main_window_ != nullptr;
      }
      if (windows) {
        Json data = Json::object();
        data["text"] = result->text;
        Emit("transcription-segment", data);
      }
      logging::Info("test mode: emitted remaining text", {{"text", result->text}});
    }
  }
  if (auto s = deps_.audio->Stop(); !s) {
    logging::Error("test mode: error stopping audio service", {{"error", s.error()}});
  }
  return "Transcription stopped (test mode)";
}

std::string App::ApplyTextFiltering(const std::string& input) {
  if (input.empty()) return "";
  transcription::FilterConfig config{true, true};
  std::vector<std::string> custom_words;
  double threshold = 0.4;
  if (auto store = Settings()) {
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

std::string App::PrettifyText(std::string_view input) {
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
