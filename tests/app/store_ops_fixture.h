// An App for the tests of the store operations: real settings, history and permissions stores
// in a temporary HOME; fakes for speech, hotkeys, the language model, the launcher and the
// shell (tray).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/permission_ops.h"
#include "history/history.h"
#include "permissions/permissions.h"
#include "support/app_access.h"
#include "support/test_support.h"
#include "testing/fake_shell.h"
#include "util/json.h"
#include "util/launch.h"

namespace velto::app::testing {

// Records every program it is asked to run; answers as told.
class FakeLauncher : public Launcher {
 public:
  Status Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    runs_.push_back(argv);
    return run_result_;
  }
  Status Start(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    starts_.push_back(argv);
    return start_result_;
  }
  Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    watched_.push_back(argv);
    return watched_result_;
  }
  void Answer(Status run, Status start, Status watched = Ok()) {
    std::lock_guard lock(mu_);
    run_result_ = std::move(run);
    start_result_ = std::move(start);
    watched_result_ = std::move(watched);
  }
  std::vector<std::vector<std::string>> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::vector<std::string>> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::vector<std::string>> Watched() {
    std::lock_guard lock(mu_);
    return watched_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::vector<std::string>> starts_;
  std::vector<std::vector<std::string>> watched_;
  Status run_result_ = Ok();
  Status start_result_ = Ok();
  Status watched_result_ = Ok();
};

// Input control as the display would report it.
class FixedProbe : public permissions::InputAccessProbe {
 public:
  explicit FixedProbe(bool granted) : granted_(granted) {}
  std::vector<std::string> MissingInputExtensions() override {
    return granted_ ? std::vector<std::string>{} : std::vector<std::string>{"XTEST", "XInput2"};
  }

 private:
  bool granted_;
};

// A history entry with these texts; Add completes the rest.
inline history::TranscriptionEntry Entry(std::string original, std::string audio_path = "",
                                         std::string id = "") {
  history::TranscriptionEntry e;
  e.ID = std::move(id);
  e.Original = std::move(original);
  e.AudioPath = std::move(audio_path);
  return e;
}

// A call's answer as one text: the JSON of the value, or "error: " and the rejection's text.
inline std::string Answer(const shell::CallReply& r) {
  return r.ok ? DumpJson(r.value, -1) : "error: " + r.error;
}

inline std::string Call(App& app, std::uint32_t id, Json args = Json::array()) {
  return Answer(app.Dispatch(id, args));
}

// One row of a table of calls.
struct CallCase {
  std::uint32_t id;
  Json args;
  std::string answer;
};

inline void ExpectAnswers(App& app, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    const OperationInfo* op = FindOperation(c.id);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(Call(app, c.id, c.args), c.answer) << op->name << " " << DumpJson(c.args, -1);
  }
}

// Temporary file names of atomic writes ("x.tmp-AbC123") as one pattern.
inline std::string SameTemps(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\.tmp-[A-Za-z0-9]+)"), ".tmp-*");
}

// An App in the temporary HOME with the fakes, a fake shell with windows and a tray, the real
// permissions service and a fake launcher. Start() runs service start-up.
class OpsApp {
 public:
  explicit OpsApp(bool input_access = true) : probe_(input_access) {}
  ~OpsApp() {
    if (app_) {
      token_.Cancel();
      app_->ServiceShutdown();
    }
  }

  // Makes the App (not started); `tune` may change its collaborators first.
  App& Make(const std::function<void(AppDeps&)>& tune = {}) {
    AppDeps deps = fakes_.Deps();
    deps.tray_rebuild_delay = std::chrono::hours(1);  // only the operations rebuild the tray here
    FixedProbe* probe = &probe_;
    deps.make_permissions = [probe]() -> Result<std::unique_ptr<PermissionsPort>> {
      auto service = permissions::PermissionsService::Create(probe);
      if (!service) return std::unexpected(service.error());
      return NewPermissionsPort(std::move(*service));
    };
    auto launcher = std::make_unique<FakeLauncher>();
    launcher_ = launcher.get();
    deps.launcher = std::move(launcher);
    if (tune) tune(deps);
    app_ = std::make_unique<App>(std::move(deps));
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->SetSystemTray(shell_.CreateTray(), "png");
    return *app_;
  }
  App& Start(const std::function<void(AppDeps&)>& tune = {}) {
    Make(tune);
    app_->ServiceStartup(token_);
    return *app_;
  }

  App& app() { return *app_; }
  shell::FakeShell& shell() { return shell_; }
  FakeLauncher& launcher() { return *launcher_; }
  shell::CancelToken& token() { return token_; }
  int TraySets() { return shell_.TrayItem()->MenuSets(); }

 private:
  Fakes fakes_;
  FixedProbe probe_;
  shell::FakeShell shell_;
  shell::CancelToken token_;
  FakeLauncher* launcher_ = nullptr;
  std::unique_ptr<App> app_;
};

}  // namespace velto::app::testing
