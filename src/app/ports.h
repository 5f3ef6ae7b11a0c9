// What App needs from the services it owns, as narrow interfaces. The real services are
// adapted to them in app/wiring.h; tests give fakes. A port that has no service behind it yet
// is a Null* implementation that does nothing and reports failure where it must.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/ports.h"
#include "hotkey/tap.h"
#include "llm/types.h"
#include "permissions/permissions.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "transcription/model_catalog.h"
#include "transcription/recognition.h"
#include "updater/updater.h"
#include "util/error.h"
#include "util/event_sink.h"

namespace velto::app {

// What a dictation answers when there is no microphone to capture from.
inline constexpr std::string_view kNoMicrophoneMessage =
    "No microphone found. Connect a microphone, or check that it is on and selected in your sound settings.";

// Microphone capture: what the dictation drains and stops (dictation/ports.h), and its start,
// levels and session recording. Start fails with the kind kNotFound when there is no microphone.
class AudioPort : public dictation::Capture {
 public:
  virtual void SetAudioLevelCallback(std::function<void(float)> callback) = 0;
  virtual Status Start() { return Fail("audio capture is not available in this build"); }
  virtual Status StartRecording(const std::filesystem::path&) {
    return Fail("recording is not available in this build");
  }
};

// The answer of one recognition.
using transcription::Recognition;

// Speech recognition: what the dictation recognises with (dictation/ports.h), and the model,
// the language and the catalog.
class RecognitionPort : public dictation::Recogniser {
 public:
  // The shell, through which the service emits events.
  virtual void SetShell(shell::Shell* shell) = 0;
  // Whether the file of a speech model of the catalog is present.
  virtual bool ModelFilePresent(const std::string& model) = 0;
  // Loads a speech model synchronously.
  virtual Status Initialize(const std::string& model) = 0;
  virtual bool IsInitialized() = 0;
  // "never", "immediately", "30s", "1m" or "5m".
  virtual void SetUnloadTimeout(const std::string& timeout) = 0;
  virtual Status Close() = 0;
  // The dictation's language (a stored language name or a code).
  virtual Status SetLanguage(const std::string&) { return Ok(); }
  // A dictation starts: the recogniser makes ready what its first recognition needs.
  virtual void PrepareToRecognize() {}
  // A whole recording (a history entry's), however long: one longer than the recogniser's window
  // is written as one pass over it writes it, one within it as Process writes it
  // (transcription::RecognitionRequest::recording). A recogniser without that answers as Process.
  virtual Result<Recognition> RecognizeRecording(std::span<const float> samples) { return Process(samples); }
  // The model catalog with downloaded and active flags, and the recogniser's language codes
  // (["en"] while no model is loaded).
  virtual std::vector<transcription::ModelInfo> ListModels() { return {}; }
  virtual std::vector<std::string> GetLanguages() { return {"en"}; }
  // Downloads a catalog model on the caller's thread, with progress events; `cancelled` is asked
  // while it runs (true: it ends with the kind "cancelled" and leaves no file behind).
  virtual Status DownloadModel(const std::string&, const std::function<bool()>& cancelled) {
    (void)cancelled;
    return Fail("speech recognition is not available in this build");
  }
  // Whether a catalog model can be downloaded now: its download server answers for its file.
  // Waits a few seconds at most.
  virtual Status CheckDownload(const std::string&) {
    return Fail("speech recognition is not available in this build");
  }
  // Loads another downloaded catalog model in place of the current one.
  virtual Status SwitchModel(const std::string&) {
    return Fail("speech recognition is not available in this build");
  }
  // The user's model directory, searched first and where downloads go; empty when unknown.
  virtual std::filesystem::path ModelDirectory() { return {}; }
  // Where the file of a catalog model is, or would be once downloaded; empty when unknown.
  virtual std::filesystem::path ModelPath(const std::string&) { return {}; }
};

// Text refinement by the local language model.
class LlmPort {
 public:
  virtual ~LlmPort() = default;
  // The shell, through which the service emits events.
  virtual void SetShell(shell::Shell* shell) = 0;
  // Called once a settings store exists, so that custom prompts are consulted.
  virtual void ConnectSettings(std::shared_ptr<settings::SettingsService> store) = 0;
  virtual Status Stop() = 0;
  // Starts the server in the background when it is installed and not ready.
  virtual void PrewarmServer() {}
  // The model and the server program are on disk.
  virtual bool IsInstalled() { return false; }
  virtual Result<llm::FormatResult> Format(const std::string&, const llm::FormatContext&) {
    return Fail("LLM not installed");
  }
  // Install and run state; all false and empty without a service.
  virtual llm::LLMStatus GetStatus() { return {}; }
  // Downloads whatever is missing, with events; runs on the caller's thread. `cancelled` as for
  // RecognitionPort::DownloadModel.
  virtual Status DownloadDependencies(const std::function<bool()>& cancelled) {
    (void)cancelled;
    return Fail("LLM service not initialized");
  }
  // Stops the server and removes the model and the server program.
  virtual Status DeleteDependencies() { return Fail("LLM service not initialized"); }
};

// Global hotkeys.
class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  virtual Status StartWithRelease(const std::string& hotkey, const std::string& hands_free_hotkey,
                                  std::function<void()> on_press,
                                  std::function<void()> on_release) = 0;
  virtual void SetHandsFreeCallback(std::function<void(bool)> callback) = 0;
  virtual void Stop() = 0;
  // Flips hands-free mode and reports the new state to the hands-free callback.
  virtual void ToggleHandsFreeMode() {}
  // Leaves hands-free mode and reports it to the hands-free callback, as its key does; false
  // (nothing reported) when the mode is off.
  virtual bool EndHandsFreeMode() { return false; }
  // The last registration put at least one hotkey in force and was not stopped since.
  virtual bool IsRegistered() { return false; }
  // Told when a hotkey's key went down, whatever the press does (hotkey::HotkeyService::
  // SetPressObserver); kept across registrations.
  virtual void SetPressObserver(std::function<void(std::chrono::steady_clock::time_point)>) {}
  // Each hotkey of the last registration and whether it is in force now (a keyboard mapping
  // change, or the display going away, may have lost it since). Empty hotkey texts: this port
  // cannot tell, and IsRegistered is all there is.
  virtual hotkey::GrabReport Grabs() { return {}; }
  // While registered: takes the hotkeys that are not in force again, leaving those that are
  // (and a hotkey being held) alone. Answers Grabs.
  virtual hotkey::GrabReport Regrab() { return Grabs(); }
  // The key recorder: publishes "hotkey:recording:event" through `emitter` (may be null) for
  // every key event until StopRecording. Fails with "recording already in progress" or
  // "failed to start recorder: <cause>".
  virtual Status StartRecordingWithEmitter(EventSink*) { return Fail("failed to start recorder: not available in this build"); }
  virtual void StopRecording() {}
};

