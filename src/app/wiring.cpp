/*
 * Builds this desktop's implementations of App's ports, each a thin adapter that forwards to a
 * concrete service. Adapters that talk to the shell get its pointer later through SetShell;
 * ShellEvents and ShellClipboard keep that raw pointer without owning it. RealServices puts one of
 * each adapter into an AppDeps. Permissions are not built there but by a factory stored in the
 * AppDeps. The factory's input and microphone probes are function-local statics, created on its
 * first call and shared by every later call. Members that refer to one another are declared in
 * dependency order, so each is constructed before the member that uses it and destroyed after it.
 */
#include "app/wiring.h"

#include <memory>

#include "app/update_ops.h"
#include "app/permission_ops.h"
#include "audio/audio_service.h"
#include "hotkey/recorder.h"
#include "hotkey/service.h"
#include "hotkey/tap.h"
#include "llm/service.h"
#include "llm/settings_provider.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "platform/x11/frontmost.h"
#include "platform/x11/key_listener.h"
#include "platform/x11/key_tap.h"
#include "platform/x11/paste.h"
#include "platform/xdg/app_icon.h"
#include "platform/xdg/desktop_entry.h"
#include "textinject/injector.h"
#include "transcription/recognition_service.h"
#include "util/download.h"
#include "util/event_sink.h"

namespace velto::app {
namespace {

// The one event sink of the services: every event goes to the shell, which hands it to the
// pages without waiting.
class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(shell::Shell* shell) : shell_(shell) {}
  // With no shell, events are dropped without any report.
  void Emit(std::string_view name, const Json& payload) override {
    if (shell_ != nullptr) shell_->Emit(std::string(name), payload);
  }

 private:
  shell::Shell* shell_;
};

class ShellClipboard final : public textinject::Clipboard {
 public:
  explicit ShellClipboard(shell::Shell* shell) : shell_(shell) {}
  Status SetText(std::string_view text) override { return shell_->SetClipboardText(std::string(text)); }
  Status SetPrimaryText(std::string_view text) override {
    return shell_->SetPrimarySelectionText(std::string(text));
  }

 private:
  shell::Shell* shell_;
};

class RealAudio final : public AudioPort {
 public:
  // The capture backend is shared; the service keeps its own reference for its whole life.
  explicit RealAudio(std::shared_ptr<audio::CaptureBackend> backend) : service_(std::move(backend)) {}
  void SetAudioLevelCallback(std::function<void(float)> callback) override {
    service_.SetAudioLevelCallback(std::move(callback));
  }
  Status Stop() override { return service_.Stop(); }
  Status Start() override { return service_.Start(); }
  std::optional<std::vector<float>> GetSamples() override { return service_.GetSamples(); }
  std::optional<std::chrono::steady_clock::time_point> DeliveredUntil() override { return service_.DeliveredUntil(); }
  Status StartRecording(const std::filesystem::path& path) override { return service_.StartRecording(path); }
  Status StopRecording() override { return service_.StopRecording(); }

