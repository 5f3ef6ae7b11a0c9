// The dictation: its start, the rolling transcription loop, the stop (and the test-mode stop),
// the post-processing pipeline (app/pipeline.cpp), the hotkey handlers and hands-free mode.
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
#include "app/dictation_run.h"
#include "app/tray_menu.h"
#include "app/windows.h"
#include "history/history.h"
#include "util/error.h"

namespace velto::app {

namespace testing {
class AppAccess;
}

class Dictation : public AppPart {
 public:
  Dictation(AppCore& core, Windows& windows, TrayMenu& tray)
      : AppPart(core), windows_(windows), tray_(tray) {}

  // Bound operations.
  bool IsReady();
  bool IsTranscribing();
  std::string StartTranscription(std::string language);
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

  // Whether the file of any speech model of the catalog is on disk.
  bool AnySpeechModelPresent();

  // The rolling loop: recognises the audio after the last committed word at every tick (and
  // when the speaker stops) and commits what two recognitions agree on.
  void TranscriptionLoop(std::shared_ptr<DictationRun> run);
  // Filters newly committed words and appends them to the run's running text.
  void AppendRunning(DictationRun& run, const std::vector<transcription::Word>& committed);
  // Lets capture run until the tail after the stop has passed (or is cut), then stops the
  // recording and the capture; the samples captured meanwhile.
  std::vector<float> EndCapture(DictationRun& run, std::chrono::steady_clock::time_point stop_time);
  // The pipeline of a stopped dictation (app/pipeline.cpp).
  void RunPipeline(PipelineInput in);
  // The final pass of a stopped run over the audio after its last committed word: `rest`'s
  // samples (the loop's hand-over and what capture held at the stop), then the capture tail;
  // the words of the loop's last recognition when it heard the end of the speech.
  FinalPassResult FinalPassAfterStop(DictationRun& run, LoopRest rest);
  // Whether the voice-activity model, where there is one, hears speech going on after `seconds`
  // into the samples: loudness alone misses soft words.
  bool SpeechAfter(std::span<const float> samples, double seconds);
  // Whether `samples` are silent from sample `from` on: quiet by loudness, and no speech after
  // `voice_from` seconds for the voice-activity model.
  bool SilentFrom(const DictationRun& run, std::span<const float> samples, std::size_t from, double voice_from);
  // Whether every whole 10 ms frame of `samples` is below `level` (true for less than a frame).
  static bool Silent(std::span<const float> samples, float level);
  // One recognition of `samples` with `policy`'s committed text as prompt; its words, filtered.
  FinalPassResult FinalPass(transcription::CommitPolicy& policy, const std::vector<float>& samples);
  void PolishPath(const PipelineInput& in, const PipelineTexts& t, const PolishOutcome& polish);
  void PlainPath(const PipelineInput& in, const PipelineTexts& t);
  // What the paste of a path logs.
  struct PasteLogs {
    const char* timed_out;
    const char* manual_hint;  // after a failed paste; null: nothing
    const char* pasted;
  };
  // After `delay`, puts the text on the clipboard and pastes it; true once pasted.
  bool ClipboardAndPaste(shell::Shell& shell, const std::string& text, std::chrono::milliseconds delay,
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
  std::mutex mu_;            // guards the fields below and every run's running_text
  bool running_ = false;
  std::function<void()> cancel_;
  std::shared_ptr<DictationRun> run_;
  std::weak_ptr<DictationRun> last_run_;  // the last run started, until its pipeline ends
  std::shared_ptr<DictationRun> capturing_;  // the last run that started the capture
  bool polish_enabled_ = true;
  bool hands_free_ = false;
  int pipelines_running_ = 0;
  std::uint64_t started_ = 0;  // dictations started
  std::condition_variable pipelines_cv_;
};

}  // namespace velto::app
