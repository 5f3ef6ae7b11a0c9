// Self-update: the release manifest, a signed app-directory archive, and the swap script that
// exchanges the installed app directory once Velto has quit.
//
// Velto is installed as one app directory (`cmake --install` or scripts/package): bin/velto and,
// at its top, the marker file kAppMarker. A release is a .tar.gz of such a directory (one top
// directory) whose detached Ed25519 signature the manifest carries in base64.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace velto::updater {

// The running version (the project's version, set by the build).
inline constexpr std::string_view kRunningVersion = VELTO_VERSION;
// The manifest's key for this platform.
inline constexpr std::string_view kPlatformKey = "linux-x64";
// The file at the top of an app directory that marks it as Velto's.
inline constexpr std::string_view kAppMarker = VELTO_APP_MARKER;

// Progress statuses of an install, in the order they are reported.
inline constexpr std::string_view kStatusStarting = "Starting update...";
inline constexpr std::string_view kStatusDownloading = "Downloading update...";
inline constexpr std::string_view kStatusVerifying = "Verifying update...";
inline constexpr std::string_view kStatusInstalling = "Installing update...";
inline constexpr std::string_view kStatusRestarting = "Restarting...";

// 1 when v1 is newer than v2, -1 when older, 0 when equal. One leading "v" is ignored; the
// dotted parts are compared as numbers, a missing or non-numeric part counting as 0.
int CompareVersions(std::string_view v1, std::string_view v2);

struct PlatformInfo {
  std::string url;
  std::string signature;  // base64 Ed25519 signature of the archive
};

// The release manifest (latest.json).
struct UpdateManifest {
  std::string version;
  std::string download_url;  // "url"
  std::string pub_date;      // "pub_date"
  std::map<std::string, PlatformInfo> platforms;
};

// Decodes the first JSON value of `body`; unknown keys are ignored, a key of the wrong type
// is an error, and so is a body over 1 MiB or nested deeper than 64 levels.
Result<UpdateManifest> DecodeManifest(std::string_view body);

// The answer of a check, as pages receive it.
struct UpdateInfo {
  bool available = false;
  std::string version;
  std::string download_url;
  std::string pub_date;
};
Json ToJson(const UpdateInfo& info);

// The progress of an install, as pages receive it.
struct UpdateProgress {
  double progress = 0;
  std::string status;
  std::string error;
};
Json ToJson(const UpdateProgress& progress);

struct Config {
  // The manifest's address; empty: update checks are not configured.
  std::string manifest_url;
  // The release signing key: base64 of the 32-byte Ed25519 public key, or of its DER
  // SubjectPublicKeyInfo (the body of the PEM that `openssl pkey -pubout` writes).
  std::string public_key;
  std::chrono::milliseconds manifest_timeout{30000};
  // Stall time-out of the archive download.
  std::chrono::milliseconds download_stall_timeout{60000};
  // The running executable; empty: /proc/self/exe.
  std::filesystem::path executable;
  // The process the swap script waits for; 0: this process.
  pid_t wait_pid = 0;
  // The swap script's log; empty: ~/.velto/logs/update.log.
  std::filesystem::path swap_log;
  // How long the swap script waits for the process to exit.
  int exit_timeout_seconds = 30;
  // A new bin/velto that exits with a failure within this time has failed to start.
  int launch_grace_seconds = 3;
};

// The build's configuration: the manifest address and public key given to CMake
// (VELTO_UPDATE_MANIFEST_URL, VELTO_UPDATE_PUBLIC_KEY), empty when none were.
Config DefaultConfig();

// percent (0..100), status text
using InstallProgress = std::function<void(double percent, const std::string& status)>;

class UpdaterService;

// One claimed install. Run downloads, verifies, stages and starts the swap script; after it
// succeeds the caller must quit the application. The claim ends when the object goes, unless
// Run succeeded: the process is then on its way out and no second swap may start.
class Install {
 public:
  Install(Install&& other) noexcept;
  Install& operator=(Install&&) = delete;
  Install(const Install&) = delete;
  ~Install();

  const std::string& url() const { return url_; }
  // `cancelled` (may be empty) is asked during the download and between the steps; once it
  // answers true the install ends with "update cancelled" and no swap script is started.
  Status Run(const InstallProgress& on_progress, const std::function<bool()>& cancelled = {});

 private:
  friend class UpdaterService;
  Install(UpdaterService* service, std::string url, std::string signature, std::string version)
      : service_(service), url_(std::move(url)), signature_(std::move(signature)), version_(std::move(version)) {}

  UpdaterService* service_;
  std::string url_;
  std::string signature_;
  std::string version_;  // offered; the archive's app directory must name it
  bool succeeded_ = false;
};

class UpdaterService {
 public:
  explicit UpdaterService(Config config = DefaultConfig());
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  const Config& config() const { return config_; }

  // Fetches the manifest (with the configured time-out) and compares its version with the
  // running one. An update is offered only when it is newer and the manifest has a signed
  // archive for this platform (its "linux-x64" entry with an address and a signature).
  // Unconfigured: not available, without any request.
  Result<UpdateInfo> CheckForUpdates();

  // Claims the install of `url`, which must be the address the last check offered (a check that
  // finds no installable update withdraws the offer); refused while another install holds its
  // claim.
  Result<Install> PrepareInstall(const std::string& url);

  // Removes what an earlier update left: Velto's staging directories in the temporary
  // directory (unless a swap script still holds one) and the installed app directory's backup.
  // Never fails.
  void CleanupStaleArtifacts();

 private:
  friend class Install;
  void ReleaseInstall();

  const Config config_;

  // Guards the fields below; a leaf lock, never held across a request or a file operation.
  std::mutex mu_;
  struct Offer {
    std::string url;
    std::string signature;
    std::string version;  // what the manifest says the archive holds
  };
  std::optional<Offer> last_offer_;
  bool installing_ = false;
  bool unconfigured_logged_ = false;
};

}  // namespace velto::updater
