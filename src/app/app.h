// App: the core's service object. It owns the services, holds the windows, the tray item and
// the dictation state, runs service start-up and shut-down, and its public operations are
// what pages call (listed in operations.list, dispatched by app/dispatch.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/dictation.h"
#include "app/ports.h"
#include "context/context.h"
#include "history/history.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "util/error.h"
#include "util/json.h"

namespace velto::app {

inline constexpr const char* kAppVersion = "0.0.17";
inline constexpr const char* kDefaultSpeechModel = "large-v3-turbo-q8_0";

// Collaborators of App; every one has a default.
struct AppDeps {
  std::unique_ptr<AudioPort> audio;
  std::unique_ptr<TranscriptionPort> transcription;
  std::unique_ptr<LlmPort> llm;
  std::unique_ptr<HotkeyPort> hotkeys;
  std::unique_ptr<TextInjectorPort> text_injector;
  std::unique_ptr<UpdaterPort> updater;
  // Made during service start-up; an error leaves the service absent.
  std::function<Result<std::unique_ptr<PermissionsPort>>()> make_permissions;
  std::function<Result<std::unique_ptr<settings::SettingsService>>()> make_settings;
  std::function<Result<std::unique_ptr<history::HistoryService>>(const std::filesystem::path&)>
      make_history;
  std::function<Result<std::filesystem::path>()> home_dir;
  std::chrono::milliseconds hotkey_fallback_delay{500};
  // Tests: told of every hotkey registration trigger (its source), registered or not.
  std::function<void(const std::string&)> on_hotkey_trigger;
  std::chrono::milliseconds tray_rebuild_delay{1000};
  // The frontmost application; null: nothing is ever in front.
  std::unique_ptr<context::FrontmostAppSource> frontmost;
  DictationTimings dictation;
};

class App {
 public:
  explicit App(AppDeps deps = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Entry point only (pages are refused).
  void SetApp(shell::Shell* shell);
  void RegisterWindows(shell::Window* main_window, shell::Window* overlay_window);
  void SetSystemTray(shell::Tray* tray, std::string icon);
  void SetEarlySettingsService(std::shared_ptr<settings::SettingsService> store);

  // The shell's lifecycle hooks.
  void ServiceStartup(const shell::CancelToken& ctx);
  void ServiceShutdown();

  // Runs one call from a page.
  shell::CallReply Dispatch(std::uint32_t id, const Json& args);

  // Bound operations.
  std::string Name() const { return "App"; }
  std::string GetAppVersion() const { return kAppVersion; }
  bool IsReady();
  bool IsTranscribing();
  std::string StartTranscription(std::string language);
  std::string StopTranscription();
  std::string StopTranscriptionTestMode();
  void ToggleHandsFreeMode();
  bool IsHandsFreeMode();
  void ResizeOverlay(int width, int height);
  void ShowMainWindow();
  void EmitOverrideChanged(std::string personality);
  void RebuildTrayMenu();  // bound: logs, then rebuilds

  // State, for the entry point and tests.
  std::shared_ptr<settings::SettingsService> Settings();
  std::shared_ptr<history::HistoryService> History();
  std::string SelectedLanguage();
  bool HotkeysRegistered();
  // The running flag and cancel function of a dictation, as the dictation start sets them.
  void BeginDictationForTesting(std::function<void()> cancel);

  // The hotkey service's callbacks.
  void OnHotkeyPressed();
  void OnHotkeyReleased();
  void OnHandsFreeToggle(bool enabled);

  // Overlay and context.
  bool IsContextValid();
  void ShowOverlay();
  void ShowOverlayHandsFree();
  void HideOverlay();
  void PositionOverlayOnMainWindowScreen(int pill_width, int pill_height);
  shell::Rect GetScreenWorkArea();
  // (category, personality)
  std::pair<std::string, std::string> GetEffectiveContext();
  context::ContextDetector& Detector() { return context_detector_; }
  bool OverlayVisible();
  void SetPolishEnabledForTesting(bool enabled);
  // Delayed hides that found a newer dictation owning the overlay.
  int SkippedOverlayHidesForTesting() {
    std::lock_guard lock(state_mu_);
    return skipped_hides_;
  }

  // Text routines of the dictation.
  std::string ApplyTextFiltering(const std::string& text);
  static std::string PrettifyText(std::string_view text);

  // Waits (up to `timeout`) until no post-processing pipeline runs; true when none runs.
  bool WaitForPipelines(std::chrono::milliseconds timeout);

  // Tray label rule: one line, at most `limit` bytes, cut at a space or a character boundary.
  static std::string TruncateText(std::string_view text, std::size_t limit);

 private:
  struct OnceGuard {
    std::mutex mu;
    bool registered = false;
  };

  void RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source);
  void RegisterHotkeys();
  void ShowOverlayWith(bool hands_free);
  void HideOverlayOf(std::uint64_t generation);
  void TranscriptionLoop(std::shared_ptr<Dictation> dictation);
  void RunPipeline(PipelineInput in);
  void PolishPath(const PipelineInput& in, const PipelineTexts& t, const PolishOutcome& polish);
  void PlainPath(const PipelineInput& in, const PipelineTexts& t);
  // Pastes through a worker of its own; waits at most the paste time-out. nullopt: timed out.
  std::optional<Status> PasteWithTimeout(const std::string& text);
  void AddToHistory(const history::TranscriptionEntry& entry);
  // Runs `fn` on a thread of its own, joined at destruction.
  void StartWorker(std::function<void()> fn);
  void OnAudioLevel(float level);
  void Emit(const std::string& name, const Json& data);
  void StartDelayed(const shell::CancelToken& ctx, std::chrono::milliseconds delay,
                    std::function<void()> fn);
  shell::Menu BuildOverrideSubmenu();
  void RebuildTray();
  void OverrideClicked(const std::string& personality);

  AppDeps deps_;

  std::mutex state_mu_;  // guards everything below; never held across a call out
  shell::Shell* shell_ = nullptr;
  shell::Window* main_window_ = nullptr;
  shell::Window* overlay_window_ = nullptr;
  shell::Tray* tray_ = nullptr;
  std::string tray_icon_;
  bool transcription_running_ = false;
  std::function<void()> transcription_cancel_;
  bool initialization_done_ = false;
  bool polish_enabled_ = true;
  std::string selected_language_ = "en";
  bool hands_free_ = false;
  bool hotkeys_registered_ = false;
  std::optional<shell::CancelToken> ctx_;
  std::shared_ptr<history::HistoryService> history_;
  std::shared_ptr<PermissionsPort> permissions_;
  std::shared_ptr<settings::SettingsService> settings_;
  std::shared_ptr<Dictation> dictation_;
  bool overlay_visible_ = false;
  std::uint64_t overlay_generation_ = 0;
  int skipped_hides_ = 0;
  int pipelines_running_ = 0;
  std::condition_variable pipelines_cv_;

  // Serialises a start and the synchronous part of a stop; never taken while state_mu_ is held.
  std::mutex lifecycle_mu_;
  context::ContextDetector context_detector_{nullptr};
  shell::CancelToken workers_quit_;  // cancelled at destruction: delayed hides end at once
  std::mutex workers_mu_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> workers_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velto::app