 private:
  audio::AudioService service_;
};

// How long the download server of a speech model is given to answer whether it would send it.
constexpr std::chrono::seconds kDownloadCheckTimeout{5};

// Only the model hub differs from the default recognition options.
transcription::RecognitionServiceOptions HubOptions(std::string model_hub) {
  transcription::RecognitionServiceOptions options;
  options.model_hub = std::move(model_hub);
  return options;
}

class RealRecognition final : public RecognitionPort {
 public:
  RealRecognition() = default;
  explicit RealRecognition(std::string model_hub) : service_(HubOptions(std::move(model_hub))) {}
  void SetShell(shell::Shell* shell) override {
    // Each call makes a new sink and hands the service a raw pointer to it; the adapter keeps
    // ownership of the sink.
    events_ = std::make_unique<ShellEvents>(shell);
    service_.SetEventSink(events_.get());
  }
  bool ModelFilePresent(const std::string& model) override { return service_.IsModelDownloaded(model); }
  Status Initialize(const std::string& model) override { return service_.InitializeModel(model); }
  bool IsInitialized() override { return service_.IsInitialized(); }
  void SetUnloadTimeout(const std::string& timeout) override { service_.SetUnloadTimeout(timeout); }
  Status Close() override { return service_.Close(); }
  Status SetLanguage(const std::string& language) override { return service_.SetLanguage(language); }
  void PrepareToRecognize() override { service_.PrepareToRecognize(); }
  Result<Recognition> Process(std::span<const float> samples) override { return service_.Process(samples); }
  Result<Recognition> RecognizeRecording(std::span<const float> samples) override {
    transcription::RecognitionRequest request;
    // The recording flag is the only field set, so every other request field keeps its default.
    request.recording = true;
    return service_.Recognize(samples, request);
  }
  Result<Recognition> RecognizeWords(std::span<const float> samples, dictation::WordsRequest request) override {
    // The prompt and the abandon field are moved out of the dictation request; words is always
    // true here.
    return service_.Recognize(samples, transcription::RecognitionRequest{.prompt = std::move(request.prompt),
                                                                         .words = true,
                                                                         .abandon = std::move(request.abandon),
                                                                         .within = request.within,
                                                                         .loud = request.loud});
  }
  void ResetPromptContext() override { service_.ResetPromptContext(); }
  std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float> samples) override {
    auto spans = service_.SpeechIn(samples);
    if (!spans) {
      // Unsure: as if speech went on everywhere, so that nothing is taken for silence.
      logging::Warn("voice-activity check failed", {{"error", spans.error()}});
      // One span covering the whole input and more; for example, 32000 samples give a single span
      // from 0.0 to 3.0.
      return std::vector<transcription::Span>{{0.0, static_cast<double>(samples.size()) / 16000.0 + 1.0}};
    }
    return std::move(*spans);
  }
  std::vector<transcription::ModelInfo> ListModels() override { return service_.ListModels(); }
  std::vector<std::string> GetLanguages() override { return service_.GetLanguages(); }
  Status DownloadModel(const std::string& model, const std::function<bool()>& cancelled) override {
    return service_.DownloadModel(model, cancelled);
  }
  Status CheckDownload(const std::string& model) override {
    // Only the first listed model with that name and a non-empty URL is checked; an unknown name,
    // or one with no URL, gives kInvalidInput.
    for (const auto& m : service_.ListModels()) {
      if (m.Name != model || m.Url.empty()) continue;
      DownloadOptions options;
      // Only the stall timeout is changed from the default download options.
      options.stall_timeout = kDownloadCheckTimeout;
      return CheckDownloadable(m.Url, options);
    }
    return Fail(ErrorKind::kInvalidInput, "unsupported model: " + model);
  }
  Status SwitchModel(const std::string& model) override { return service_.SwitchModel(model); }
  // The service looks in the default places.
  std::filesystem::path ModelDirectory() override { return transcription::ModelPlaces::Default().user_dir; }
  std::filesystem::path ModelPath(const std::string& model) override {
    return transcription::GetModelPath(model, transcription::ModelPlaces::Default());
  }

 private:
  // Members are destroyed in reverse order, so service_ goes before the sink it points at.
  std::unique_ptr<ShellEvents> events_;  // outlives service_'s use of it: declared first
  transcription::RecognitionService service_;
};

// The settings store as text refinement reads it.
class SettingsProvider final : public llm::SettingsProvider {
 public:
  explicit SettingsProvider(std::shared_ptr<settings::SettingsService> store) : store_(std::move(store)) {}
  std::string GetActiveOverridePersonality() override { return store_->GetActiveOverridePersonality(); }
  llm::PromptLookup GetCustomPersonalityPrompt(const std::string& category,
                                               const std::string& personality) override {
    // Turns the store's pair into llm's PromptLookup without any change to the text or the found
    // flag.
    auto [text, found] = store_->GetCustomPersonalityPrompt(category, personality);
    return {text, found};
  }
  llm::PromptLookup GetCustomPrompt(const std::string& category) override {
    auto [text, found] = store_->GetCustomPrompt(category);
    return {text, found};
  }
  std::string GetSelectedPersonality(const std::string& category) override {
    return store_->GetSelectedPersonality(category);
  }
  bool HasAppContext(const std::string& bundle_id) override { return store_->HasAppContext(bundle_id); }

 private:
  std::shared_ptr<settings::SettingsService> store_;
};

