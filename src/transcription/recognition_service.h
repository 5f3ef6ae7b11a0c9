// The speech recognition service: one owner of the loaded speech model, its decoding context,
// the model catalog operations (listing, downloads, switching) and the idle unload with its
// reload at the next use.
//
// Locks: `load_mu_` serialises the loads that choose the model (start-up, switch) and the close;
// `process_mu_` lets one recognition run at a time; `model_mu_` (reader-writer) guards the model
// fields, held in read mode by a recognition while it uses the model and in write mode while a
// model is put in place, unloaded, reloaded or closed, which therefore wait for a running
// recognition. `load_mu_` comes before the others, `process_mu_` before `model_mu_`.
// `settings_mu_` guards the decoder settings and the prompt text (a leaf lock: nothing is called
// while it is held).
// Events are posted to a queue whose own thread calls the sink, so no lock of this service is
// held while the sink runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/events.h"
#include "transcription/model_catalog.h"
#include "transcription/processors.h"
#include "transcription/recognition.h"
#include "transcription/whisper_engine.h"
#include "util/concurrency/one_shot.h"
#include "util/concurrency/thread_group.h"
#include "util/error.h"

namespace velto::transcription {

// The decoder settings of every new context.
inline constexpr std::string_view kInitialPrompt = "Meeting transcription.";
// Decoding threads are chosen for each recognition (RecognitionRequest::within): every processor
// other programs leave free for the recognition that the user waits for, the fewest that keep
// its pace for the others, at most this many (a quarter of the free processors stays with the
// desktop while the user speaks).
inline constexpr int kMaxThreads = 8;
inline constexpr int kMaxSegmentLength = 200;
inline constexpr double kEntropyThold = 2.4;
inline constexpr double kTemperature = 0.0;
inline constexpr double kTemperatureFallback = 0.2;
inline constexpr double kLogprobThold = -1.0;
inline constexpr double kNoSpeechThold = 0.6;
inline constexpr double kVadThreshold = 0.5;
inline constexpr int kVadMinSpeechMs = 250;
inline constexpr int kVadMinSilenceMs = 100;

// The idle unload policy: "never" (default), "immediately", "30s", "1m", "5m"; any other text
// runs the idle checker without ever unloading.
using ModelUnloadTimeout = std::string;
inline constexpr std::string_view kUnloadNever = "never";
inline constexpr std::string_view kUnloadImmediately = "immediately";

struct HardwareProfile {
  int CPUCores = 1;
  // "ultra", "high", "medium" or "low": from the measured time of one pass over a 30 s window on
  // every processor when one was measured (under 0.5 s, 1 s, 2 s, or more), else from the count
  // of processors (8+, 6-7, 4-5, fewer). A slow machine with many processors is no "ultra" one.
  std::string PerformanceTier;
};
struct AdaptiveConfig {
  int Threads = 1;  // SharedThreads(CPUCores): the most a recognition the user does not wait for takes
  int BeamSize = 1;
  double Temperature = 0.0;
};
// `window_seconds`: the measured time of one pass on every processor, when known.
HardwareProfile DetectHardware(std::optional<double> window_seconds = std::nullopt);
AdaptiveConfig GetAdaptiveConfig(const HardwareProfile& hw);
// The most threads a recognition the user does not wait for takes of `free` processors: all but a
// quarter of them (at least one left when there are two or more), at most kMaxThreads.
int SharedThreads(int free);

// What one recognition of a 30 s window costs on this machine, learned from the recognitions
// that ran: its time times its threads (the recogniser's work divides evenly among them; the
// encoder, which hears the whole window whatever its audio, is most of it).
class RecognitionSpeed {
 public:
  // A recognition of one window took `seconds` on `threads`.
  void Note(double seconds, int threads);
  // Processor-seconds of one window; none before the first recognition.
  std::optional<double> WindowCost() const;
  // The fewest threads, from 1 to `most`, expected to recognise a window within `within`;
  // `most` when none can or nothing was measured yet.
  int ThreadsWithin(std::chrono::milliseconds within, int most) const;

