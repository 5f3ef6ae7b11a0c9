/*
 * Runs a self-update install on a worker thread and keeps its progress under mu_ so that
 * GetUpdateProgress can be polled. The task from the updater port is placed in a shared pointer so
 * the worker's function stays copyable. RunInstall then moves the task out and runs it with a
 * progress callback, which records the progress and emits "update:progress", and with a cancel
 * check tied to the workers' quit token. On failure it records and emits the error; on success it
 * asks the shell to quit. UpdaterServicePort wraps the service's prepared install into such a
 * task.
 */
#include "app/update_ops.h"

#include <utility>

#include "logging/log.h"

namespace velto::app {

Result<updater::UpdateInfo> UpdateOps::CheckUpdate() { return core_.Deps().updater->CheckForUpdates(); }

std::string UpdateOps::InstallUpdate(std::string url) {
  logging::Info("install update called", {{"url", url}});
  auto task = core_.Deps().updater->PrepareInstall(url);
  if (!task) {
    logging::Warn("install update refused", {{"error", task.error()}});
    // A refusal starts nothing and leaves progress_ as it was, so a poll still shows the previous
    // run's state.
    return task.error().message();
  }
  {
    std::lock_guard lock(mu_);
    // The reset happens before the worker starts, so a poll right after this call never sees the
    // last run's percentage or error.
    progress_ = {0, std::string(updater::kStatusStarting), ""};
  }
  // The worker's function must be copyable; the task is not.
  auto shared = std::make_shared<UpdaterPort::InstallTask>(std::move(*task));
  core_.StartWorker([this, shared] { RunInstall(*shared); });
  return "Update started";
}

updater::UpdateProgress UpdateOps::GetUpdateProgress() {
  std::lock_guard lock(mu_);
  return progress_;
}

void UpdateOps::RunInstall(UpdaterPort::InstallTask& task) {
  shell::CancelToken quit = core_.WorkersQuit();
  // The worker now holds the only copy of the task; the shared pointer's copy is left moved-from.
  UpdaterPort::InstallTask run = std::move(task);
  auto done = run(
      [this](double progress, const std::string& status) {
        logging::Info("install update progress", {{"progress", progress}, {"status", status}});
        SetProgress(progress, status);
        core_.Emit("update:progress", Json{{"progress", progress}, {"status", status}});
      },
      [quit] { return quit.Cancelled(); });
  if (!done) {
    // The claim ends before the failure shows, so that "Try Again" can start at once.
    run = nullptr;
    // A download that cannot reach the server or breaks off (offline, a server that refuses)
    // is a condition of the network, not a fault: a warning with its cause.
    const bool network = done.error().Is(ErrorKind::kUnreachable) || done.error().Is(ErrorKind::kInterrupted) ||
                         done.error().Is(ErrorKind::kRefused) || done.error().Is(ErrorKind::kUnavailable);
    if (network) {
      logging::Warn("install update failed", {{"error", done.error()}});
    } else {
      logging::Error("install update failed", {{"error", done.error()}});
    }
    SetError(done.error().message());
    core_.Emit("update:error", Json{{"error", done.error().message()}});
    return;
  }
  logging::Info("update prepared successfully, quitting app for swap");
  // On success nothing is stored in progress_; with no shell handle the quit is skipped and the
  // prepared update waits.
  if (shell::Shell* shell = core_.Handles().shell; shell != nullptr) shell->Quit();
}

void UpdateOps::SetProgress(double progress, const std::string& status) {
  std::lock_guard lock(mu_);
  progress_.progress = progress;
  progress_.status = status;
}

void UpdateOps::SetError(const std::string& error) {
  std::lock_guard lock(mu_);
  progress_.error = error;
}

Result<UpdaterPort::InstallTask> UpdaterServicePort::PrepareInstall(const std::string& url) {
  auto install = service_->PrepareInstall(url);
  if (!install) return std::unexpected(install.error());
  // The prepared install is moved into a mutable lambda because Run is called on it in place; a
  // failed preparation passes its error through unchanged.
  return InstallTask([install = std::move(*install)](const updater::InstallProgress& progress,
                                                     const std::function<bool()>& cancelled) mutable {
    return install.Run(progress, cancelled);
  });
}

}  // namespace velto::app
