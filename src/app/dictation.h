// The dictation's operations: its start, the stop (and the test-mode stop), the post-processing
// pipeline (app/pipeline.cpp), the hotkey handlers and hands-free mode. The dictation road itself
// (the rolling loop, the commit policy, the stop's final pass) is the dictation library's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "app/tray_menu.h"
#include "app/windows.h"
#include "context/context.h"
#include "dictation/run.h"
#include "dictation/stop.h"
#include "history/history.h"
#include "llm/types.h"
#include "util/error.h"

namespace velto::app {

namespace testing {
class AppAccess;
}

using dictation::DictationRun;
using dictation::FinalPassResult;
using std::chrono::milliseconds;

// What the stop hands to the pipeline, taken whole at the stop.
struct PipelineInput {
  std::shared_ptr<DictationRun> run;
  std::vector<float> stop_samples;  // captured since the loop's last drain, up to the stop
  std::string recording_path;
  std::chrono::steady_clock::time_point stop_time;
  std::chrono::steady_clock::time_point pressed;  // the key press that started it (a page's: its start)
  double audio_duration = 0;  // seconds
  bool overlay_visible = false;
  bool polish_enabled = false;
  std::string language;
  context::AppContext last_context;
  std::string category;       // the effective category
  std::string context_fault;  // non-empty: building the context failed with this
};

// The texts the pipeline joined, with the refinement context and the step timings.
struct PipelineTexts {
  std::string running;     // the words the rolling loop committed, filtered
  std::string final_text;  // the final pass over the audio after the last committed word
  llm::FormatContext context;
  std::chrono::steady_clock::time_point pipeline_start;
  long long loop_drain_ms = 0;
  long long flush_ms = 0;
  long long whisper_ms = 0;
};

// The refinement's result.
struct PolishOutcome {
  llm::FormatResult result;
  std::optional<Error> error;
  long long duration_ms = 0;
};

class Dictation : public AppPart {
 public:
  Dictation(AppCore& core, Windows& windows, TrayMenu& tray)
      : AppPart(core), windows_(windows), tray_(tray) {}

  // Bound operations.
  bool IsReady();
  bool IsTranscribing();
  std::string StartTranscription(std::string language);
  // In hands-free mode, ends the mode as its key does (the hotkey service's state with it), so
  // that the next press of the key starts again.
  std::string StopTranscription();
  std::string StopTranscriptionTestMode();
  void ToggleHandsFreeMode();
  bool IsHandsFreeMode();
  // Replaces the running text of the last dictation started; its stop pipeline uses whatever
  // text it finds when it takes it.
  void UpdateLastTranscription(std::string text);

  // For a recognition of another caller's own (retranscription), which readies the shared
  // speech service (prompt context, language) in `prepare`: runs `prepare` only while no
  // dictation runs or is post-processed, with dictation starts held off until it returns, and
  // answers the number of dictations started so far; none (nothing run) when one is in the way.
  std::optional<std::uint64_t> PrepareRecognitionWhenIdle(const std::function<void()>& prepare);
  // The number of dictations started so far: a caller of PrepareRecognitionWhenIdle compares it
  // after its recognition to learn whether a dictation changed the service meanwhile.
  std::uint64_t StartedCount();

  // The hotkey service's callbacks.
  void OnHotkeyPressed();
  void OnHotkeyReleased();
  void OnHandsFreeToggle(bool enabled);
  // The capture's level callback: an event while a dictation runs.
  void OnAudioLevel(float level);

  // The polishing switch (in memory only; on at every start), read at each dictation start.
  void SetPolishEnabled(bool enabled);
  bool PolishEnabled();

  // Ends the capture tail of the last stopped dictation at once (shut-down).
  void CutCaptureTail();

  // Waits (up to `timeout`) until no post-processing pipeline runs; true when none runs.
  bool WaitForPipelines(std::chrono::milliseconds timeout);