 private:
  std::optional<double> cost_;
};

// One recognition of a dictation's rolling buffer or final pass.
struct RecognitionRequest {
  // The text said before the block. Without words, empty means the context's own prompt; with
  // words it is the whole prompt, and empty means none: the dictation's first words are heard
  // without one (a fixed text there costs short blocks words, measured on the benchmark's corpus).
  std::string prompt;
  // Words with their times. The voice-activity model, when present, then only says where the
  // speech is: a block without speech is not recognised, and silence before the first and after
  // the last speech is left out, so the recogniser is never asked to hear words in silence.
  bool words = false;
  // Asked while the recognition runs: true abandons it, and Recognize fails with the kind
  // "cancelled". Asked between the steps of the recogniser's computation too: it must answer
  // quickly.
  std::function<bool()> abandon;
  // How long the recognition may take: it runs on the fewest processors expected to finish
  // within it (at most SharedThreads), leaving the others to the desktop. Zero: the user waits
  // for it, and it gets every processor other programs leave free, and at least half of the
  // processors however busy they are.
  std::chrono::milliseconds within{0};
  // With words: 10 ms frames at least this loud (root mean square) before the first or after the
  // last speech the voice-activity model heard, or anywhere when it heard none, are heard by the
  // recogniser too (its own no-speech judgement then decides). The model misses a soft voice's
  // words at the start of a block. 0: the model alone decides.
  float loud = 0;
  // Without words: the samples are a whole recording (a history entry's). One longer than the
  // recogniser's 30 s window is written as one pass over it writes it: heard whole, from window
  // to window where the recogniser's timestamps say it stopped writing, and with `prompt` alone
  // (empty: none); the voice-activity model only says whether it holds speech at all. One within
  // a window is heard as a plain request: its speech joined, one segment (heard whole, the
  // recogniser may jump over a soft voice after a loud one).
  bool recording = false;
};

struct RecognitionServiceOptions {
  std::shared_ptr<SpeechEngine> engine;  // default: whisper.cpp
  std::optional<ModelPlaces> places;     // default: ModelPlaces::Default()
  std::string model_hub{kDefaultModelHub};
  std::chrono::milliseconds download_stall_timeout{60000};
  std::chrono::milliseconds idle_check_interval{10000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
  // The memory available for another model, in bytes (default: MemAvailable of /proc/meminfo);
  // none when unknown.
  std::function<std::optional<std::uint64_t>()> available_memory;
  // Where the load of the processors is read (default: this process's affinity, /proc/stat).
  ProcessorLoadSources processor_load;
  // After a model is loaded, one recognition of a second of silence on every free processor
  // measures the machine's speed (and brings the model's weights into memory before the first
  // dictation). Default: with the real whisper.cpp engine only.
  std::optional<bool> warm_up;
  // How long the recogniser rests (no recognition runs) before the memory its recognitions work
  // in is let go (SpeechModel::ReleaseWorkingMemory); a dictation's start or the next
  // recognition makes it again. It is let go right after the warm-up as well.
  std::chrono::milliseconds working_memory_rest{30000};
};

class RecognitionService {
 public:
  explicit RecognitionService(RecognitionServiceOptions options = {});
  ~RecognitionService();
  RecognitionService(const RecognitionService&) = delete;
  RecognitionService& operator=(const RecognitionService&) = delete;

  // Where events go; without a sink none are sent. Set once at start-up, before anything else.
  void SetEventSink(EventSink* sink);

