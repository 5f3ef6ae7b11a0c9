// A speech engine for fault injection: loads any existing file, fails where told, yields the
// segments it was given, and can hold a transcription until the test lets it go.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transcription/whisper_engine.h"

namespace velto::transcription::testutil {

// The engine and every model it loads share this state through a shared_ptr, so a test keeps one
// handle to set faults and read observations, even after the models are gone. The fake reads and
// writes each field under `mu`, and each change a waiter needs is followed by a notify on `cv`.
struct FakeEngineState {
  std::mutex mu;
  std::condition_variable cv;
  // Faults.
  bool fail_load = false;
  bool fail_context = false;
  bool fail_transcribe = false;
  bool throw_in_context = false;
  // What a transcription yields.
  std::vector<Segment> segments;
  std::string detected_language = "de";
  bool multilingual = true;
  double no_speech = 0;  // what NoSpeechProbability answers
  // Where SpeechSpans hears speech; none: the engine has no voice-activity detection.
  std::optional<std::vector<SpeechSpan>> speech;
  // Holding a transcription: while `hold` is set, Transcribe waits after it started.
  bool hold = false;
  // Transcriptions that have started and not yet ended; WaitRunning waits for it to be above 0.
  int running = 0;
  // Files (by name) that do not load; a load of the file named `hold_load_of` waits while it
  // is set (`loading` counts the loads waiting).
  std::set<std::string> unloadable;
  std::string hold_load_of;
  int loading = 0;
  // Observations.
  int loads = 0;
  int transcriptions = 0;
  // Raised by each successful Load and lowered by each model's destructor; the peak shows how many
  // models were alive at once.
  int live_models = 0;
  int most_live_models = 0;
  int releases = 0;  // ReleaseWorkingMemory calls
  std::string last_model;  // the file name of the model the last transcription ran on
  // Set when Transcribe finds its model already marked freed, at the start or at the end.
  bool used_freed_model = false;
  // "transcribe-start", "transcribe-end", "model-freed", "no-speech-asked",
  // "working-memory-released", "working-memory-prepared"
  std::vector<std::string> order;
  DecoderSettings last_settings;
  std::vector<float> last_samples;  // those the last transcription heard

  // Does not lock: every caller already holds `mu`.
  void Note(const std::string& what) {
    order.push_back(what);
  }
  // Clears both holds under the lock and then wakes all waiters, so held transcriptions and held
  // loads resume.
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
      hold_load_of.clear();
    }
    cv.notify_all();
  }
  // True as soon as a load is held; Load notifies after raising `loading`, and the predicate also
  // covers a load that was held before the wait began.
  bool WaitLoading(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, [&] { return loading > 0; });
  }
  bool WaitRunning(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, [&] { return running > 0; });
  }
};

class FakeModel : public SpeechModel {
 public:
  FakeModel(std::shared_ptr<FakeEngineState> s, std::string file) : s_(std::move(s)), file_(std::move(file)) {}
  // Takes the lock, so a freeing that overlaps a transcription is recorded in a consistent order.
  ~FakeModel() override {
    std::lock_guard lock(s_->mu);
    alive_ = false;
    --s_->live_models;
    s_->Note("model-freed");
  }
  bool IsMultilingual() const override {
    std::lock_guard lock(s_->mu);
    return s_->multilingual;
  }
  // A throw is checked before a failure; the language is "auto" for a multilingual model, else
  // "en", with 3 threads.
  Result<DecoderSettings> NewContext() override {
    std::lock_guard lock(s_->mu);
    if (s_->throw_in_context) throw std::runtime_error("injected context fault");
    if (s_->fail_context) return Fail("injected context failure");
    DecoderSettings d;
    d.threads = 3;
    d.language = s_->multilingual ? "auto" : "en";
    return d;
  }
  // Records its input, notes the start and wakes WaitRunning, then waits while `hold` is set;
  // cv.wait releases `mu` meanwhile, so the test can change faults and segments. fail_transcribe
  // is read only after the hold ends. The segments are handed to the callback without the lock
  // held.
  Status Transcribe(const DecoderSettings& settings, std::span<const float> samples,
                    const SegmentCallback& on_segment) override {
    std::vector<Segment> segments;
    {
      std::unique_lock lock(s_->mu);
      if (!alive_) s_->used_freed_model = true;
      if (samples.empty()) s_->Note("empty-samples");
      s_->last_settings = settings;
      s_->last_samples.assign(samples.begin(), samples.end());
      s_->last_model = file_;
      ++s_->transcriptions;
      ++s_->running;
      s_->Note("transcribe-start");
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return !s_->hold; });
      segments = s_->segments;
      // "auto" stands for detection and gives detected_language; any other setting is reported as
      // it was given.
      language_ = settings.language == "auto" ? s_->detected_language : settings.language;
    }
    Status st = Ok();
    bool fail = false;
    {
      std::lock_guard lock(s_->mu);
      fail = s_->fail_transcribe;
    }
    if (fail) {
      st = Fail("injected transcription failure");
    } else {
      for (const auto& seg : segments) on_segment(seg);
    }
    std::lock_guard lock(s_->mu);
    if (!alive_) s_->used_freed_model = true;
    --s_->running;
    s_->Note("transcribe-end");
    s_->cv.notify_all();
    return st;
  }
  // "en" until a transcription has run; read without the lock.
  std::string LastLanguage() override { return language_; }
  double NoSpeechProbability() override {
    std::lock_guard lock(s_->mu);
    s_->Note("no-speech-asked");
    return s_->no_speech;
  }
  void PrepareWorkingMemory() override {
    std::lock_guard lock(s_->mu);
    s_->Note("working-memory-prepared");
  }
  void ReleaseWorkingMemory() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
    s_->Note("working-memory-released");
  }

 private:
  std::shared_ptr<FakeEngineState> s_;
  std::string file_;
  bool alive_ = true;
  std::string language_ = "en";
};

class FakeEngine : public SpeechEngine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeEngineState> s) : s_(std::move(s)) {}
  // Every call counts in `loads`, failed ones too. A held load waits until hold_load_of names
  // another file, which Release does by clearing it; the fault checks come after the hold, and an
  // existing file is still required.
  Result<std::unique_ptr<SpeechModel>> Load(const std::filesystem::path& path) override {
    std::unique_lock lock(s_->mu);
    ++s_->loads;
    const std::string file = path.filename().string();
    if (file == s_->hold_load_of) {
      ++s_->loading;
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return s_->hold_load_of != file; });
      --s_->loading;
    }
    if (s_->fail_load || s_->unloadable.contains(file)) return Fail("injected load failure");
    if (!std::filesystem::exists(path)) return Fail("no such file");
    ++s_->live_models;
    s_->most_live_models = std::max(s_->most_live_models, s_->live_models);
    return std::make_unique<FakeModel>(s_, file);
  }
  std::vector<std::string> LanguageCodes() override { return {"en", "de", "fr"}; }
  bool KnowsLanguage(const std::string& code) override {
    return code == "en" || code == "de" || code == "fr";
  }
  // Configured spans take precedence; otherwise the base SpeechEngine answers, called after the
  // lock is released.
  Result<std::vector<SpeechSpan>> SpeechSpans(const std::filesystem::path& model, std::span<const float> samples,
                                              const DecoderSettings& settings) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->speech) return *s_->speech;
    }
    return SpeechEngine::SpeechSpans(model, samples, settings);
  }

 private:
  std::shared_ptr<FakeEngineState> s_;
};

}  // namespace velto::transcription::testutil
