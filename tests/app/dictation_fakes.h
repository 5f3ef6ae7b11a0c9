// Scriptable fakes of App's ports for dictation tests: fed capture, scripted recognition and
// refinement, a paste that can be held, hotkeys whose callbacks the test fires.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fakes.h"
#include "dictation/commit_policy.h"

namespace velto::app::testing {

// A fed sample's value: its running index on top of an offset, so that every fed sample is
// equally loud (silence is 0) and its index can be read back.
inline constexpr float kSampleOffset = 1'000'000.0f;
inline float IndexOf(float value) { return value - kSampleOffset; }

// Capture whose buffer the test fills; samples carry their running index (kSampleOffset on top)
// as value. The recording is a file of its own (a few bytes), as the real one would be.
class FedAudio : public AudioPort {
 public:
  explicit FedAudio(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetAudioLevelCallback(std::function<void(float)>) override {}
  Status Start() override {
    start_gate.Pass();
    std::lock_guard lock(mu_);
    if (fail_start) return Fail("device busy");
    if (no_microphone) return Fail(ErrorKind::kNotFound, "no capture device");
    if (running_) return Fail("audio service is already running");
    running_ = true;
    started_ = std::chrono::steady_clock::now();
    delivered_ = 0;
    j_->Add("audio: start");
    return Ok();
  }
  Status Stop() override {
    bool was;
    {
      std::lock_guard lock(mu_);
      was = running_;
      buffer_.clear();
    }
    // A slow device close widens the window in which a careless start would find it running.
    if (was) std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms));
    std::lock_guard lock(mu_);
    running_ = false;
    j_->Add("audio: stop");
    return Ok();
  }
  // With `tells_delivery`: the start plus the length of everything fed since, as a real device
  // tells how far its samples reach (behind the clock when fed later than said).
  std::optional<std::chrono::steady_clock::time_point> DeliveredUntil() override {
    if (!tells_delivery) return std::nullopt;
    std::lock_guard lock(mu_);
    return started_ + std::chrono::microseconds(delivered_ * 1000000 / 16000);
  }
  std::optional<std::vector<float>> GetSamples() override {
    std::lock_guard lock(mu_);
    ++drains_;
    if (buffer_.empty()) return std::nullopt;
    std::vector<float> out;
    out.swap(buffer_);
    return out;
  }
  Status StartRecording(const std::filesystem::path& path) override {
    j_->Add("audio: start recording");
    std::lock_guard lock(mu_);
    if (fail_recording) return Fail("failed to create WAV writer: disk full");
    recording_ = path;
    velto::testing::WriteAll(path, "RIFF");
    return Ok();
  }
  Status StopRecording() override {
    j_->Add("audio: stop recording");
    return Ok();
  }
  // Appends `n` samples numbered on from the last one fed.
  void Feed(std::size_t n) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) buffer_.push_back(kSampleOffset + static_cast<float>(next_++));
    delivered_ += n;
  }
  // Appends these samples.
  void FeedSamples(const std::vector<float>& samples) {
    std::lock_guard lock(mu_);
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    delivered_ += samples.size();
  }
  // Appends `n` samples of silence.
  void FeedSilence(std::size_t n) {
    std::lock_guard lock(mu_);
    buffer_.insert(buffer_.end(), n, 0.0f);
    delivered_ += n;
  }
  bool Drained() {
    std::lock_guard lock(mu_);
    return buffer_.empty();
  }
  int Drains() {
    std::lock_guard lock(mu_);
    return drains_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::filesystem::path Recording() {
    std::lock_guard lock(mu_);
    return recording_;
  }
  std::atomic<bool> fail_start{false};
  std::atomic<bool> no_microphone{false};
  std::atomic<bool> fail_recording{false};
  std::atomic<int> stop_delay_ms{0};
  std::atomic<bool> tells_delivery{false};
  Gate start_gate;  // holds a start before the device opens

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::vector<float> buffer_;
  std::size_t next_ = 0;
  bool running_ = false;
  std::chrono::steady_clock::time_point started_;
  std::size_t delivered_ = 0;  // samples fed since the start
  int drains_ = 0;
  std::filesystem::path recording_;
};