// Paste into the frontmost application.
class TextInjectorPort {
 public:
  virtual ~TextInjectorPort() = default;
  // The shell, whose clipboard carries the text to paste.
  virtual void SetShell(shell::Shell* shell) = 0;
  // Pastes what is on the clipboard into the focused application.
  virtual Status Insert(const std::string&) { return Fail("text injection is not available in this build"); }
  // The text to put on the clipboard and paste for a dictation whose key went down at `pressed`:
  // with a space before it when it goes on from the last dictation's text in the same place
  // (textinject::TextInjector::SpacedText); unchanged where the desktop cannot tell.
  virtual std::string SpacedText(const std::string& text, std::chrono::steady_clock::time_point) { return text; }
  // A key of Velto's own hotkey went down then: not a press that moved the caret
  // (textinject::TextInjector::NoteOwnPress).
  virtual void NoteOwnPress(std::chrono::steady_clock::time_point) {}
};

// Self-update. The defaults answer as when there is no update service.
class UpdaterPort {
 public:
  // Downloads, verifies and stages a claimed install and starts the swap script; the argument
  // says whether to stop (Velto is quitting).
  using InstallTask =
      std::move_only_function<Status(const updater::InstallProgress&, const std::function<bool()>&)>;

  virtual ~UpdaterPort() = default;
  virtual void CleanupStaleArtifacts() = 0;
  virtual Result<updater::UpdateInfo> CheckForUpdates() { return updater::UpdateInfo{}; }
  // Claims the install of `url`; refused with the reason.
  virtual Result<InstallTask> PrepareInstall(const std::string&) {
    return Fail("updater service not initialized");
  }
};

// Permissions and the onboarding flag.
class PermissionsPort {
 public:
  virtual ~PermissionsPort() = default;
  virtual bool IsOnboardingComplete() = 0;
  // "granted" or "denied".
  virtual std::string AccessibilityStatus() = 0;
  // The operations of the first-run pages.
  virtual permissions::PermissionsState GetPermissionsState() = 0;
  virtual void RequestMicrophonePermission() = 0;
  virtual Status OpenAccessibilitySettings() = 0;
  virtual Status OpenMicrophoneSettings() = 0;
  virtual Status CompleteOnboarding() = 0;
  virtual Status ResetOnboarding() = 0;
};

