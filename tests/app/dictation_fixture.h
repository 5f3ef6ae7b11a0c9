// App with scriptable fakes, the recording fake shell, real settings and history stores in a
// temporary HOME and the log captured; dictation timings shortened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/dictation_fakes.h"
#include "support/app_access.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"

namespace velto::app::testing {

class DictationFixture : public ::testing::Test {
 protected:
  // Builds App; `ready`: the speech model loads at start-up.
  void Make(bool ready = true, bool with_settings = true) {
    AppDeps d;
    auto a = std::make_unique<FedAudio>(journal_);
    audio_ = a.get();
    d.audio = std::move(a);
    auto t = std::make_unique<ScriptedRecognition>(journal_);
    recognition_ = t.get();
    recognition_->loads = ready;
    d.recognition = std::move(t);
    auto l = std::make_unique<ScriptedLlm>(journal_);
    llm_ = l.get();
    d.llm = std::move(l);
    auto i = std::make_unique<HeldInjector>(journal_);
    injector_ = i.get();
    d.text_injector = std::move(i);
    auto h = std::make_unique<CallbackHotkeys>();
    hotkeys_ = h.get();
    d.hotkeys = std::move(h);
    auto f = std::make_unique<FixedFrontmost>();
    front_ = f.get();
    d.frontmost = std::move(f);
    if (!with_settings) {
      d.make_settings = []() -> Result<std::unique_ptr<settings::SettingsService>> {
        return Fail("no settings here");
      };
    }
    d.hotkey_fallback_delay = std::chrono::milliseconds(20);
    d.tray_rebuild_delay = std::chrono::milliseconds(20);
    d.dictation = timings_;
    if (adjust_) adjust_(d);
    app_ = std::make_unique<App>(std::move(d));
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->SetSystemTray(shell_.CreateTray(), "png");
  }
  void MakeStarted(bool ready = true, bool with_settings = true) {
    Make(ready, with_settings);
    app_->ServiceStartup(token_);
  }
  void TearDown() override {
    if (app_) {
      llm_->gate.Open();
      injector_->gate.Open();
      if (recognition_ != nullptr) {
        recognition_->gate.Open();
        recognition_->language_gate.Open();
      }
      if (audio_ != nullptr) audio_->start_gate.Open();
      token_.Cancel();
      app_->ServiceShutdown();
      app_.reset();
    }
  }

  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) out.push_back(e.name);
    return out;
  }
  int CountEvents(const std::string& name) {
    auto names = EventNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  std::optional<Json> LastEvent(const std::string& name) {
    std::optional<Json> out;
    for (const auto& e : shell_.Events()) {
      if (e.name == name) out = e.data;
    }
    return out;
  }
  bool Logged(const std::string& text) { return log_.Text().find(text) != std::string::npos; }
  bool WaitLogged(const std::string& text) {
    return shell::FakeShell::WaitUntil([&] { return Logged(text); });
  }
  // Waits until the rolling loop's running text is `text` (the log holds only its length).
  bool WaitRunningText(const std::string& text) {
    return shell::FakeShell::WaitUntil([&] { return AppAccess::RunningText(*app_) == text; });
  }
  bool WaitEvent(const std::string& name, int count = 1) {
    return shell::FakeShell::WaitUntil([&] { return CountEvents(name) >= count; });
  }
  std::vector<history::TranscriptionEntry> HistoryEntries() {
    auto h = AppAccess::History(*app_);
    return h ? h->GetAll() : std::vector<history::TranscriptionEntry>{};
  }

  // The capture tail is long enough for a test to feed the last samples after the release; a
  // pause closes a stretch of a second or more (the tests' stretches are short).
  dictation::DictationTimings timings_{.tick = std::chrono::milliseconds(40),
                            .capture_tail = std::chrono::milliseconds(300),
                            .cuts = {.least = 1.0},
                            .paste_timeout = std::chrono::milliseconds(2000),
                            .hide_delay_polished = std::chrono::milliseconds(20),
                            .hide_delay_plain = std::chrono::milliseconds(20),
                            .shutdown_pipeline_wait = std::chrono::milliseconds(5000)};
  velto::testing::ScopedHome home_;
  LogCapture log_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  shell::FakeShell shell_;
  shell::CancelToken token_;
  FedAudio* audio_ = nullptr;
  ScriptedRecognition* recognition_ = nullptr;
  ScriptedLlm* llm_ = nullptr;
  HeldInjector* injector_ = nullptr;
  CallbackHotkeys* hotkeys_ = nullptr;
  FixedFrontmost* front_ = nullptr;
  // Changes App's collaborators before App is made (a real service in place of a fake).
  std::function<void(AppDeps&)> adjust_;
  std::unique_ptr<App> app_;
};

}  // namespace velto::app::testing