  // Records the name (empty: the default model) as current and loads the file at the model
  // path, which the constructor and SwitchModel set.
  Status Initialize(std::string_view model_name);
  // Start-up with the model the user chose: points the model path at that catalog model's
  // file (found in the model places), then Initialize. A name outside the catalog fails.
  Status InitializeModel(std::string_view model_name);
  // Loaded, or released by the idle unload and loaded again at the next use. Never waits.
  bool IsInitialized();
  // A language name as stored in the settings ("English", "Auto-detect", ...).
  Status SetLanguage(std::string_view language_name);
  std::vector<std::string> GetLanguages();
  Result<Recognition> Process(std::span<const float> samples);
  Result<Recognition> Recognize(std::span<const float> samples, const RecognitionRequest& request);
  // Where the voice-activity model hears speech in 16 kHz samples, in seconds from their start;
  // nothing when voice-activity detection is off (no model file). Fails while no speech model is
  // loaded or when the detection fails.
  Result<std::optional<std::vector<Span>>> SpeechIn(std::span<const float> samples);
  // A dictation starts: the recogniser's working memory, let go after a rest, is made now rather
  // than by the dictation's first recognition. Nothing when no model is loaded.
  void PrepareToRecognize();
  void ResetPromptContext();
  void UpdatePromptContext(std::string_view text);
  Status Close();

  // The catalog with downloaded and active flags.
  std::vector<ModelInfo> ListModels();
  // Runs on the caller's thread for the whole transfer; takes no lock of the service.
  // `cancelled` (may be empty) is asked while it runs: true ends it with the kind "cancelled",
  // without the file.
  Status DownloadModel(std::string_view name, const std::function<bool()>& cancelled = {});
  Status SwitchModel(std::string_view name);
  // Whether a catalog model's file is in one of the model places.
  bool IsModelDownloaded(std::string_view name);
  std::string CurrentModelName();

  void SetUnloadTimeout(const ModelUnloadTimeout& value);
  ModelUnloadTimeout GetUnloadTimeout();
  // One tick of the idle checker; public so tests can run it at a chosen time.
  void CheckIdleAndUnload();

  // Waits until every event posted so far has reached the sink.
  void FlushEvents();

 // Tests: the prompt text and the decoder settings of the current context.
  std::string PromptForTesting();
  std::optional<DecoderSettings> SettingsForTesting();
  bool RecognitionRunningForTesting() const { return recognizing_.load(); }
  // The threads the last recognition ran on.
  int LastThreadsForTesting() const { return last_threads_.load(); }
  // Waits until the warm-up recognition after the last load has ended (or was given up).
  void WaitForWarmUpForTesting();
  int IdleCheckersRunningForTesting() const { return idle_checkers_.load(); }

 private:
  static bool IsTimedPolicy(std::string_view value);

  // Callers hold model_mu_ in write mode.
  void StoreModel(std::unique_ptr<SpeechModel> model, std::unique_ptr<DecoderSettings> context);
  void DropModel();
  void ConfigureNewContext(bool vad_available);
  void StartIdleCheckerLocked();
  void StopIdleCheckerLocked();
  // Callers hold model_mu_ (either mode) and settings_mu_.
  Status SetContextLanguage(DecoderSettings& s, const std::string& code);
  void ApplyVad(DecoderSettings& s, bool available);
  // What the recogniser hears of the samples: the pieces with speech as [first, last) sample
  // indices, in order (none: no speech), and where the samples are silent. The voice-activity
  // model hears the speech where present; without it (or when it fails), the whole block is one
  // piece and its pauses are its quiet stretches. `whole`: one piece from the first speech to
  // the last, pauses and all (the times of words stay those of the samples); otherwise pauses
  // longer than the margins around speech are left out. `loud`: RecognitionRequest::loud.
  struct SpeechPart {
    struct Piece {
      std::size_t first = 0;
      std::size_t last = 0;
    };
    std::vector<Piece> pieces;
    std::vector<Pause> pauses;
    bool heard_by_model = false;  // the voice-activity model found the speech (or none)
  };
  SpeechPart FindSpeech(std::span<const float> samples, const DecoderSettings& s, bool whole, float loud);