class RealLlm final : public LlmPort {
 public:
  RealLlm() = default;
  explicit RealLlm(llm::LlmConfig config) : service_(std::move(config)) {}
  // The service shares ownership of the new sink, so a second call replaces the old sink without
  // the adapter keeping it alive.
  void SetShell(shell::Shell* shell) override { service_.SetEventSink(std::make_shared<ShellEvents>(shell)); }
  void ConnectSettings(std::shared_ptr<settings::SettingsService> store) override {
    // A null store leaves whatever provider the service had.
    if (store) service_.SetSettingsProvider(std::make_shared<SettingsProvider>(std::move(store)));
  }
  Status Stop() override { return service_.Stop(); }
  void PrewarmServer() override { service_.PrewarmServer(); }
  bool IsInstalled() override { return service_.IsInstalled(); }
  Result<llm::FormatResult> Format(const std::string& text, const llm::FormatContext& context) override {
    return service_.Format(text, context);
  }
  llm::LLMStatus GetStatus() override { return service_.GetStatus(); }
  Status DownloadDependencies(const std::function<bool()>& cancelled) override {
    return service_.DownloadDependencies(cancelled);
  }
  Status DeleteDependencies() override { return service_.DeleteDependencies(); }

 private:
  llm::LLMService service_;
};

class RealHotkeys final : public HotkeyPort {
 public:
  // tap_ refers to key_tap_, and service_ refers to tap_. The recorder factory captures this and,
  // on each call, builds a new listening recorder on listener_ with the emitter it is given.
  RealHotkeys()
      : tap_(key_tap_),
        service_(tap_, [this](EventSink* emitter) -> std::unique_ptr<hotkey::KeyRecorder> {
          auto recorder = std::make_unique<hotkey::ListeningKeyRecorder>(listener_);
          recorder->SetEmitter(emitter);
          return recorder;
        }) {}
  Status StartWithRelease(const std::string& hotkey, const std::string& hands_free_hotkey,
                          std::function<void()> on_press, std::function<void()> on_release) override {
    return service_.StartWithRelease(hotkey, hands_free_hotkey, std::move(on_press), std::move(on_release));
  }
  void SetHandsFreeCallback(std::function<void(bool)> callback) override {
    service_.SetHandsFreeCallback(std::move(callback));
  }
  void SetPressObserver(std::function<void(std::chrono::steady_clock::time_point)> observer) override {
    service_.SetPressObserver(std::move(observer));
  }
  void Stop() override { service_.Stop(); }
  void ToggleHandsFreeMode() override { service_.ToggleHandsFreeMode(); }
  bool EndHandsFreeMode() override { return service_.EndHandsFreeMode(); }
  bool IsRegistered() override { return service_.IsRegistered(); }
  hotkey::GrabReport Grabs() override { return service_.Grabs(); }
  hotkey::GrabReport Regrab() override { return service_.Regrab(); }
  Status StartRecordingWithEmitter(EventSink* emitter) override { return service_.StartRecordingWithEmitter(emitter); }
  void StopRecording() override { service_.StopRecording(); }

 private:
  platform::x11::X11KeyTap key_tap_;
  platform::x11::X11KeyListener listener_;
  hotkey::HotkeyTap tap_;
  hotkey::HotkeyService service_;
};

class RealInjector final : public TextInjectorPort {
 public:
  // The paste keystroke is given a 1000 ms value and the input watch; the watch is not started
  // until the body runs.
  RealInjector() : paste_(std::chrono::milliseconds(1000), &watch_), injector_(&paste_, nullptr, &typer_) {
    // Without the watch no dictation is taken to go on from the last one: none gets a space.
    if (auto watching = watch_.Start(); !watching) {
      logging::Warn("the user's presses cannot be watched: dictations are pasted without a space between them",
                    {{"error", watching.error()}});
    } else {
      // The injector gets the watch only when it started, so a failed start leaves the injector
      // without one for this adapter's whole life.
      injector_.SetInputWatch(&watch_);
    }
  }
  void SetShell(shell::Shell* shell) override {
    clipboard_ = std::make_unique<ShellClipboard>(shell);
    // The new clipboard is created before the injector is repointed to it.
    injector_.SetClipboard(clipboard_.get());
  }
  Status Insert(const std::string& text) override { return injector_.Insert(text); }
  std::string SpacedText(const std::string& text, std::chrono::steady_clock::time_point pressed) override {
    return injector_.SpacedText(text, pressed);
  }
  void NoteOwnPress(std::chrono::steady_clock::time_point at) override { injector_.NoteOwnPress(at); }

