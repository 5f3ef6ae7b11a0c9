// The post-processing pipeline of a stopped dictation: the final pass over the samples no window
// transcribed, the polish by the language model in parallel, then clipboard, paste, events,
// history and the overlay's hide.
#include <algorithm>
#include <format>
#include <optional>

#include "app/dictation.h"
#include "logging/log.h"
#include "transcription/text_util.h"

namespace velto::app {
namespace {

using clock_type = std::chrono::steady_clock;

long long MillisSince(clock_type::time_point start) {
  return std::chrono::duration_cast<milliseconds>(clock_type::now() - start).count();
}

// What counts as quiet in the audio of a stop: judged against its own loud frames and against
// the loop's judgement of the speaker, whichever is stricter.
float LevelFor(const DictationRun& run, std::span<const float> samples) {
  const float own = transcription::QuietLevel(samples);
  const float loop = run.quiet_level;
  return loop > 0 ? std::min(own, loop) : own;
}

// Whether everything from sample `from` on is silent.
bool QuietFrom(std::span<const float> samples, std::size_t from, float level) {
  const auto quiet = transcription::TrailingQuiet(samples, level);
  return quiet && quiet->start <= static_cast<double>(from) / kSampleRate + 0.011;
}

// Whether a recognition of the first `covered` samples heard the end of the speech: silence
// from kHeardEndSeconds before its end to the end of the samples.
bool HeardTheEnd(std::span<const float> samples, std::size_t covered, float level) {
  const double end = static_cast<double>(covered) / kSampleRate - kHeardEndSeconds;
  if (end < 0) return false;
  const auto quiet = transcription::TrailingQuiet(samples, level);
  return quiet && quiet->start <= end + 1e-9;
}

std::string Joined(const std::string& running, const std::string& final_text) {
  if (final_text.empty()) return running;
  return std::string(transcription::text::TrimSpace(running + " " + final_text));
}

// The history entry of a finished dictation.
history::TranscriptionEntry EntryOf(const PipelineInput& in, const PipelineTexts& t, std::string original,
                                    std::string polished) {
  history::TranscriptionEntry entry;
  entry.Original = std::move(original);
  entry.Polished = std::move(polished);
  entry.Language = in.language;
  entry.AppContext = t.context.AppName;
  entry.AppBundleID = t.context.AppBundleID;
  entry.Duration = in.audio_duration;
  entry.AudioPath = in.recording_path;
  return entry;
}

}  // namespace

void Dictation::RunPipeline(PipelineInput in) {
  try {
    AppDeps& deps = core_.Deps();
    std::shared_ptr<DictationRun> d = in.run;
    PipelineTexts t;
    t.pipeline_start = clock_type::now();

    LoopRest rest;
    bool handed_over = false;
    if (auto handover = d->handover.PopFor(deps.dictation.loop_handover_wait)) {
      logging::Info("received buffered samples from loop", {{"count", handover->samples.size()}});
      rest = std::move(*handover);
      handed_over = true;
    } else {
      logging::Info("timeout waiting for loop buffer (loop may still be processing)");
    }
    t.loop_drain_ms = MillisSince(t.pipeline_start);

    d->loop_done.Wait();
    // A loop that was inside a recognition hands over after the wait above; its samples were
    // spoken before the stop's and are transcribed too rather than lost.
    if (!handed_over) {
      if (auto late = d->handover.PopFor(milliseconds(0))) {
        logging::Info("received buffered samples from loop", {{"count", late->samples.size()}});
        rest = std::move(*late);
      }
    }
    rest.samples.insert(rest.samples.end(), in.stop_samples.begin(), in.stop_samples.end());
    in.stop_samples.clear();
    {
      std::lock_guard lock(mu_);
      t.running = std::move(d->running_text);
      d->running_text.clear();
    }

    std::vector<std::string> languages;
    if (auto store = core_.Settings()) languages = store->GetLanguages();
    if (!in.context_fault.empty()) {
      logging::Error("recovered from panic in context retrieval", {{"panic", in.context_fault}});
      t.context = llm::FormatContext{};
      t.context.AppCategory = "general";
    } else {
      t.context.AppName = in.last_context.name;
      t.context.AppBundleID = in.last_context.bundle_id;
      t.context.AppCategory = in.category;
      t.context.UserLanguages = languages;
    }

    auto final_slot = std::make_shared<OneShot<FinalPassResult>>();
    // The loop has ended: its commit policy is the final pass's now.
    core_.StartWorker([this, final_slot, d, rest = std::move(rest)]() mutable {
      try {
        final_slot->Set(FinalPassAfterStop(*d, std::move(rest)));
      } catch (const std::exception& e) {
        logging::Error("final transcription error", {{"error", e.what()}});
        final_slot->Set(FinalPassResult{});
      }
    });

    bool has_polish = in.polish_enabled && !t.running.empty();
    auto polish_slot = std::make_shared<OneShot<PolishOutcome>>();
    if (has_polish) {
      core_.StartWorker([this, polish_slot, text = t.running, fctx = t.context] {
        auto start = clock_type::now();
        PolishOutcome out;
        try {
          auto r = core_.Deps().llm->Format(text, fctx);
          if (r) {
            out.result = std::move(*r);
          } else {
            out.error = r.error();
          }
        } catch (const std::exception& e) {
          out.error = Error(std::format("panic: {}", e.what()));
        }
        out.duration_ms = MillisSince(start);
        polish_slot->Set(std::move(out));
      });
    }

    FinalPassResult final_pass = final_slot->Wait();
    t.final_text = final_pass.text;
    t.whisper_ms = final_pass.duration_ms;
    if (!t.final_text.empty()) logging::InfoText("appended remaining text", t.final_text);
    t.flush_ms = MillisSince(t.pipeline_start);
    if (!in.recording_path.empty()) logging::Info("recording saved", {{"path", in.recording_path}});

    if (has_polish) {
      PolishPath(in, t, polish_slot->Wait());
    } else {
      PlainPath(in, t);
    }
  } catch (const std::exception& e) {
    logging::Error("post-processing fault", {{"error", e.what()}});
  }
  {
    std::lock_guard lock(mu_);
    --pipelines_running_;
  }
  pipelines_cv_.notify_all();
}

FinalPassResult Dictation::FinalPassAfterStop(DictationRun& run, LoopRest rest) {
  std::vector<float> samples = std::move(rest.samples);
  const std::size_t heard = samples.size();
  const double covered_seconds = static_cast<double>(rest.covered) / kSampleRate;
  const bool whole = rest.kind == LoopRest::Words::kHypothesis ||
                     (rest.kind == LoopRest::Words::kPending && !run.policy.PendingSkipsSpeech());
  if (whole && HeardTheEnd(samples, rest.covered, LevelFor(run, samples)) && !SpeechAfter(samples, covered_seconds)) {
    // The loop's last recognition heard the speaker stop and only silence came after it: its
    // words are what a final pass would find, unless the capture tail holds speech after all.
    std::vector<float> tail = run.tail.Wait();
    samples.insert(samples.end(), tail.begin(), tail.end());
    if (tail.empty() || SilentFrom(run, samples, heard, covered_seconds)) {
      std::vector<transcription::Word> words = rest.kind == LoopRest::Words::kPending
                                                   ? run.policy.TakePending()
                                                   : run.policy.Finish(std::move(rest.words));
      logging::Info("the last rolling recognition heard the end of the speech: no final pass",
                    {{"words", words.size()}});
      FinalPassResult out;
      if (std::string text = transcription::JoinWords(words); !text.empty()) out.text = ApplyTextFiltering(text);
      return out;
    }
    logging::Info("speech in the capture tail: recognising the rest again", {{"count", tail.size()}});
    return FinalPass(run.policy, samples);
  }
  if (QuietAtEnd(samples, LevelFor(run, samples)) < kSpeechEndedSeconds) {
    std::vector<float> tail = run.tail.Wait();
    samples.insert(samples.end(), tail.begin(), tail.end());
    return FinalPass(run.policy, samples);
  }
  // The speaker had finished before the release: recognise now, while the tail is captured,
  // with a copy of the commit policy in case the tail holds speech after all.
  transcription::CommitPolicy policy = run.policy;
  FinalPassResult out = FinalPass(policy, samples);
  std::vector<float> tail = run.tail.Wait();
  samples.insert(samples.end(), tail.begin(), tail.end());
  if (tail.empty() || SilentFrom(run, samples, heard, static_cast<double>(heard) / kSampleRate)) {
    run.policy = std::move(policy);
    return out;
  }
  logging::Info("speech in the capture tail: recognising the rest again", {{"count", tail.size()}});
  FinalPassResult again = FinalPass(run.policy, samples);
  again.duration_ms += out.duration_ms;
  return again;
}

bool Dictation::SilentFrom(const DictationRun& run, std::span<const float> samples, std::size_t from,
                           double voice_from) {
  return QuietFrom(samples, from, LevelFor(run, samples)) && !SpeechAfter(samples, voice_from);
}

bool Dictation::SpeechAfter(std::span<const float> samples, double seconds) {
  // The voice-activity model looks at the last second before that point and what follows.
  const double from = std::max(0.0, seconds - 1.0);
  const auto first = std::min(samples.size(), static_cast<std::size_t>(from * kSampleRate));
  const auto spans = core_.Deps().recognition->SpeechIn(samples.subspan(first));
  if (!spans) return false;
  return std::any_of(spans->begin(), spans->end(),
                     [&](const transcription::Span& s) { return from + s.end > seconds + kSpeechOverhangSeconds; });
}

FinalPassResult Dictation::FinalPass(transcription::CommitPolicy& policy, const std::vector<float>& samples) {
  auto start = clock_type::now();
  FinalPassResult out;
  if (!samples.empty()) {
    logging::Info("processing remaining audio samples in background", {{"count", samples.size()}});
    Result<Recognition> r = Fail("recognition fault");
    try {
      r = core_.Deps().recognition->RecognizeWords(samples, policy.Prompt(), nullptr);
    } catch (const std::exception& e) {
      r = Fail(std::format("recognition fault: {}", e.what()));
    }
    if (!r) {
      logging::Error("final transcription error", {{"error", r.error()}});
    } else {
      out.language = r->language;
      // Every word of the final pass, less a repeat of the committed ones; a recogniser
      // without word times answers its text alone.
      std::string text = r->words.empty() ? r->text : transcription::JoinWords(policy.Finish(std::move(r->words)));
      if (!text.empty()) out.text = ApplyTextFiltering(text);
    }
  }
  out.duration_ms = MillisSince(start);
  return out;
}

void Dictation::PolishPath(const PipelineInput& in, const PipelineTexts& t, const PolishOutcome& polish) {
  std::optional<Error> error = polish.error;
  // An empty refinement would replace the user's words with nothing: treat it as a failure.
  if (!error && transcription::text::TrimSpace(polish.result.Text).empty()) {
    error = Error("refinement returned no text");
  }
  std::string polished;
  if (!error) {
    polished = t.final_text.empty()
                   ? polish.result.Text
                   : std::string(transcription::text::TrimSpace(polish.result.Text + " " +
                                                                PrettifyText(t.final_text)));
  }
  std::string full_original = Joined(t.running, t.final_text);

  const llm::FormatTimings& ft = polish.result.Timings;
  logging::Info("analytics",
                {{"audioDuration", in.audio_duration},
                 {"flushDuration_ms", t.flush_ms},
                 {"loopDrain_ms", t.loop_drain_ms},
                 {"whisperFlush_ms", t.whisper_ms},
                 {"polishDuration_ms", polish.duration_ms},
                 {"serverStartup_ms", ft.ServerStartupMs},
                 {"langDetect_ms", ft.LangDetectMs},
                 {"promptBuild_ms", ft.PromptBuildMs},
                 {"httpRoundtrip_ms", ft.HttpRoundtripMs},
                 {"llmPrompt_ms", ft.PromptMs},
                 {"llmPredict_ms", ft.PredictMs},
                 {"promptTok/s", ft.PromptTokPerSec},
                 {"predictTok/s", ft.PredictTokPerSec},
                 {"tokensCached", ft.TokensCached},
                 {"tokensEvaluated", ft.TokensEvaluated},
                 {"serverCold", ft.WasServerCold},
                 {"parallel", true},
                 {"totalReadyLatency_ms", MillisSince(in.stop_time)}});

  ShellHandles handles = core_.Handles();
  shell::Shell* shell = handles.shell;
  bool windows = handles.Windows();
  const std::uint64_t generation = in.run->overlay_generation;

  if (error) {
    logging::Error("post-processing error", {{"error", *error}});
    if (windows) {
      Json data = Json::object();
      data["error"] = error->message();
      data["text"] = full_original;
      core_.Emit("polish:error", data);
      windows_.HideOverlayOf(generation);
    }
    // The user's words are not lost: they go the plain way, unpolished.
    PlainPath(in, t);
    return;
  }

  if (windows) {
    bool inserted = ClipboardAndPaste(*shell, polished, core_.Deps().dictation.clipboard_delay_polished,
                                      {.timed_out = "text injection timed out - text is in clipboard",
                                       .manual_hint = "text is in clipboard - press Ctrl+V to paste manually",
                                       .pasted = "polished text inserted at cursor"});
    Json data = Json::object();
    data["original"] = full_original;
    data["polished"] = polished;
    data["textInserted"] = inserted;
    core_.Emit("polish:complete", data);
    if (in.overlay_visible) {
      Json show = Json::object();
      show["state"] = "complete";
      show["overlayMode"] = true;
      core_.Emit("overlay:show", show);
    }
    AddToHistory(EntryOf(in, t, full_original, polished));
  }
  HideOverlayLater(generation, core_.Deps().dictation.hide_delay_polished);
}

void Dictation::PlainPath(const PipelineInput& in, const PipelineTexts& t) {
  if (!in.overlay_visible) return;
  std::string full = Joined(t.running, t.final_text);
  ShellHandles handles = core_.Handles();
  shell::Shell* shell = handles.shell;
  bool windows = handles.Windows();
  if (!full.empty() && windows) {
    std::string text = PrettifyText(full);
    ClipboardAndPaste(*shell, text, core_.Deps().dictation.clipboard_delay_plain,
                      {.timed_out = "text injection timed out",
                       .manual_hint = nullptr,
                       .pasted = "transcription inserted at cursor (no polish)"});
    AddToHistory(EntryOf(in, t, text, ""));
  }
  HideOverlayLater(in.run->overlay_generation, core_.Deps().dictation.hide_delay_plain);
}

bool Dictation::ClipboardAndPaste(shell::Shell& shell, const std::string& text, milliseconds delay,
                                  const PasteLogs& logs) {
  core_.WorkersQuit().WaitFor(delay);
  if (auto s = shell.SetClipboardText(text); !s) {
    logging::Error("failed to set clipboard", {{"error", s.error()}});
    return false;
  }
  std::optional<Status> pasted = PasteWithTimeout(text);
  if (!pasted) {
    logging::Warn(logs.timed_out);
    return false;
  }
  if (!*pasted) {
    logging::Error("failed to simulate paste", {{"error", pasted->error()}});
    if (logs.manual_hint != nullptr) logging::Info(logs.manual_hint);
    return false;
  }
  logging::Info(logs.pasted);
  return true;
}

void Dictation::HideOverlayLater(std::uint64_t generation, milliseconds delay) {
  core_.StartWorker([this, generation, delay] {
    if (core_.WorkersQuit().WaitFor(delay)) return;
    windows_.HideOverlayOf(generation);
  });
}

std::optional<Status> Dictation::PasteWithTimeout(const std::string& text) {
  // Shared by the worker and this wait: a result that comes after the time-out lands in the
  // slot and is dropped with it.
  auto slot = std::make_shared<OneShot<Status>>();
  core_.StartWorker([this, slot, text] {
    Status s = Ok();
    try {
      s = core_.Deps().text_injector->Insert(text);
    } catch (const std::exception& e) {
      s = Fail(std::format("panic: {}", e.what()));
    }
    slot->Set(std::move(s));
  });
  return slot->WaitFor(core_.Deps().dictation.paste_timeout);
}

void Dictation::AddToHistory(const history::TranscriptionEntry& entry) {
  auto store = core_.History();
  if (!store) return;
  if (auto s = store->Add(entry); !s) {
    logging::Error("failed to save to history", {{"error", s.error()}});
    return;
  }
  tray_.Rebuild();
  core_.HistoryChanged();
}

}  // namespace velto::app