  // A model file loaded with its context, not yet in use.
  struct LoadedModel {
    std::unique_ptr<SpeechModel> model;
    std::unique_ptr<DecoderSettings> context;
  };
  Status InitializeLocked(std::string_view model_name);  // the caller holds load_mu_
  Result<LoadedModel> LoadModelFile(const std::filesystem::path& path);  // no lock held
  void PutInPlace(LoadedModel loaded, bool vad_available);  // model_mu_ held in write mode
  // Whether memory allows the model at `path` to be loaded beside the current one.
  bool RoomForSecondModel(const std::filesystem::path& path);
  bool EnsureVadModel();  // no lock held; fetches the voice-activity model when missing
  std::filesystem::path VadModelPath() const;

  Status EnsureModelLoaded();
  // The threads for a recognition that may take `within` (zero: every free processor).
  int ThreadsFor(std::chrono::milliseconds within);
  // One recognition of a second of silence on every free processor, on a worker: it measures the
  // machine's speed. Given up for a dictation's recognition that waits for it.
  void StartWarmUp();
  void WarmUp();
  // A recognition (or a preparation for one) just ended, and the caller holds process_mu_: the
  // working memory is let go once the recogniser has rested for options_.working_memory_rest,
  // by RestWatch on a worker.
  void NoteRecognitionEnd();
  void RestWatch();
  void UpdateActivityTime();
  void UnloadModel();
  void IdleCheckerLoop(std::shared_ptr<Signal> stop);

  void Post(std::string name, Json payload);
  void PostSegment(const Segment& seg);  // "transcription-segment"

  RecognitionServiceOptions options_;
  std::shared_ptr<SpeechEngine> engine_;
  ModelPlaces places_;

  // Serialises the loads that choose the model (Initialize, InitializeModel, SwitchModel) and
  // Close, so that a load never puts its model over one chosen meanwhile, nor after the close.
  std::mutex load_mu_;
  std::shared_mutex model_mu_;
  std::mutex process_mu_;
  std::mutex settings_mu_;

  // Guarded by model_mu_.
  std::unique_ptr<SpeechModel> model_;
  std::unique_ptr<DecoderSettings> context_;  // its contents also under settings_mu_
  std::filesystem::path model_path_;
  std::string current_model_name_;
  bool released_ = false;  // dropped by the idle unload, loaded again at the next use
  // The language the context had when the idle unload released it: the reload brings it back,
  // so a dictation that set its language keeps it across an unload.
  std::string released_language_ = "auto";
  std::chrono::steady_clock::time_point last_activity_;
  ModelUnloadTimeout unload_timeout_{kUnloadNever};
  std::shared_ptr<Signal> idle_stop_;
  bool idle_running_ = false;

  std::string last_prompt_;  // guarded by settings_mu_

  // Read without waiting for model_mu_ (IsInitialized); written with it held.
  std::atomic<bool> model_loaded_{false};
  std::atomic<bool> context_loaded_{false};
  std::atomic<bool> released_flag_{false};
  std::atomic<bool> recognizing_{false};
  std::atomic<int> last_threads_{0};
  // Recognitions waiting for process_mu_: the warm-up gives way to them.
  std::atomic<int> waiting_{0};
  std::atomic<bool> closing_{false};  // the service is being destroyed: the warm-up gives way

  ProcessorLoad processors_;
  std::mutex speed_mu_;      // a leaf; guards speed_ and warm_up_done_
  RecognitionSpeed speed_;
  std::shared_ptr<Signal> warm_up_done_;
  std::mutex rest_mu_;  // a leaf; guards rest_watch_ and last_recognition_end_
  bool rest_watch_ = false;  // a RestWatch is waiting for the rest
  std::chrono::steady_clock::time_point last_recognition_end_;
  Signal rest_stop_;  // set when the service is destroyed: RestWatch ends
  std::atomic<int> idle_checkers_{0};

  // Idle checkers, unload threads and the rest watch; finished ones are reaped without any lock of the
  // service held.
  ThreadGroup workers_;

  // Last, so it is destroyed first: the queue delivers what is left before the service goes.
  EventQueue events_;
};

}  // namespace velto::transcription