 private:
  platform::x11::X11InputWatch watch_;
  platform::x11::X11PasteKeystroke paste_;
  platform::x11::X11KeyTyper typer_;
  std::unique_ptr<ShellClipboard> clipboard_;
  textinject::TextInjector injector_;  // last: joins its keystrokes before the others go
};

class CaptureSourceProbe final : public permissions::MicrophoneProbe {
 public:
  explicit CaptureSourceProbe(std::shared_ptr<audio::CaptureBackend> backend) : backend_(std::move(backend)) {}
  // Asks the backend on every check, so a microphone plugged in later is seen.
  Result<bool> HasMicrophone() override { return audio::CaptureSourcePresent(*backend_); }

 private:
  std::shared_ptr<audio::CaptureBackend> backend_;
};

class XdgApplications final : public ApplicationsPort {
 public:
  std::optional<InstalledApp> FindById(const std::string& id) override {
    return Installed(platform::xdg::FindDesktopEntryById(id));
  }
  std::optional<InstalledApp> FindByName(const std::string& name) override {
    return Installed(platform::xdg::FindDesktopEntryByName(name));
  }
  Result<std::string> IconPng(const std::string& icon, int size) override {
    return platform::xdg::RenderIconPng(icon, size);
  }

 private:
  static std::optional<InstalledApp> Installed(const std::optional<platform::xdg::DesktopEntry>& e) {
    // A missing desktop entry stays missing; a found one keeps only its id, name and icon.
    if (!e) return std::nullopt;
    return InstalledApp{e->id, e->name, e->icon};
  }
};

}  // namespace

std::unique_ptr<ApplicationsPort> NewApplicationsPort() { return std::make_unique<XdgApplications>(); }

std::unique_ptr<HotkeyPort> NewHotkeyPort() { return std::make_unique<RealHotkeys>(); }

std::unique_ptr<TextInjectorPort> NewTextInjectorPort() { return std::make_unique<RealInjector>(); }

std::unique_ptr<permissions::MicrophoneProbe> NewMicrophoneProbe(std::shared_ptr<audio::CaptureBackend> backend) {
  // A null backend is replaced by a new miniaudio backend, so separate calls with null each get
  // their own backend.
  if (!backend) backend = audio::NewMiniaudioBackend();
  return std::make_unique<CaptureSourceProbe>(std::move(backend));
}

std::unique_ptr<AudioPort> NewAudioPort(std::shared_ptr<audio::CaptureBackend> backend) {
  if (!backend) backend = audio::NewMiniaudioBackend();
  return std::make_unique<RealAudio>(std::move(backend));
}

std::unique_ptr<RecognitionPort> NewRecognitionPort() { return std::make_unique<RealRecognition>(); }

std::unique_ptr<RecognitionPort> NewRecognitionPort(std::string model_hub) {
  return std::make_unique<RealRecognition>(std::move(model_hub));
}

std::unique_ptr<LlmPort> NewLlmPort() { return std::make_unique<RealLlm>(); }

std::unique_ptr<LlmPort> NewLlmPort(llm::LlmConfig config) { return std::make_unique<RealLlm>(std::move(config)); }

// Each call builds a new set of services; the permissions factory is stored here but not run.
AppDeps RealServices() {
  AppDeps deps;
  deps.audio = NewAudioPort(nullptr);
  deps.recognition = NewRecognitionPort();
  deps.llm = NewLlmPort();
  deps.hotkeys = NewHotkeyPort();
  deps.text_injector = NewTextInjectorPort();
  deps.frontmost = std::make_unique<platform::x11::X11FrontmostApp>();
  deps.updater = std::make_unique<UpdaterServicePort>(std::make_unique<updater::UpdaterService>());
  deps.applications = NewApplicationsPort();
  deps.make_permissions = []() -> Result<std::unique_ptr<PermissionsPort>> {
    // These statics live for the rest of the process and are shared by every factory call, across
    // all AppDeps.
    static platform::x11::X11InputAccessProbe probe;
    static const std::unique_ptr<permissions::MicrophoneProbe> microphone = NewMicrophoneProbe(nullptr);
    auto service = permissions::PermissionsService::Create(&probe, microphone.get());
    // A failed Create is returned as it is; calling the factory again tries again with the same
    // probes.
    if (!service) return std::unexpected(service.error());
    return NewPermissionsPort(std::move(*service));
  };
  return deps;
}

}  // namespace velto::app