  // Text routines: the filters and custom words of the settings; capital first letter and a
  // closing full stop.
  std::string ApplyTextFiltering(const std::string& text);
  static std::string PrettifyText(std::string_view text);

 private:
  friend class testing::AppAccess;

  // What a start came to.
  struct StartOutcome {
    enum class Kind { kStarted, kNotReady, kRunning, kCaptureFailed, kNoMicrophone };
    Kind kind;
    std::string reply;
  };
  // Starts a dictation: capture first, the recogniser readied and the language-model server
  // warmed beside it. `overlay`: the generation of the overlay a hotkey showed for it (none: a
  // page's start, which claims a generation of its own).
  StartOutcome Start(std::string language, std::optional<std::uint64_t> overlay);
  // A hotkey's start: shows the overlay and starts; when the microphone cannot be opened (or
  // there is none), the pill says so a moment and goes. False: the capture failed.
  bool StartFromHotkey(bool hands_free);
  // A hotkey's start without a usable speech model: the pill says why and where to get one a
  // moment, and the log says why.
  void RefuseWithoutModel(bool hands_free);
  // Notes the time of a hotkey press that starts a dictation.
  void NotePress();
  // Stops the running dictation (the hotkey handlers' stop; the bound one also ends hands-free
  // mode).
  std::string Stop();
  // The capture, the recogniser and the user's filters, for the dictation road.
  dictation::Services RoadServices();
  // The pipeline of a stopped dictation (app/pipeline.cpp).
  void RunPipeline(PipelineInput in);
  // The refinement of the dictation's whole text.
  PolishOutcome Polish(const std::string& text, const llm::FormatContext& context);
  // The two ends of the pipeline; true when an entry was stored (or its store tried).
  bool PolishPath(const PipelineInput& in, const PipelineTexts& t, const PolishOutcome& polish);
  bool PlainPath(const PipelineInput& in, const PipelineTexts& t);
  // Removes the recording of a run that stored no entry, once its capture has stopped.
  void RemoveRecording(const DictationRun& run, const std::string& path);
  // What the paste of a path logs.
  struct PasteLogs {
    const char* timed_out;
    const char* manual_hint;  // after a failed paste; null: nothing
    const char* pasted;
  };
  // Puts the text on the clipboard and pastes it, with a space before it when it goes on from
  // the last dictation's text in the same place (the dictation's key went down at `pressed`);
  // true once pasted.
  bool ClipboardAndPaste(shell::Shell& shell, const std::string& text, std::chrono::steady_clock::time_point pressed,
                         const PasteLogs& logs);
  // Pastes through a worker of its own; waits at most the paste time-out. nullopt: timed out.
  std::optional<Status> PasteWithTimeout(const std::string& text);
  void AddToHistory(const history::TranscriptionEntry& entry);
  void HideOverlayLater(std::uint64_t generation, std::chrono::milliseconds delay);

  Windows& windows_;
  TrayMenu& tray_;

  // Lock order: lifecycle_mu_ before mu_. mu_ is never held across a call out (other parts,
  // the services, the shell); lifecycle_mu_ is held across the whole start and the synchronous
  // part of a stop, which call out.
  std::mutex lifecycle_mu_;  // serialises a start and the synchronous part of a stop
  std::mutex mu_;            // guards the fields below
  bool running_ = false;
  std::function<void()> cancel_;
  std::shared_ptr<DictationRun> run_;
  std::weak_ptr<DictationRun> last_run_;  // the last run started, until its pipeline ends
  std::shared_ptr<DictationRun> capturing_;  // the last run that started the capture
  bool polish_enabled_ = true;
  bool hands_free_ = false;
  std::chrono::steady_clock::time_point pressed_;  // the last hotkey press that started one
  int pipelines_running_ = 0;
  std::uint64_t started_ = 0;  // dictations started
  std::condition_variable pipelines_cv_;
};

}  // namespace velto::app
