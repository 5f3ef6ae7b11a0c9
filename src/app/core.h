// What App's domain objects share: the ports of the services, the shell's handles (windows,
// tray), the stores made at start-up, the dictation's context, event emission and the worker
// threads. App owns one; every domain object holds a reference to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/run.h"
#include "app/model_state.h"
#include "app/ports.h"
#include "context/context.h"
#include "history/history.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "util/concurrency/one_shot.h"
#include "util/concurrency/thread_group.h"
#include "util/error.h"
#include "util/json.h"
#include "util/launch.h"

namespace velto::app {

// Collaborators of App; every one has a default.
struct AppDeps {
  std::unique_ptr<AudioPort> audio;
  std::unique_ptr<RecognitionPort> recognition;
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
  // Starts the desktop's helper programs (revealing the log file).
  std::unique_ptr<Launcher> launcher;
  // How long a page's call waits for service start-up to make the store it needs.
  std::chrono::milliseconds store_wait{10000};
  std::chrono::milliseconds hotkey_fallback_delay{500};
  // Tests: told of every hotkey registration trigger (its source), registered or not.
  std::function<void(const std::string&)> on_hotkey_trigger;
  std::chrono::milliseconds tray_rebuild_delay{1000};
  // The frontmost application; null: nothing is ever in front.
  std::unique_ptr<context::FrontmostAppSource> frontmost;
  std::unique_ptr<ApplicationsPort> applications;
  // The time of the hotkey health check's retry limit (default: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // RestartApp: the running executable (default: /proc/self/exe), and starting it again once
  // this process has ended (default: RelaunchAfterExit of util/process.h).
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<Status(const std::filesystem::path&)> relaunch;
  dictation::DictationTimings dictation;
};

// The shell and its windows and tray, as the entry point gives them.
struct ShellHandles {
  shell::Shell* shell = nullptr;
  shell::Window* main_window = nullptr;
  shell::Window* overlay_window = nullptr;
  shell::Tray* tray = nullptr;
  // Both the shell and the main window exist: events reach pages.
  bool Windows() const { return shell != nullptr && main_window != nullptr; }
};

class AppCore {
 public:
  // Fills every collaborator left empty with its default.
  explicit AppCore(AppDeps deps);
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // The ports and options; fixed at construction, the ports lock themselves.
  AppDeps& Deps() { return deps_; }

  void SetShell(shell::Shell* shell);
  void SetWindows(shell::Window* main_window, shell::Window* overlay_window);
  void SetTray(shell::Tray* tray, std::string icon);
  ShellHandles Handles();

  // The application's cancel token, set at service start-up.
  void SetStartupToken(const shell::CancelToken& ctx);
  bool Started();
  // Started and not quitting, with the shell and the main window.
  bool ContextValid();
  // The application is quitting (its cancel token, or the workers' at shut-down or
  // destruction): long work such as a download stops.
  bool Quitting();

  std::shared_ptr<settings::SettingsService> Settings();
  void SetSettings(std::shared_ptr<settings::SettingsService> store);
  std::shared_ptr<history::HistoryService> History();
  void SetHistory(std::shared_ptr<history::HistoryService> store);
  std::shared_ptr<PermissionsPort> Permissions();
  void SetPermissions(std::shared_ptr<PermissionsPort> permissions);
  // For the calls of pages: the store once service start-up has made it. Until start-up has
  // tried to make every store, they wait for it (at most Deps().store_wait); null when it
  // could not be made, or at the time limit.
  std::shared_ptr<settings::SettingsService> AwaitSettings();
  std::shared_ptr<history::HistoryService> AwaitHistory();
  std::shared_ptr<PermissionsPort> AwaitPermissions();
  // Service start-up has tried to make every store (also called at shut-down): waiting
  // calls go on with what exists.
  void MarkStoresSettled();
  std::string SelectedLanguage();
  void SetSelectedLanguage(std::string language);
  // Start-up loaded the speech model.
  bool InitializationDone();
  void MarkInitializationDone();
  // The loads of the speech model under way and their last failure; locks itself.
  SpeechModelState& ModelState() { return model_state_; }

