// App: the core's service object. It owns the services, holds the windows, the tray item and
// the dictation state, runs service start-up and shut-down, and its public operations are
// what pages call (listed in operations.list, dispatched by app/dispatch.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ports.h"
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
  std::string StopTranscription();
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

  // Tray label rule: one line, at most `limit` bytes, cut at a space or a character boundary.
  static std::string TruncateText(std::string_view text, std::size_t limit);

 private:
  struct OnceGuard {
    std::mutex mu;
    bool registered = false;
  };

  void RegisterOnce(const std::shared_ptr<OnceGuard>& guard, const std::string& source);
  void RegisterHotkeys();
  void OnHotkeyPressed();
  void OnHotkeyReleased();
  void OnHandsFreeToggle(bool enabled);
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

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velto::app
