// What a dictation needs of the microphone and of the recogniser. App's ports (app/ports.h)
// extend these with the rest of what the services offer; the real services are adapted to them
// in app/wiring.cpp, and tests give fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/recognition.h"
#include "util/error.h"

namespace velto::dictation {

using transcription::Recognition;

// Microphone capture and the session recording.
class Capture {
 public:
  virtual ~Capture() = default;
  // The samples captured since the last call; none when nothing came.
  virtual std::optional<std::vector<float>> GetSamples() { return std::nullopt; }
  // How far what the capture delivered so far reaches: the moment the capture started plus the
  // length of every sample it delivered. A microphone that delivers late (a wireless headset, a
  // busy sound server) is behind the clock; none when the capture cannot tell.
  virtual std::optional<std::chrono::steady_clock::time_point> DeliveredUntil() { return std::nullopt; }
  virtual Status StopRecording() { return Ok(); }
  virtual Status Stop() = 0;
};

// One recognition of a dictation's audio.
struct WordsRequest {
  // The text said before the audio.
  std::string prompt;
  // Asked while it runs, between the steps of the recogniser's computation too, so it must
  // answer quickly: true when the result is no longer wanted (the call then fails with the kind
  // "cancelled").
  std::function<bool()> abandon;
  // How long it may take: it runs on the fewest processors expected to finish within it, and
  // leaves the others to the desktop. Zero: the user waits for it (the dictation's last
  // recognition, or one likely to be), and it gets every processor other programs leave free.
  std::chrono::milliseconds within{0};
  // The speaker's loudness: 10 ms frames at least this loud where the voice-activity model heard
  // no speech (a soft voice's first words) are heard too. 0: the model alone decides.
  float loud = 0;
};

// Speech recognition.
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  virtual Result<Recognition> Process(std::span<const float>) {
    return Fail("speech recognition is not available in this build");
  }
  // A dictation's audio: the words with their times. A recogniser without word times answers
  // as Process.
  virtual Result<Recognition> RecognizeWords(std::span<const float> samples, WordsRequest request) {
    (void)request;
    return Process(samples);
  }
  // A fresh prompt context for a new dictation.
  virtual void ResetPromptContext() {}
  // Where the voice-activity model hears speech in 16 kHz samples, in seconds; nothing when
  // there is no such model; speech throughout when the check fails.
  virtual std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float>) { return std::nullopt; }
};

}  // namespace velto::dictation