// One recognition as the fake saw it.
struct Window {
  std::size_t size = 0;
  // The indices of the first and last fed (non-zero) samples it heard; -1 for none.
  float first = -1;
  float last = -1;
  std::chrono::steady_clock::time_point at;
  std::string prompt;  // for a recognition with words
  // Whether the fed (non-zero) samples it heard run on one by one: none lost, repeated or out of
  // order, whatever silence lies between them.
  bool in_order = true;
};

class ScriptedRecognition : public RecognitionPort {
 public:
  explicit ScriptedRecognition(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override {}
  bool ModelFilePresent(const std::string&) override { return files; }
  Status Initialize(const std::string&) override {
    if (!loads) return Fail("model file not found");
    initialized = true;
    return Ok();
  }
  bool IsInitialized() override { return initialized; }
  void SetUnloadTimeout(const std::string&) override {}
  Status Close() override {
    j_->Add("transcription: close");
    return Ok();
  }
  Status SetLanguage(const std::string& language) override {
    language_gate.Pass();  // a model the idle unload released is loaded again here
    j_->Add("transcription: language " + language);
    return Ok();
  }
  void ResetPromptContext() override { j_->Add("transcription: reset prompt"); }
  Result<Recognition> Process(std::span<const float> samples) override {
    Window w = Seen(samples, "");
    std::string text;
    {
      std::lock_guard lock(mu_);
      windows_.push_back(w);
      if (!texts_.empty()) {
        text = texts_.front();
        texts_.pop_front();
      }
    }
    gate.Pass();
    if (fail) return Fail("whisper_full failed");
    return Recognition{text, "en"};
  }
  // A recognition with words: with a script (Speak), the words of the script that lie in the
  // samples (FedAudio numbers them), as a recogniser with word times would hear them; without
  // one, as Process.
  Result<Recognition> RecognizeWords(std::span<const float> samples, dictation::WordsRequest request) override {
    const std::string& prompt = request.prompt;
    const std::function<bool()>& abandon = request.abandon;
    {
      std::lock_guard lock(mu_);
      withins_.push_back(request.within);
    }
    std::vector<std::string> script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    std::optional<std::vector<transcription::Word>> heard;
    {
      std::lock_guard lock(mu_);
      if (!heard_.empty()) {
        heard = heard_.front();
        if (heard_.size() > 1) heard_.pop_front();
      }
    }
    if (heard && !samples.empty()) {
      {
        std::lock_guard lock(mu_);
        windows_.push_back(Seen(samples, prompt));
      }
      // A real recogniser asks whether to abandon its work between its steps: here while the
      // gate holds it (unless `blind`), and after.
      const bool passed = blind ? (gate.Pass(), true) : gate.PassUnless(abandon);
      if (!passed || (abandon && abandon())) {
        return Fail(ErrorKind::kCancelled, "recognition abandoned");
      }
      return Recognition{dictation::JoinWords(*heard), "en", *heard, {}, !heard->empty()};
    }
    if (script.empty() || samples.empty()) return Process(samples);
    // A recogniser slower than the loop's tick: it takes its time, and lets go when abandoned.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms.load());
         std::chrono::steady_clock::now() < until;) {
      if (abandon && abandon()) return Fail(ErrorKind::kCancelled, "recognition abandoned");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (abandon && abandon()) return Fail(ErrorKind::kCancelled, "recognition abandoned");
    const Window w = Seen(samples, prompt);
    if (w.first < 0) {
      // Silence only.
      {
        std::lock_guard lock(mu_);
        windows_.push_back(w);
      }
      gate.Pass();
      return Recognition{"", "en", {}, {{0.0, static_cast<double>(samples.size()) / 16000.0}}, false};
    }
    // The fed samples it heard, by index; times from the first of them.
    const auto first = static_cast<std::size_t>(w.first);
    const std::size_t end = static_cast<std::size_t>(w.last) + 1;
    auto secs = [&](std::size_t at) { return static_cast<double>(at - first) / 16000.0; };
    Recognition r{"", "en"};
    std::size_t from = first;  // the end of the last word heard, for the pauses
    for (std::size_t i = 0; i < script.size(); ++i) {
      const std::size_t ws = i * (kWord + kGap), we = ws + kWord;
      if (we <= first) continue;
      if (ws >= end) break;
      // As whisper does, a word is written whole when more than half of it was heard, and left
      // out otherwise.
      const std::size_t got = std::min(we, end) - std::max(ws, first);
      if (2 * got <= kWord) continue;
      if (std::max(ws, first) > from) r.pauses.push_back({secs(from), secs(std::max(ws, first))});
      r.words.push_back({script[i], secs(std::max(ws, first)), secs(std::min(we, end))});
      r.text += (r.text.empty() ? "" : " ") + script[i];
      from = std::min(we, end);
    }
    if (end > from) r.pauses.push_back({secs(from), secs(end)});
    r.speech = !r.words.empty();
    {
      std::lock_guard lock(mu_);
      windows_.push_back(w);
    }
    gate.Pass();
    return r;
  }
  // The voice-activity model: without `voice`, none; with it, speech from the start of the
  // samples on and beyond their end (a soft word that loudness alone misses).
  std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float>) override {
    if (!voice) return std::nullopt;
    return std::vector<transcription::Span>{{0.0, 1e9}};
  }
  std::atomic<bool> voice{false};
  // A recognition held at the gate does not ask whether to abandon it (one long step) until the
  // gate opens.
  std::atomic<bool> blind{false};
  // A recognition of these samples as the fake saw it.
  static Window Seen(std::span<const float> samples, const std::string& prompt) {
    Window w{samples.size(), -1, -1, std::chrono::steady_clock::now(), prompt};
    float previous = -1;
    for (float x : samples) {
      if (x == 0) continue;
      const float index = IndexOf(x);
      if (w.first < 0) w.first = index;
      w.last = index;
      if (previous >= 0 && index != previous + 1) w.in_order = false;
      previous = index;
    }
    return w;
  }
  // What the fed samples say: word i from fed sample i * (kWord + kGap) on for kWord samples,
  // then kGap samples between words (silence a test feeds is not counted).
  static constexpr std::size_t kWord = 6400;  // 0.4 s
  static constexpr std::size_t kGap = 1600;   // 0.1 s
  void Speak(std::vector<std::string> words) {
    std::lock_guard lock(mu_);
    script_ = std::move(words);
  }
  // The words the next recognitions with words hear whatever their samples, in order; the last
  // is heard again once the others are used up.
  void Hear(std::vector<std::vector<transcription::Word>> answers) {
    std::lock_guard lock(mu_);
    heard_.assign(answers.begin(), answers.end());
  }
  // The answers of the next recognitions, in order ("" once they are used up).
  void Answer(std::vector<std::string> texts) {
    std::lock_guard lock(mu_);
    texts_.assign(texts.begin(), texts.end());
  }
  std::vector<Window> Windows() {
    std::lock_guard lock(mu_);
    return windows_;
  }
  // How long each recognition with words was allowed to take, in order (zero: every processor).
  std::vector<std::chrono::milliseconds> Withins() {
    std::lock_guard lock(mu_);
    return withins_;
  }
  std::atomic<bool> initialized{false};
  std::atomic<bool> loads{true};
  std::atomic<bool> files{true};  // the file of every catalog model is there
  std::atomic<bool> fail{false};  // every recognition fails
  // A recognition with words (a script) takes this long.
  std::atomic<int> delay_ms{0};
  Gate gate;
  Gate language_gate;

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::deque<std::string> texts_;
  std::deque<std::vector<transcription::Word>> heard_;
  std::vector<std::string> script_;
  std::vector<Window> windows_;
  std::vector<std::chrono::milliseconds> withins_;
};

