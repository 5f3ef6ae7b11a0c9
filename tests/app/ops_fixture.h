// A started App for the tests of bound operations: real stores in a temporary home, fake
// services, the recording fake shell; calls go through the page dispatch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/store_ops_fixture.h"
#include "testing/fake_shell.h"
#include "support/app_access.h"
#include "support/test_support.h"

namespace velto::app::testing {

// A test's App with what surrounds it: a temporary home, the captured log, the fakes and the
// recording fake shell. Each fixture makes App its own way; TearDown shuts it down.
class AppFixture : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
  // Shuts App down; the fixture may make another.
  void Stop() {
    if (!app_) return;
    token_.Cancel();
    app_->ServiceShutdown();
    app_.reset();
    token_ = shell::CancelToken();
  }

  velto::testing::ScopedHome home_;
  LogCapture log_;
  Fakes fakes_;
  shell::FakeShell shell_;
  shell::CancelToken token_;
  std::unique_ptr<App> app_;
};

class OpsTest : public AppFixture {
 protected:
  // Creates App on the fakes (change them first; `before_startup` may change those App now
  // holds) and runs service start-up; unless told not to, waits until start-up's registration
  // of the hotkeys is over.
  void Start(bool wait_registration = true, const std::function<void()>& before_startup = nullptr) {
    app_ = std::make_unique<App>(fakes_.Deps());
    if (before_startup) before_startup();
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->SetSystemTray(shell_.CreateTray(), "png");
    app_->ServiceStartup(token_);
    // The start-up registration of the hotkeys (by the fallback timer) is over.
    if (wait_registration) {
      EXPECT_TRUE(shell::FakeShell::WaitUntil([&] { return *fakes_.triggers >= 1; }));
    }
  }
  shell::CallReply Call(std::uint32_t id, Json args = Json::array()) { return app_->Dispatch(id, args); }
  // The value of a call that must succeed.
  Json Value(std::uint32_t id, Json args = Json::array()) {
    shell::CallReply r = Call(id, std::move(args));
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // The error of a call that must be rejected.
  std::string Rejection(std::uint32_t id, Json args = Json::array()) {
    shell::CallReply r = Call(id, std::move(args));
    EXPECT_FALSE(r.ok) << DumpJson(r.value, -1);
    return r.error;
  }

  std::filesystem::path SettingsFile() { return home_.path() / ".velto" / "settings.json"; }
  Json FileJson() {
    auto doc = ParseJson(velto::testing::ReadAll(SettingsFile()));
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : Json();
  }
  // Makes every later write of the settings file fail: a directory takes its place.
  void BreakSettingsFile() {
    std::filesystem::remove(SettingsFile());
    std::filesystem::create_directory(SettingsFile());
  }
  // The error of a failing write of the store now, and any error, with the temporary file
  // names of their writes as one pattern.
  std::string StoreWriteError() {
    return SameTemps(AppAccess::Settings(*app_)->SetDefaultCategory("x").error().message());
  }
  std::string RejectionOf(std::uint32_t id, Json args = Json::array()) { return SameTemps(Rejection(id, std::move(args))); }
  std::vector<Json> Events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : shell_.Events()) {
      if (e.name == name) out.push_back(e.data);
    }
    return out;
  }
  // The journal lines that start with `prefix`.
  std::vector<std::string> Journal(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : fakes_.journal->Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
};

}  // namespace velto::app::testing