// Installed applications and their icons.
struct InstalledApp {
  std::string id;    // the application's identifier (its desktop-file id)
  std::string name;  // its display name
  std::string icon;  // what its entry names as icon: a theme name or a file path
};
class ApplicationsPort {
 public:
  virtual ~ApplicationsPort() = default;
  // By identifier; also an identifier that is a window class of the application.
  virtual std::optional<InstalledApp> FindById(const std::string& id) = 0;
  // By display name, ignoring case and accents.
  virtual std::optional<InstalledApp> FindByName(const std::string& name) = 0;
  // The icon as PNG bytes of size x size pixels.
  virtual Result<std::string> IconPng(const std::string& icon, int size) = 0;
};

class NullAudio : public AudioPort {
 public:
  void SetAudioLevelCallback(std::function<void(float)>) override {}
  Status Stop() override { return Ok(); }
};

class NullRecognition : public RecognitionPort {
 public:
  void SetShell(shell::Shell*) override {}
  bool ModelFilePresent(const std::string&) override { return false; }
  Status Initialize(const std::string&) override {
    return Fail("speech recognition is not available in this build");
  }
  bool IsInitialized() override { return false; }
  void SetUnloadTimeout(const std::string&) override {}
  Status Close() override { return Ok(); }
};

// A recogniser that hands every call to another one: the base of wrappers that watch or delay
// some of its calls (benchmarks, tests) and override only those.
class ForwardingRecognition : public RecognitionPort {
 public:
  explicit ForwardingRecognition(std::unique_ptr<RecognitionPort> inner) : inner_(std::move(inner)) {}
  void SetShell(shell::Shell* shell) override { inner_->SetShell(shell); }
  bool ModelFilePresent(const std::string& model) override { return inner_->ModelFilePresent(model); }
  Status Initialize(const std::string& model) override { return inner_->Initialize(model); }
  bool IsInitialized() override { return inner_->IsInitialized(); }
  void SetUnloadTimeout(const std::string& timeout) override { inner_->SetUnloadTimeout(timeout); }
  Status Close() override { return inner_->Close(); }
  Status SetLanguage(const std::string& language) override { return inner_->SetLanguage(language); }
  void PrepareToRecognize() override { inner_->PrepareToRecognize(); }
  std::vector<transcription::ModelInfo> ListModels() override { return inner_->ListModels(); }
  std::vector<std::string> GetLanguages() override { return inner_->GetLanguages(); }
  Status DownloadModel(const std::string& model, const std::function<bool()>& cancelled) override {
    return inner_->DownloadModel(model, cancelled);
  }
  Status SwitchModel(const std::string& model) override { return inner_->SwitchModel(model); }
  std::filesystem::path ModelDirectory() override { return inner_->ModelDirectory(); }
  std::filesystem::path ModelPath(const std::string& model) override { return inner_->ModelPath(model); }
  void ResetPromptContext() override { inner_->ResetPromptContext(); }
  Result<Recognition> Process(std::span<const float> samples) override { return inner_->Process(samples); }
  Result<Recognition> RecognizeRecording(std::span<const float> samples) override {
    return inner_->RecognizeRecording(samples);
  }
  Result<Recognition> RecognizeWords(std::span<const float> samples, dictation::WordsRequest request) override {
    return inner_->RecognizeWords(samples, std::move(request));
  }
  std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float> samples) override {
    return inner_->SpeechIn(samples);
  }

 protected:
  RecognitionPort& Inner() { return *inner_; }

 private:
  std::unique_ptr<RecognitionPort> inner_;
};

class NullLlm : public LlmPort {
 public:
  void SetShell(shell::Shell*) override {}
  void ConnectSettings(std::shared_ptr<settings::SettingsService>) override {}
  Status Stop() override { return Ok(); }
};

class NullHotkeys : public HotkeyPort {
 public:
  Status StartWithRelease(const std::string&, const std::string&, std::function<void()>,
                          std::function<void()>) override {
    return Fail("global hotkeys are not available in this build");
  }
  void SetHandsFreeCallback(std::function<void(bool)>) override {}
  void Stop() override {}
};

class NullTextInjector : public TextInjectorPort {
 public:
  void SetShell(shell::Shell*) override {}
};

class NullApplications : public ApplicationsPort {
 public:
  std::optional<InstalledApp> FindById(const std::string&) override { return std::nullopt; }
  std::optional<InstalledApp> FindByName(const std::string&) override { return std::nullopt; }
  Result<std::string> IconPng(const std::string&, int) override {
    return Fail("application icons are not available in this build");
  }
};

class NullUpdater : public UpdaterPort {
 public:
  void CleanupStaleArtifacts() override {}
};

}  // namespace velto::app
