// Fakes of App's service ports that record their calls in one shared journal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace velto::app::testing {

// True when `want` appears in `have` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  auto it = have.begin();
  for (const auto& w : want) {
    it = std::find(it, have.end(), w);
    if (it == have.end()) return false;
    ++it;
  }
  return true;
}

class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& s) {
    int n = 0;
    for (const auto& l : Lines()) n += l == s;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A gate fakes wait at until the test opens it; it counts the callers.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once the gate is open.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    ++arrived_;
    max_waiting_ = std::max(max_waiting_, waiting_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    cv_.notify_all();
  }
  // Returns true once the gate is open, or false as soon as `stop` answers true (asked every
  // 5 ms, as a recogniser asks whether to abandon its work).
  bool PassUnless(const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    ++arrived_;
    max_waiting_ = std::max(max_waiting_, waiting_);
    cv_.notify_all();
    bool passed = true;
    while (!open_) {
      lock.unlock();
      const bool stopped = stop && stop();
      lock.lock();
      if (stopped) {
        passed = false;
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --waiting_;
    cv_.notify_all();
    return passed;
  }
  // How many callers arrived in all; the most that waited at once.
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  int MaxWaiting() {
    std::lock_guard lock(mu_);
    return max_waiting_;
  }
  // Waits until `n` callers have arrived in all / until none waits.
  bool WaitArrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  bool WaitNoneWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
  int arrived_ = 0;
  int max_waiting_ = 0;
};

class FakeAudio : public AudioPort {
 public:
  explicit FakeAudio(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetAudioLevelCallback(std::function<void(float)> cb) override {
    j_->Add("audio: set level callback");
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  Status Stop() override {
    j_->Add("audio: stop");
    return Fail("not running");  // ignored by shut-down
  }
  void Level(float level) {
    std::function<void(float)> cb;
    {
      std::lock_guard lock(mu_);
      cb = cb_;
    }
    if (cb) cb(level);
  }

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::function<void(float)> cb_;
};

class FakeRecognition : public RecognitionPort {
 public:
  explicit FakeRecognition(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override { j_->Add("transcription: set shell"); }
  bool ModelFilePresent(const std::string& model) override {
    std::lock_guard lock(mu_);
    for (const auto& m : present) {
      if (m == model) return true;
    }
    return false;
  }
  // Records the name first and then loads, as the speech service does; the load waits at
  // `initialize_gate`.
  Status Initialize(const std::string& model) override {
    j_->Add("transcription: initialize " + model);
    SetCurrent(model);
    initialize_gate.Pass();
    if (!ModelFilePresent(model)) return Fail("model file not found: ggml-" + model + ".bin");
    initialized = true;
    return Ok();
  }
  bool IsInitialized() override { return initialized; }
  void SetUnloadTimeout(const std::string& timeout) override {
    unload_gate.Pass();
    j_->Add("transcription: unload timeout " + timeout);
  }
  Status Close() override {
    j_->Add("transcription: close");
    return Ok();
  }
  // The catalog; a model is downloaded when it is in `present`, active when it is the current.
  std::vector<transcription::ModelInfo> ListModels() override {
    std::string current = Current();
    auto models = transcription::GetSupportedModels();
    for (auto& m : models) {
      m.IsDownloaded = ModelFilePresent(m.Name);
      m.IsActive = m.Name == current;
    }
    return models;
  }
  std::vector<std::string> GetLanguages() override {
    if (!initialized) return {"en"};
    return {"en", "zh", "de"};
  }
  // Waits at `download_gate`; a model in the catalog and not present is then present.
  Status DownloadModel(const std::string& model, const std::function<bool()>&) override {
    j_->Add("transcription: download " + model);
    download_gate.Pass();
    if (!InCatalog(model)) return Fail(ErrorKind::kInvalidInput, "unsupported model: " + model);
    if (ModelFilePresent(model)) return Fail("model " + model + " already exists");
    std::lock_guard lock(mu_);
    present.push_back(model);
    return Ok();
  }
  // Answers as `downloadable` says, counting the questions.
  Status CheckDownload(const std::string& model) override {
    download_checks += 1;
    if (!downloadable) return Fail(ErrorKind::kUnreachable, "no way to the download server of " + model);
    return Ok();
  }
  Status SwitchModel(const std::string& model) override {
    j_->Add("transcription: switch " + model);
    if (!InCatalog(model)) return Fail("unsupported model: " + model);
    if (!ModelFilePresent(model)) return Fail("model " + model + " is not downloaded");
    SetCurrent(model);
    initialized = true;
    return Ok();
  }
  std::string Current() {
    std::lock_guard lock(mu_);
    return current_;
  }
  void SetCurrent(std::string model) {
    std::lock_guard lock(mu_);
    current_ = std::move(model);
  }
  static bool InCatalog(const std::string& model) {
    for (const auto& m : transcription::GetSupportedModels()) {
      if (m.Name == model) return true;
    }
    return false;
  }
  // Model files that come while App runs.
  void SetPresent(std::vector<std::string> models) {
    std::lock_guard lock(mu_);
    present = std::move(models);
  }
  std::vector<std::string> present;  // guarded by mu_ once App runs
  std::atomic<bool> initialized{false};
  std::atomic<bool> downloadable{true};
  std::atomic<int> download_checks{0};
  Gate download_gate;
  Gate unload_gate;  // every hand-over of the unload policy passes it first
  Gate initialize_gate;

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::string current_;
};

class FakeLlm : public LlmPort {
 public:
  explicit FakeLlm(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override { j_->Add("llm: set shell"); }
  void ConnectSettings(std::shared_ptr<settings::SettingsService>) override { j_->Add("llm: connect settings"); }
  Status Stop() override {
    j_->Add("llm: stop");
    return Ok();
  }
  // Journals the text, the category and the languages; answers `format_error` or the text in
  // capitals.
  Result<llm::FormatResult> Format(const std::string& text, const llm::FormatContext& context) override {
    std::string languages;
    for (const auto& l : context.UserLanguages) languages += (languages.empty() ? "" : ",") + l;
    j_->Add("llm: format [" + text + "] " + context.AppCategory + " " + languages + " app=" + context.AppName +
            context.AppBundleID + context.DetectedLanguage);
    std::lock_guard lock(mu_);
    if (!format_error.empty()) return Fail(format_error);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return llm::FormatResult{upper, {}};
  }
  bool IsInstalled() override { return installed; }
  llm::LLMStatus GetStatus() override {
    llm::LLMStatus status;
    status.ModelInstalled = installed;
    status.ServerInstalled = installed;
    status.ModelName = "Qwen 3 4B Instruct";
    status.ModelSize = "4.0 GB";
    status.ModelPath = "/data/llm/model.gguf";
    return status;
  }
  // Waits at `install_gate`; answers `install_error` or installs.
  Status DownloadDependencies(const std::function<bool()>&) override {
    j_->Add("llm: download");
    install_gate.Pass();
    std::lock_guard lock(mu_);
    if (!install_error.empty()) return Fail(install_error);
    installed = true;
    return Ok();
  }
  Status DeleteDependencies() override {
    j_->Add("llm: delete");
    std::lock_guard lock(mu_);
    if (!delete_error.empty()) return Fail(delete_error);
    installed = false;
    return Ok();
  }
  // The errors the next calls answer; empty: success.
  void SetErrors(std::string format, std::string install, std::string del) {
    std::lock_guard lock(mu_);
    format_error = std::move(format);
    install_error = std::move(install);
    delete_error = std::move(del);
  }
  std::atomic<bool> installed{false};
  Gate install_gate;

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::string format_error;   // guarded by mu_
  std::string install_error;  // guarded by mu_
  std::string delete_error;   // guarded by mu_
};

// Behaves as the hotkey service does: one registration at a time ("hotkey already
// registered"), callbacks kept for the test to fire, a recorder that can be refused.
class FakeHotkeys : public HotkeyPort {
 public:
  explicit FakeHotkeys(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Status StartWithRelease(const std::string& hotkey, const std::string& hands_free,
                          std::function<void()> press, std::function<void()> release) override {
    start_gate.Pass();
    if (int delay = start_delay_ms; delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    j_->Add("hotkeys: start " + hotkey + " / " + hands_free);
    std::lock_guard lock(mu_);
    if (registered_) return Fail("hotkey already registered");
    // Each hotkey on its own, as the X11 service takes them: a refused one is held by another
    // program; `fail` is a failure of the whole hook.
    grabs_ = {{hotkey}, {hands_free}};
    for (hotkey::HotkeyGrab* g : {&grabs_.main, &grabs_.hands_free}) {
      if (g->hotkey.empty()) continue;
      if (fail) {
        g->problem = hotkey::GrabProblem::kFailed;
        g->cause = "cannot grab key";
      } else if (refused.contains(g->hotkey)) {
        g->problem = hotkey::GrabProblem::kTaken;
        g->cause = "already grabbed by another application";
      } else {
        g->active = true;
      }
    }
    if (!grabs_.main.active && !grabs_.hands_free.active) {
      return Fail(fail ? std::string("cannot grab key") : "failed to start event tap: " + hotkey::NotInForce(grabs_));
    }
    registered_ = true;
    current_ = hotkey + " / " + hands_free;
    press_ = std::move(press);
    release_ = std::move(release);
    if (std::string missing = hotkey::NotInForce(grabs_); !missing.empty()) {
      return Fail("hotkey not registered: " + missing);
    }
    return Ok();
  }
  hotkey::GrabReport Grabs() override {
    std::lock_guard lock(mu_);
    return grabs_;
  }
  // A refused hotkey that another program has let go of is taken; the others stay as they are.
  hotkey::GrabReport Regrab() override {
    j_->Add("hotkeys: regrab");
    std::lock_guard lock(mu_);
    if (!registered_) return grabs_;
    for (hotkey::HotkeyGrab* g : {&grabs_.main, &grabs_.hands_free}) {
      if (g->hotkey.empty() || g->active || refused.contains(g->hotkey) || fail) continue;
      *g = {g->hotkey, true};
    }
    return grabs_;
  }
  void SetHandsFreeCallback(std::function<void(bool)> cb) override {
    j_->Add("hotkeys: hands-free callback");
    std::lock_guard lock(mu_);
    hands_free_ = std::move(cb);
  }
  void Stop() override {
    j_->Add("hotkeys: stop");
    std::lock_guard lock(mu_);
    registered_ = false;
    current_.clear();
    grabs_ = {{grabs_.main.hotkey}, {grabs_.hands_free.hotkey}};
  }
  bool IsRegistered() override {
    std::lock_guard lock(mu_);
    return registered_;
  }
  Status StartRecordingWithEmitter(EventSink* emitter) override {
    j_->Add(std::string("hotkeys: start recording") + (emitter != nullptr ? " with emitter" : ""));
    std::lock_guard lock(mu_);
    if (recording_) return Fail("recording already in progress");
    if (fail_recording) return Fail("failed to start recorder: the display offers no XInput2");
    recording_ = true;
    return Ok();
  }
  void StopRecording() override {
    j_->Add("hotkeys: stop recording");
    std::lock_guard lock(mu_);
    recording_ = false;
  }
  // "<hotkey> / <hands-free hotkey>" of the registration in force; empty when none.
  std::string Current() {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Fires the callbacks of the registration, as key presses would.
  void Press() { Call(press_); }
  void Release() { Call(release_); }
  void ToggleHandsFree(bool on) {
    std::function<void(bool)> cb;
    {
      std::lock_guard lock(mu_);
      cb = hands_free_;
    }
    if (cb) cb(on);
  }
  std::atomic<bool> fail{false};
  std::atomic<bool> fail_recording{false};
  std::set<std::string> refused;  // hotkeys another program holds; set before use
  std::atomic<int> start_delay_ms{0};  // widens the window of a registration
  Gate start_gate;                     // every registration passes it first

 private:
  void Call(const std::function<void()>& which) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      cb = which;
    }
    if (cb) cb();
  }
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  bool registered_ = false;
  std::string current_;
  hotkey::GrabReport grabs_;
  bool recording_ = false;
  std::function<void()> press_, release_;
  std::function<void(bool)> hands_free_;
};

class FakeInjector : public TextInjectorPort {
 public:
  explicit FakeInjector(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void SetShell(shell::Shell*) override { j_->Add("injector: set shell"); }

 private:
  std::shared_ptr<Journal> j_;
};

class FakeUpdater : public UpdaterPort {
 public:
  explicit FakeUpdater(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void CleanupStaleArtifacts() override { j_->Add("updater: cleanup"); }

 private:
  std::shared_ptr<Journal> j_;
};

class FakePermissions : public PermissionsPort {
 public:
  FakePermissions(bool complete, std::shared_ptr<std::atomic<bool>> granted)
      : complete_(complete), granted_(std::move(granted)) {}
  bool IsOnboardingComplete() override { return complete_; }
  std::string AccessibilityStatus() override { return *granted_ ? "granted" : "denied"; }
  permissions::PermissionsState GetPermissionsState() override {
    if (*granted_) return {"granted", "granted"};
    return {"denied", "granted", permissions::MissingExtensionsText({"XTEST"})};
  }
  void RequestMicrophonePermission() override {}
  Status OpenAccessibilitySettings() override { return Ok(); }
  Status OpenMicrophoneSettings() override { return Ok(); }
  Status CompleteOnboarding() override { return Ok(); }
  Status ResetOnboarding() override { return Ok(); }

 private:
  bool complete_;
  std::shared_ptr<std::atomic<bool>> granted_;
};

// App's collaborators as fakes, with short delays.
struct Fakes {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  FakeAudio* audio = nullptr;
  FakeRecognition* recognition = nullptr;
  FakeHotkeys* hotkeys = nullptr;
  FakeLlm* llm = nullptr;
  bool onboarding_complete = true;
  // What the permissions service says of accessibility; may change while App runs.
  std::shared_ptr<std::atomic<bool>> accessibility = std::make_shared<std::atomic<bool>>(true);
  // The speech models whose files are present, for every recognition fake made from now on.
  std::vector<std::string> models_present;
  // Hotkey registration triggers seen so far.
  std::shared_ptr<std::atomic<int>> triggers = std::make_shared<std::atomic<int>>(0);

  AppDeps Deps() {
    AppDeps d;
    auto a = std::make_unique<FakeAudio>(journal);
    audio = a.get();
    d.audio = std::move(a);
    auto t = std::make_unique<FakeRecognition>(journal);
    t->present = models_present;
    recognition = t.get();
    d.recognition = std::move(t);
    auto l = std::make_unique<FakeLlm>(journal);
    llm = l.get();
    d.llm = std::move(l);
    auto h = std::make_unique<FakeHotkeys>(journal);
    hotkeys = h.get();
    d.hotkeys = std::move(h);
    d.text_injector = std::make_unique<FakeInjector>(journal);
    d.updater = std::make_unique<FakeUpdater>(journal);
    bool complete = onboarding_complete;
    d.make_permissions = [complete, granted = accessibility]() -> Result<std::unique_ptr<PermissionsPort>> {
      return std::make_unique<FakePermissions>(complete, granted);
    };
    d.on_hotkey_trigger = [t = triggers](const std::string&) { ++*t; };
    d.hotkey_fallback_delay = std::chrono::milliseconds(50);
    d.tray_rebuild_delay = std::chrono::milliseconds(100);
    return d;
  }
};

// Sends the process log to a file of the test's own and reads it back; the log file is the
// one in the test's home while the object lives.
class LogCapture {
 public:
  LogCapture() { logging::Init(); }
  ~LogCapture() {
    capture_.reset();
    velto::testing::ScopedEnv none("HOME", "");
    logging::Init();
  }
  std::string Text() { return capture_->Text(); }
  // The messages in order ("msg=..." values).
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::string text = Text();
    std::size_t pos = 0;
    while ((pos = text.find(" msg=", pos)) != std::string::npos) {
      pos += 5;
      std::string msg;
      if (text[pos] == '"') {
        std::size_t end = text.find('"', pos + 1);
        msg = text.substr(pos + 1, end - pos - 1);
        pos = end;
      } else {
        std::size_t end = text.find_first_of(" \n", pos);
        msg = text.substr(pos, end - pos);
        pos = end;
      }
      out.push_back(msg);
    }
    return out;
  }

 private:
  std::optional<velto::testing::LogCapture> capture_{std::in_place};
};

}  // namespace velto::app::testing