class ScriptedLlm : public LlmPort {
 public:
  explicit ScriptedLlm(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override {}
  void ConnectSettings(std::shared_ptr<settings::SettingsService>) override {}
  Status Stop() override {
    j_->Add("llm: stop");
    return Ok();
  }
  void PrewarmServer() override { j_->Add("llm: prewarm"); }
  bool IsInstalled() override { return installed; }
  Result<llm::FormatResult> Format(const std::string& text, const llm::FormatContext& context) override {
    j_->Add("llm: format " + text + " [" + context.AppCategory + "]");
    gate.Pass();
    j_->Add("llm: format returned");
    std::lock_guard lock(mu_);
    contexts_.push_back(context);
    if (!error.empty()) return Fail(error);
    llm::FormatResult r;
    r.Text = answer;
    r.Timings.TokensEvaluated = 7;
    r.Timings.WasServerCold = true;
    return r;
  }
  void Set(std::string a, std::string e) {
    std::lock_guard lock(mu_);
    answer = std::move(a);
    error = std::move(e);
  }
  // The contexts of every refinement so far.
  std::vector<llm::FormatContext> Contexts() {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  std::atomic<bool> installed{true};
  Gate gate;

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::string answer;
  std::string error;
  std::vector<llm::FormatContext> contexts_;
};

class HeldInjector : public TextInjectorPort {
 public:
  explicit HeldInjector(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override {}
  Status Insert(const std::string& text) override {
    gate.Pass();
    j_->Add("paste: " + text);
    if (fail) return Fail("paste keystroke failed: no focus");
    return Ok();
  }
  std::atomic<bool> fail{false};
  Gate gate;

 private:
  std::shared_ptr<Journal> j_;
};

class CallbackHotkeys : public HotkeyPort {
 public:
  Status StartWithRelease(const std::string&, const std::string&, std::function<void()> press,
                          std::function<void()> release) override {
    std::lock_guard lock(mu_);
    press_ = std::move(press);
    release_ = std::move(release);
    return Ok();
  }
  void SetHandsFreeCallback(std::function<void(bool)> cb) override {
    std::lock_guard lock(mu_);
    hands_free_cb_ = std::move(cb);
  }
  void Stop() override {}
  void ToggleHandsFreeMode() override {
    std::function<void(bool)> cb;
    bool state;
    {
      std::lock_guard lock(mu_);
      hands_free_ = !hands_free_;
      state = hands_free_;
      cb = hands_free_cb_;
    }
    if (cb) cb(state);
  }
  bool EndHandsFreeMode() override {
    std::function<void(bool)> cb;
    {
      std::lock_guard lock(mu_);
      if (!hands_free_) return false;
      hands_free_ = false;
      cb = hands_free_cb_;
    }
    if (cb) cb(false);
    return true;
  }

 private:
  std::mutex mu_;
  std::function<void()> press_;
  std::function<void()> release_;
  std::function<void(bool)> hands_free_cb_;
  bool hands_free_ = false;
};

class FixedFrontmost : public context::FrontmostAppSource {
 public:
  context::ActiveAppInfo GetActiveApp() override {
    std::lock_guard lock(mu_);
    return info;
  }
  void Set(std::string name, std::string id) {
    std::lock_guard lock(mu_);
    info.name = std::move(name);
    info.bundle_id = std::move(id);
  }

 private:
  std::mutex mu_;
  context::ActiveAppInfo info;
};

// The microphone as the user meets it: the speech begins when the key goes down (Begin) and
// goes on in real time, silence after it; a capture started later never hears what was said
// before it started.
class RealTimeSpeech : public AudioPort {
 public:
  explicit RealTimeSpeech(std::vector<float> speech) : speech_(std::move(speech)) {}
  void Begin() {
    std::lock_guard lock(mu_);
    pressed_ = std::chrono::steady_clock::now();
  }
  // Samples said since the key went down.
  std::size_t Said() {
    std::lock_guard lock(mu_);
    return SaidLocked();
  }
  void SetAudioLevelCallback(std::function<void(float)>) override {}
  Status Start() override {
    std::lock_guard lock(mu_);
    running_ = true;
    read_ = SaidLocked();
    return Ok();
  }
  Status Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    return Ok();
  }
  std::optional<std::vector<float>> GetSamples() override {
    std::lock_guard lock(mu_);
    const std::size_t said = SaidLocked();
    if (!running_ || said <= read_) return std::nullopt;
    std::vector<float> out;
    for (std::size_t i = read_; i < said; ++i) out.push_back(i < speech_.size() ? speech_[i] : 0.0f);
    read_ = said;
    return out;
  }
  Status StartRecording(const std::filesystem::path&) override { return Ok(); }

 private:
  std::size_t SaidLocked() const {
    if (!pressed_) return 0;
    return static_cast<std::size_t>(std::chrono::duration<double>(std::chrono::steady_clock::now() - *pressed_).count() * 16000);
  }
  std::mutex mu_;
  std::vector<float> speech_;
  std::optional<std::chrono::steady_clock::time_point> pressed_;
  bool running_ = false;
  std::size_t read_ = 0;
};

}  // namespace velto::app::testing
