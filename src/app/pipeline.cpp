// The post-processing pipeline of a stopped dictation: the rest of its text (the dictation
// library's final pass over the audio after the last committed word), then the polish of the
// whole text by the language model, clipboard, paste, events, history and the overlay's hide.
#include <algorithm>
#include <filesystem>
#include <format>
#include <optional>
#include <system_error>

#include "app/dictation.h"
#include "logging/log.h"
#include "transcription/text_util.h"

namespace velto::app {
namespace {

using clock_type = std::chrono::steady_clock;
using dictation::MillisSince;

// Example: "hello world" and "again" give "hello world again". An empty running text gives just
// the trimmed final text, with no leading space. An empty final text returns running as it is,
// untrimmed.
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

// Each step sits inside the outer try, so an exception still reaches the decrement of
// pipelines_running_ and the notify below. Without them, threads waiting on pipelines_cv_ for the
// count to fall would block.
void Dictation::RunPipeline(PipelineInput in) {
  try {
    std::shared_ptr<DictationRun> d = in.run;
    PipelineTexts t;
    t.pipeline_start = clock_type::now();

    // Waits for the dictation loop to hand over. The wait is recorded as loop_drain_ms.
    dictation::StoppedLoop stopped =
        dictation::AwaitLoop(*d, std::move(in.stop_samples));
    t.loop_drain_ms = stopped.handover_wait_ms;
    t.running = std::move(stopped.running_text);

    std::vector<std::string> languages;
    // With no settings store, UserLanguages stays empty.
    if (auto store = core_.Settings()) languages = store->GetLanguages();
    // After a fault in context retrieval the context is reset, keeping only the category
    // "general". The history entry then carries no app name or bundle id.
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

    // The loop has ended: its commit policy is the final pass's now.
    FinalPassResult final_pass;
    try {
      // If FinishText throws, final_pass stays default-constructed. The rest of the pipeline then
      // runs on the loop's running text alone.
      final_pass = dictation::FinishText(*d, RoadServices(), std::move(stopped.rest));
    } catch (const std::exception& e) {
      logging::Error("final transcription error", {{"error", e.what()}});
    }
    t.final_text = final_pass.text;
    // The final pass may give a new running text, which replaces the loop's.
    if (final_pass.running_text) t.running = std::move(*final_pass.running_text);
    t.whisper_ms = final_pass.duration_ms;
    if (!t.final_text.empty()) logging::InfoText("appended remaining text", t.final_text);
    // Measured from pipeline_start, so it covers the loop drain and the final pass together.
    t.flush_ms = MillisSince(t.pipeline_start);
    if (!in.recording_path.empty()) logging::Info("recording saved", {{"path", in.recording_path}});

    // The whole text is polished once it is known: the committed words and the rest.
    const std::string full = Joined(t.running, t.final_text);
    // The text goes to the language model only when polish is enabled and there are words.
    // PlainPath's false for a hidden overlay then removes the recording.
    const bool stored =
        in.polish_enabled && !full.empty() ? PolishPath(in, t, Polish(full, t.context)) : PlainPath(in, t);
    // Nothing names the recording of a dictation that stored no entry (no words, an accidental
    // press, a page's dictation): it goes once its capture has stopped.
    if (!stored && !in.recording_path.empty()) RemoveRecording(*d, in.recording_path);
  } catch (const std::exception& e) {
    logging::Error("post-processing fault", {{"error", e.what()}});
  }
  {
    std::lock_guard lock(mu_);
    --pipelines_running_;
  }
  pipelines_cv_.notify_all();
}

// A failed result and a thrown exception both end in out.error, the latter prefixed "panic: ".
// duration_ms is measured in both cases.
PolishOutcome Dictation::Polish(const std::string& text, const llm::FormatContext& context) {
  const auto start = clock_type::now();
  PolishOutcome out;
  try {
    auto r = core_.Deps().llm->Format(text, context);
    if (r) {
      out.result = std::move(*r);
    } else {
      out.error = r.error();
    }
  } catch (const std::exception& e) {
    out.error = Error(std::format("panic: {}", e.what()));
  }
  out.duration_ms = MillisSince(start);
  return out;
}

bool Dictation::PolishPath(const PipelineInput& in, const PipelineTexts& t, const PolishOutcome& polish) {
  std::optional<Error> error = polish.error;
  // An empty refinement would replace the user's words with nothing: treat it as a failure.
  if (!error && transcription::text::TrimSpace(polish.result.Text).empty()) {
    error = Error("refinement returned no text");
  }
  // Left empty on error, but that branch returns through PlainPath before polished is used.
  const std::string polished = error ? "" : polish.result.Text;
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
                 {"parallel", false},  // the polish follows the final pass: it needs the whole text
                 {"totalReadyLatency_ms", MillisSince(in.stop_time)}});

  ShellHandles handles = core_.Handles();
  shell::Shell* shell = handles.shell;
  bool windows = handles.Windows();
  // Captured so that this run's overlay generation is named to HideOverlayOf, both now and from
  // the delayed hide.
  const std::uint64_t generation = in.run->overlay_generation;

