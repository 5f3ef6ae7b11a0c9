// The version and the self-update: checking the release manifest, installing the offered
// update on a worker of its own and reporting its progress. Its operations are listed in
// operations.list under [UpdateOps].
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/core.h"
#include "updater/updater.h"

namespace velto::app {

class UpdateOps : public AppPart {
 public:
  using AppPart::AppPart;

  // Bound operations.
  std::string GetAppVersion() const { return std::string(updater::kRunningVersion); }
  Result<updater::UpdateInfo> CheckUpdate();
  // "Update started", or why the install was not started.
  std::string InstallUpdate(std::string url);
  updater::UpdateProgress GetUpdateProgress();
  // Starts the running executable again once this process has ended, then quits; quits only
  // when the new start could be arranged (app/restart.cpp).
  Status RestartApp();

 private:
  void RunInstall(UpdaterPort::InstallTask& task);
  void SetProgress(double progress, const std::string& status);
  void SetError(const std::string& error);

  std::mutex mu_;  // guards progress_; a leaf lock, never held across a call out
  updater::UpdateProgress progress_;
};

// The update service behind App's port.
class UpdaterServicePort final : public UpdaterPort {
 public:
  explicit UpdaterServicePort(std::unique_ptr<updater::UpdaterService> service) : service_(std::move(service)) {}
  void CleanupStaleArtifacts() override { service_->CleanupStaleArtifacts(); }
  Result<updater::UpdateInfo> CheckForUpdates() override { return service_->CheckForUpdates(); }
  Result<InstallTask> PrepareInstall(const std::string& url) override;

 private:
  std::unique_ptr<updater::UpdaterService> service_;
};

}  // namespace velto::app
