// Installing an update: claim, download, signature, extraction, swap script; and the clean-up
// of what an earlier update left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "logging/log.h"
#include "updater/parts.h"
#include "updater/updater.h"
#include "util/archive.h"
#include "util/download.h"
#include "util/fs.h"

namespace velto::updater {
namespace fs = std::filesystem;

namespace {

// The private staging directory of one install, locked while it is in use (by the install,
// then by the swap script it hands the lock to); removed unless kept.
class Staging {
 public:
  ~Staging() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (!kept_ && !path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }

  Status Create() {
    auto made = MakeStagingDirectory();
    if (!made) return std::unexpected(made.error());
    path_ = *made;
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) return Fail(path_.string() + ": " + ErrnoText(errno));
    return Ok();
  }

  const fs::path& path() const { return path_; }
  int lock_fd() const { return lock_fd_; }
  void Keep() { kept_ = true; }

 private:
  fs::path path_;
  int lock_fd_ = -1;
  bool kept_ = false;
};

Status WriteNewFile(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(path.string() + ": " + ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(path.string() + ": " + ErrnoText(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(path.string() + ": " + ErrnoText(errno));
  return Ok();
}

// Opens the swap script's log afresh, private to the user; a symbolic link in its place is
// refused.
Result<int> OpenSwapLog(fs::path path) {
  if (path.empty()) {
    auto data = DataDir();
    if (!data) return std::unexpected(data.error());
    path = *data / "logs" / "update.log";
  }
  if (auto made = MakePrivateDirs(path.parent_path()); !made) return std::unexpected(made.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(path.string() + ": " + ErrnoText(err));
  }
  return fd;
}

fs::path TempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

}  // namespace

Result<fs::path> MakeStagingDirectory() {
  auto made = MakeTempDir(kStagingPrefix);
  if (!made) return std::unexpected(made.error());
  if (auto marked = WriteNewFile(*made / kStagingMarker, "", 0600); !marked) {
    std::error_code ignored;
    fs::remove_all(*made, ignored);
    return std::unexpected(marked.error());
  }
  return *made;
}

int OpenOwnStagingDirectory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // Checked on the opened directory, so what is checked is what gets locked.
  struct stat dir{};
  struct stat marker{};
  std::string marker_name(kStagingMarker);
  if (::fstat(fd, &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid() &&
      ::fstatat(fd, marker_name.c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode) &&
      marker.st_uid == ::geteuid()) {
    return fd;
  }
  ::close(fd);
  return -1;
}

UpdaterService::UpdaterService(Config config) : config_(std::move(config)) {}

Result<Install> UpdaterService::PrepareInstall(const std::string& url) {
  std::lock_guard lock(mu_);
  if (installing_) return Fail("an update is already being installed");
  if (!last_offer_ || last_offer_->url != url) return Fail("update address does not match the last update check");
  installing_ = true;
  return Install(this, url, last_offer_->signature, last_offer_->version);
}

void UpdaterService::ReleaseInstall() {
  std::lock_guard lock(mu_);
  installing_ = false;
}

Install::Install(Install&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      url_(std::move(other.url_)),
      signature_(std::move(other.signature_)),
      version_(std::move(other.version_)),
      succeeded_(other.succeeded_) {}

Install::~Install() {
  if (service_ != nullptr && !succeeded_) service_->ReleaseInstall();
}

Status Install::Run(const InstallProgress& on_progress, const std::function<bool()>& cancelled) {
  if (service_ == nullptr || succeeded_) return Fail("this install has already run");
  const Config& config = service_->config();
  auto report = [&](double percent, std::string_view status) {
    if (on_progress) on_progress(percent, std::string(status));
  };
  auto stop = [&] { return cancelled && cancelled(); };

  // Where the update goes is known before anything is downloaded.
  auto executable = ResolvedExecutable(config.executable);
  if (!executable) return std::unexpected(executable.error());
  auto current_app = FindAppDirectory(*executable);
  if (!current_app) return std::unexpected(current_app.error());

  Staging staging;
  if (auto created = staging.Create(); !created) return FailWrap("failed to create staging directory", created.error());

  report(0, kStatusDownloading);
  fs::path archive = staging.path() / "update.tar.gz";
  double last_reported = 0;
  auto on_download = [&](double percent) {
    if (percent - last_reported >= 1.0 || percent >= 100) {
      last_reported = percent;
      report(percent, kStatusDownloading);
    }
  };
  DownloadOptions options;
  options.stall_timeout = config.download_stall_timeout;
  options.cancelled = stop;
  if (auto downloaded = DownloadFile(url_, archive, on_download, options); !downloaded) {
    if (stop()) return Fail("update cancelled");
    return FailWrap("failed to download update", downloaded.error());
  }
  if (stop()) return Fail("update cancelled");

  // Nothing of the archive is unpacked before its signature has been checked.
  report(100, kStatusVerifying);
  if (auto verified = VerifySignature(archive, signature_, config.public_key); !verified) {
    return FailWrap("update verification failed", verified.error());
  }

  report(100, kStatusInstalling);
  fs::path extracted = staging.path() / "app";
  if (::mkdir(extracted.c_str(), 0700) != 0) {
    return FailWrap("failed to extract update", extracted.string() + ": " + ErrnoText(errno));
  }
  if (auto unpacked = UntarGz(archive, extracted); !unpacked) return FailWrap("failed to extract update", unpacked.error());
  auto new_app = StagedAppDirectory(extracted);
  if (!new_app) return FailWrap("invalid update archive", new_app.error());
  // The signature covers the archive, and so the version its app directory names, but not the
  // manifest's version: an older signed release offered under a newer number is refused. (The
  // offer is newer than the running version, so an archive of the offered version is too.)
  auto packaged = AppDirectoryVersion(*new_app);
  if (!packaged) return FailWrap("invalid update archive", packaged.error());
  if (CompareVersions(*packaged, version_) != 0) {
    return Fail("update refused: the archive holds version " + *packaged + ", not the offered " + version_);
  }
  if (stop()) return Fail("update cancelled");
  std::error_code ec;
  fs::remove(archive, ec);

  SwapPlan plan;
  plan.wait_pid = config.wait_pid != 0 ? config.wait_pid : ::getpid();
  plan.current_app = *current_app;
  plan.new_app = *new_app;
  plan.backup_app = current_app->string() + ".backup";
  plan.staging = staging.path();
  plan.exit_timeout_seconds = config.exit_timeout_seconds;
  plan.launch_grace_seconds = config.launch_grace_seconds;
  fs::path script = staging.path() / "swap.sh";
  if (auto written = WriteNewFile(script, SwapScript(plan), 0700); !written) {
    return FailWrap("failed to create swap script", written.error());
  }
  auto log_fd = OpenSwapLog(config.swap_log);
  if (!log_fd) return FailWrap("failed to create the update log", log_fd.error());
  auto started = StartSwapScript(script, *log_fd, staging.lock_fd());
  ::close(*log_fd);
  if (!started) return FailWrap("failed to start swap script", started.error());

  staging.Keep();
  succeeded_ = true;
  logging::Info("update swap script started",
                {{"app", plan.current_app}, {"waitPid", static_cast<std::int64_t>(plan.wait_pid)}});
  report(100, kStatusRestarting);
  return Ok();
}

void UpdaterService::CleanupStaleArtifacts() {
  // Staging directories of earlier installs (only those the updater made and marked); one that a
  // swap script still holds is in use.
  bool swap_running = false;
  std::error_code ec;
  for (fs::directory_iterator it(TempBase(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with(kStagingPrefix)) continue;
    int fd = OpenOwnStagingDirectory(path);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      swap_running = true;
    } else {
      logging::Info("cleaning up stale artifact", {{"path", path}});
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    ::close(fd);
  }
  // The backup stays while a swap script may still need it to roll back.
  if (swap_running) return;

  auto executable = ResolvedExecutable(config_.executable);
  if (!executable) return;
  auto app = FindAppDirectory(*executable);
  if (!app) return;
  fs::path backup = app->string() + ".backup";
  struct stat st{};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::lstat((backup / kAppMarker).c_str(), &st) != 0) return;  // not one of ours
  logging::Info("cleaning up stale backup", {{"path", backup}});
  std::error_code ignored;
  fs::remove_all(backup, ignored);
}

Config DefaultConfig() {
  Config config;
  config.manifest_url = VELTO_UPDATE_MANIFEST_URL;
  config.public_key = VELTO_UPDATE_PUBLIC_KEY;
  return config;
}

}  // namespace velto::updater
