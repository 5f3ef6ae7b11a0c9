// The one place that talks to whisper.cpp: loading a model file, the decoder settings of a
// decoding context, one full transcription with a per-segment callback, the language table.
// The recognition service sees only these interfaces; tests put a fake behind them to inject
// faults.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcription/recognition.h"
#include "util/error.h"

namespace velto::transcription {

// The decoder and voice-activity settings of one decoding context. A new context starts from
// the library's default greedy parameters (see SpeechModel::NewContext).
struct DecoderSettings {
  int threads = 4;
  bool translate = false;
  std::string language = "auto";  // a code, or "auto" to detect
  int max_segment_length = 0;      // characters; 0: no limit
  int beam_size = -1;
  float entropy_thold = 2.4f;
  float temperature = 0.0f;
  float temperature_inc = 0.2f;
  float logprob_thold = -1.0f;   // with no_speech_thold: a window judged silent yields no text
  float no_speech_thold = 0.6f;
  bool suppress_nst = false;     // non-speech tokens ("[Music]", "(silence)", notes) never decoded
  std::string initial_prompt;
  bool token_timestamps = false;  // also fills Segment::words
  // One segment for the whole block; off, the recogniser ends a segment at every timestamp it
  // predicts, which also anchors the times of the words inside it.
  bool single_segment = true;
  // Asked while a transcription runs: true abandons it (its result is no longer wanted), and
  // Transcribe fails with the kind "cancelled".
  std::function<bool()> abandon;
  bool vad = false;
  std::string vad_model_path;
  float vad_threshold = 0.5f;
  int vad_min_speech_ms = 250;
  int vad_min_silence_ms = 100;
};

// One recognised piece of text; times in seconds from the start of the block. With token
// timestamps on, its words with their own times.
struct Segment {
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<Word> words{};
};

// A stretch of the block in which the voice-activity model hears speech, in seconds.
using SpeechSpan = Span;

using SegmentCallback = std::function<void(const Segment&)>;

// A loaded speech model. Not thread-safe: the service runs one transcription at a time and
// never frees a model while a transcription uses it.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;

  // Whether the model knows languages other than English.
  virtual bool IsMultilingual() const = 0;

  // A new decoding context: the library's default greedy parameters with the threads set to
  // the logical processor count, translation off, no text of earlier calls fed back, the
  // library's own printing off, and language "auto" ("en" for an English-only model).
  virtual Result<DecoderSettings> NewContext() = 0;

  // One full transcription over 16 kHz mono samples (never empty). on_segment is called on
  // this thread for every new segment, in order. The voice-activity settings are not used here:
  // the caller decides what the model hears (SpeechEngine::SpeechSpans).
  virtual Status Transcribe(const DecoderSettings& settings, std::span<const float> samples,
                            const SegmentCallback& on_segment) = 0;

  // The language code of the last transcription (the detected one when it ran with "auto").
  virtual std::string LastLanguage() = 0;

  // How sure the model is that the audio of the last transcription (its last 30 s window) holds
  // no speech, from 0 to 1: the probability it gives its no-speech token at the start of a
  // transcript. 0 when it cannot tell. Called after a transcription that succeeded, before the
  // next one.
  virtual double NoSpeechProbability() { return 0; }

  // Lets go of the memory transcriptions work in (the library's state: its caches and compute
  // buffers, about 100 MiB for the base model once a recognition ran), which the next
  // transcription makes again. Called between transcriptions.
  virtual void ReleaseWorkingMemory() {}
  // Makes that memory ahead of the next transcription, which then does not wait for it.
  virtual void PrepareWorkingMemory() {}
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Loads a ggml model file with the default context parameters.
  virtual Result<std::unique_ptr<SpeechModel>> Load(const std::filesystem::path& path) = 0;

  // The codes of the library's language table, in id order.
  virtual std::vector<std::string> LanguageCodes() = 0;

  // Whether the library knows a language code ("auto" is not a code).
  virtual bool KnowsLanguage(const std::string& code) = 0;

  // Where the voice-activity model file `model` hears speech in 16 kHz mono samples, with the
  // thresholds of `settings`. An engine without voice-activity detection fails.
  virtual Result<std::vector<SpeechSpan>> SpeechSpans(const std::filesystem::path& model,
                                                      std::span<const float> samples,
                                                      const DecoderSettings& settings) {
    (void)model, (void)samples, (void)settings;
    return Fail("voice-activity detection is not available");
  }
};

// The real engine over whisper.cpp. Its first Load loads ggml's compute back-ends once for
// the process.
std::shared_ptr<SpeechEngine> NewWhisperEngine();

// Logical processors available to this process (at least 1).
int LogicalProcessorCount();

// Runs `work` on the one thread of the process that asks the library to compute, and returns
// when it is done (at once when called on that thread). Every recognition and voice-activity
// detection runs there: the library computes with a team of OpenMP threads kept for each thread
// that asks it, and a second team beside the first makes the runtime treat the processors as
// oversubscribed, so its threads stop spinning at the barrier between two steps of a
// computation and each step waits for a wake-up (measured here: a recognition on 8 threads took
// 2.3 times as long once another thread had computed). Anything else in the process that
// computes with the library (a benchmark's reference pass) goes through here too.
void RunLibraryComputation(const std::function<void()>& work);

}  // namespace velto::transcription