  // The App-level lock of the settings record and the global hotkeys: held across the whole of
  // one UpdateSettings (its comparison with the stored record, the save, the hotkey
  // registration and the hand-over of the unload policy), across every registration of the
  // hotkeys the record configures (at start-up, and by the hotkey operations) and across a
  // model switch's hand-over of the stored unload policy, so that the hotkeys registered and
  // the policy in force are always those of the record that ends up stored. It is not the
  // state lock: it is held across calls into the settings store, the hotkey service and the
  // speech service's unload policy, never by a hotkey callback, never while emitting, and it is
  // taken before every other lock of App but a start-up registration's once-guard (HotkeyOps).
  std::mutex& HotkeySettingsMutex() { return hotkey_settings_mu_; }

  // Held by the start-up's load of the chosen speech model (from reading the choice to the end
  // of the load) and by a model switch's load, so that the model loaded last is the one chosen
  // last: a switch made while start-up loads comes after it, and start-up loads nothing once a
  // switch has loaded a model. Held across calls into the speech service; never taken with
  // HotkeySettingsMutex held, nor held while taking it.
  std::mutex& ModelChoiceMutex() { return model_choice_mu_; }

  // Sends an event to the pages; nothing without a shell.
  void Emit(const std::string& name, const Json& data);
  // Tells the pages that the stored history changed, so that a shown list reloads:
  // "history:changed" without a payload, sent after every write of the history store that
  // succeeded (a dictation stored, an entry retranscribed or deleted, the history cleared).
  void HistoryChanged();

  // The frontmost application as the last dictation start saw it.
  context::ContextDetector& Detector() { return detector_; }
  // (category, personality) of a dictation now: the override, the automatic or default
  // category, an application's own prompts.
  std::pair<std::string, std::string> EffectiveContext();

  // Runs `fn` on a thread of its own, joined by JoinWorkers.
  void StartWorker(std::function<void()> fn);
  // Runs `fn` after `delay` unless `ctx` is cancelled first; joined by JoinDelayed.
  void StartDelayed(const shell::CancelToken& ctx, std::chrono::milliseconds delay,
                    std::function<void()> fn);
  void JoinDelayed();
  // Cancels the workers' token and joins every worker, also those started while joining.
  void JoinWorkers();
  // Cancelled at shut-down and destruction: workers skip their remaining delays.
  shell::CancelToken& WorkersQuit() { return workers_quit_; }

 private:
  // A copy of a field of mu_, read or written under it.
  template <class T>
  T Read(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T>
  void Write(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }
  // A store of mu_ once `ready` is set (the store was made, or start-up has tried), waiting at
  // most store_wait for it.
  template <class T>
  std::shared_ptr<T> Await(const Signal& ready, const std::shared_ptr<T>& field) {
    ready.WaitFor(deps_.store_wait);
    return Read(field);
  }

  AppDeps deps_;  // fixed at construction; the ports lock themselves

  // Lock order: hotkey_settings_mu_ before everything else here but model_choice_mu_, which is
  // never held together with it; mu_ is a leaf, never held
  // across a call out; the readiness signals, the detector and the thread groups have locks of
  // their own, never taken while mu_ is held.
  std::mutex hotkey_settings_mu_;  // see HotkeySettingsMutex(); guards no field of its own
  std::mutex model_choice_mu_;     // see ModelChoiceMutex(); guards no field of its own
  std::mutex mu_;  // guards handles_ up to settings_
  ShellHandles handles_;
  std::string tray_icon_;
  std::optional<shell::CancelToken> ctx_;
  bool initialization_done_ = false;
  std::string selected_language_ = "en";
  std::shared_ptr<history::HistoryService> history_;
  std::shared_ptr<PermissionsPort> permissions_;
  std::shared_ptr<settings::SettingsService> settings_;

  // Set once the store is made or service start-up has tried to make every store.
  Signal history_ready_;
  Signal permissions_ready_;
  Signal settings_ready_;

  context::ContextDetector detector_;  // locks itself
  SpeechModelState model_state_;       // locks itself

  shell::CancelToken workers_quit_;
  ThreadGroup workers_;  // the dictation's workers; locks itself
  ThreadGroup tasks_;    // the delayed start-up tasks; locks itself
};

// A part of App: a domain object that reaches the shared services through the core.
class AppPart {
 public:
  explicit AppPart(AppCore& core) : core_(core) {}
  AppPart(const AppPart&) = delete;
  AppPart& operator=(const AppPart&) = delete;

 protected:
  AppCore& core_;
};

}  // namespace velto::app
