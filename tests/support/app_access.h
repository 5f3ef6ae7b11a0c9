// Test access to App's parts: the state and the hooks that tests and benchmarks need and that
// neither pages nor the entry point ever use. A friend of App, Dictation and Windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/app.h"

namespace velto::app::testing {

class AppAccess {
 public:
  static AppCore& Core(App& app) { return app.core_; }
  static std::shared_ptr<settings::SettingsService> Settings(App& app) { return app.core_.Settings(); }
  static std::shared_ptr<history::HistoryService> History(App& app) { return app.core_.History(); }
  static std::string SelectedLanguage(App& app) { return app.core_.SelectedLanguage(); }
  static context::ContextDetector& Detector(App& app) { return app.core_.Detector(); }
  static std::pair<std::string, std::string> EffectiveContext(App& app) {
    return app.core_.EffectiveContext();
  }

  // Turns the refinement of dictations on or off, as the settings page will.
  static void SetPolishEnabled(App& app, bool enabled) {
    std::lock_guard lock(app.dictation_.mu_);
    app.dictation_.polish_enabled_ = enabled;
  }
  // The running flag and cancel function of a dictation, as the dictation start sets them.
  static void BeginDictation(App& app, std::function<void()> cancel) {
    auto run = std::make_shared<DictationRun>();
    run->start = std::chrono::steady_clock::now();
    run->loop_done.Set();
    run->capture_done.Set();
    run->recogniser_ready.Set();
    Dictation& d = app.dictation_;
    std::lock_guard lock(d.mu_);
    d.running_ = true;
    d.cancel_ = std::move(cancel);
    d.last_run_ = run;
    d.run_ = std::move(run);
  }
  // The running text of the dictation that runs or ran last (empty once its pipeline took it).
  static std::string RunningText(App& app) {
    Dictation& d = app.dictation_;
    std::lock_guard lock(d.mu_);
    return d.run_ ? d.run_->Text() : std::string();
  }
  // Delayed hides that found a newer dictation owning the overlay.
  static int SkippedOverlayHides(App& app) {
    std::lock_guard lock(app.windows_.mu_);
    return app.windows_.skipped_hides_;
  }
};

}  // namespace velto::app::testing
