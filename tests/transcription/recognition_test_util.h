// Helpers of the recognition tests: model directories filled from the fixtures, an event sink
// that records, a model hub on 127.0.0.1, synthetic audio.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "transcription/events.h"
#include "transcription/model_catalog.h"

namespace velto::transcription::testutil {

// A private directory tree standing in for the three model places.
class ModelDir {
 public:
  ModelDir();
  ModelPlaces places() const;
  std::filesystem::path user_dir() const { return dir_.path() / "models"; }
  std::filesystem::path resources_dir() const { return dir_.path() / "Resources"; }
  std::filesystem::path exe_models_dir() const { return dir_.path() / "exe" / "models"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Copies a fixture of ../shared/fixtures/whisper/ as the model file of `name` into `dir`
  // (the user's model directory by default); returns the new path.
  std::filesystem::path Install(const std::string& fixture, const std::string& name,
                                std::filesystem::path dir = {}) const;
  // The voice-activity model, into the user's model directory.
  std::filesystem::path InstallVad() const;

 private:
  velto::testing::TempDir dir_;
};

inline constexpr const char* kTinyFixture = "for-tests-ggml-tiny.bin";
inline constexpr const char* kTinyEnFixture = "for-tests-ggml-tiny.en.bin";
inline constexpr const char* kVadFixture = "for-tests-silero-v6.2.0-ggml.bin";

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override;
  std::vector<RecordedEvent> All();
  std::vector<Json> Named(const std::string& name);
  std::vector<std::string> Names();
  void Clear();
  // Waits (up to a generous deadline) until `count` events of that name have arrived.
  bool WaitFor(const std::string& name, size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// An HTTP server on 127.0.0.1 with a free port, running until destroyed.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes);
  ~LocalServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A base address where nothing listens (connections are refused at once).
inline constexpr const char* kDeadHub = "http://127.0.0.1:1";

// A 440 Hz tone of `seconds` at 16 kHz in bursts of 200 ms, each after 50 ms of silence.
std::vector<float> Tone(double seconds);

// An English sentence spoken by espeak-ng and resampled by sox to 16 kHz mono, with a second
// of silence on either side; empty when the tools fail.
std::vector<float> Speak(const std::filesystem::path& dir, const std::string& text);

// Word error rate of `hypothesis` against `reference` (lower-cased ASCII words).
double WordErrorRate(const std::string& reference, const std::string& hypothesis);

// Waits until `pred` holds, up to a generous deadline.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace velto::transcription::testutil