  if (error) {
    logging::Error("post-processing error", {{"error", *error}});
    if (windows) {
      Json data = Json::object();
      data["error"] = error->message();
      data["text"] = full_original;
      core_.Emit("polish:error", data);
      // Hidden at once on error. PlainPath still schedules its own delayed hide for the same
      // generation.
      windows_.HideOverlayOf(generation);
    }
    // The user's words are not lost: they go the plain way, unpolished.
    return PlainPath(in, t);
  }

  if (windows) {
    // inserted is false when the clipboard could not be set, when the paste timed out or when the
    // paste failed. Only a completed paste gives true.
    bool inserted = ClipboardAndPaste(*shell, polished, in.pressed,
                                      {.timed_out = "text injection timed out - text is in clipboard",
                                       .manual_hint = "text is in clipboard to paste by hand",
                                       .pasted = "polished text pasted"});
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
    // The history gets the unpolished text as Original and the model's text as Polished. It is
    // written only when windows exist, the same condition returned below.
    AddToHistory(EntryOf(in, t, full_original, polished));
  }
  // Scheduled whether or not windows exist, with the polished delay.
  HideOverlayLater(generation, core_.Deps().dictation.hide_delay_polished);
  return windows;
}

bool Dictation::PlainPath(const PipelineInput& in, const PipelineTexts& t) {
  // A dictation whose overlay is not visible pastes nothing, stores nothing and schedules no hide.
  // The caller then removes its recording.
  if (!in.overlay_visible) return false;
  std::string full = Joined(t.running, t.final_text);
  ShellHandles handles = core_.Handles();
  shell::Shell* shell = handles.shell;
  bool windows = handles.Windows();
  if (!full.empty() && windows) {
    // The prettified text is what is pasted and also what history keeps as Original.
    std::string text = PrettifyText(full);
    ClipboardAndPaste(*shell, text, in.pressed,
                      {.timed_out = "text injection timed out",
                       .manual_hint = nullptr,
                       .pasted = "transcription pasted (no polish)"});
    AddToHistory(EntryOf(in, t, text, ""));
  }
  HideOverlayLater(in.run->overlay_generation, core_.Deps().dictation.hide_delay_plain);
  // True only when there were words and windows, the cases in which a history entry was attempted.
  return !full.empty() && windows;
}

void Dictation::RemoveRecording(const DictationRun& run, const std::string& path) {
  // If the capture has not finished within kCaptureStopWait, a warning is logged and removal goes
  // ahead anyway.
  if (!run.capture_done.WaitFor(dictation::kCaptureStopWait)) logging::Warn("recording still being written");
  std::error_code ec;
  // remove with an error_code does not throw. A file already gone sets no error and is logged as
  // removed.
  if (std::filesystem::remove(path, ec); ec) {
    logging::Warn("failed to remove recording", {{"path", path}, {"error", ec.message()}});
  } else {
    logging::Info("recording removed: the dictation stored no entry", {{"path", path}});
  }
}

bool Dictation::ClipboardAndPaste(shell::Shell& shell, const std::string& text,
                                  std::chrono::steady_clock::time_point pressed, const PasteLogs& logs) {
  // The history and the pages keep the text itself; only what is pasted gets the space.
  const std::string pasted_text = core_.Deps().text_injector->SpacedText(text, pressed);
  // The clipboard is set first because Insert pastes what is on the clipboard. On failure nothing
  // is pasted.
  if (auto s = shell.SetClipboardText(pasted_text); !s) {
    logging::Error("failed to set clipboard", {{"error", s.error()}});
    return false;
  }
  std::optional<Status> pasted = PasteWithTimeout(pasted_text);
  // nullopt means paste_timeout passed before the worker answered.
  if (!pasted) {
    logging::Warn(logs.timed_out);
    return false;
  }
  if (!*pasted) {
    logging::Error("failed to simulate paste", {{"error", pasted->error()}});
    // PlainPath passes nullptr here, so its failure logs no hint.
    if (logs.manual_hint != nullptr) logging::Info(logs.manual_hint);
    return false;
  }
  logging::Info(logs.pasted);
  return true;
}

void Dictation::HideOverlayLater(std::uint64_t generation, milliseconds delay) {
  // The worker waits out the delay. It returns without hiding when WorkersQuit is signalled first,
  // so shutdown is not held up by the delay.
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
      // An exception from Insert becomes a failed Status, so the slot is always set.
      s = core_.Deps().text_injector->Insert(text);
    } catch (const std::exception& e) {
      s = Fail(std::format("panic: {}", e.what()));
    }
    slot->Set(std::move(s));
  });
  // The worker is not stopped on a time-out. Its paste may still happen later, and its result is
  // dropped.
  return slot->WaitFor(core_.Deps().dictation.paste_timeout);
}

void Dictation::AddToHistory(const history::TranscriptionEntry& entry) {
  auto store = core_.History();
  if (!store) return;
  // On failure the tray is not rebuilt and HistoryChanged is not called.
  if (auto s = store->Add(entry); !s) {
    logging::Error("failed to save to history", {{"error", s.error()}});
    return;
  }
  tray_.Rebuild();
  core_.HistoryChanged();
}

}  // namespace velto::app
