// The pieces of an install, each usable (and tested) on its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto::updater {

// Name prefix of Velto's private staging directories in the temporary directory.
inline constexpr std::string_view kStagingPrefix = "velto-update-";

// File that the updater writes into each staging directory it creates. The start-up clean-up
// removes only directories that carry it, so that another program's "velto-update-*" directory
// is never touched.
inline constexpr std::string_view kStagingMarker = ".velto-staging";

// A new private staging directory (unique name starting with kStagingPrefix in the temporary
// directory) holding the marker file.
Result<std::filesystem::path> MakeStagingDirectory();

// Opens `path` for the clean-up when it is a staging directory of this user's updater: a real
// directory (a symbolic link is not followed), owned by the effective user, with the marker as a
// regular file. The descriptor (close-on-exec), or -1 when it is not one.
int OpenOwnStagingDirectory(const std::filesystem::path& path);

// Checks the detached Ed25519 signature (base64) of the file at `path` against the public key
// (base64 of the raw 32-byte key or of its DER SubjectPublicKeyInfo).
Status VerifySignature(const std::filesystem::path& path, std::string_view signature_base64,
                       std::string_view public_key_base64);

// The running executable with every symbolic link resolved; `executable` empty: this process's.
Result<std::filesystem::path> ResolvedExecutable(const std::filesystem::path& executable);

// The installed app directory of a resolved executable: the first of its parents, at most five
// levels up and never "/" or ".", that holds the marker file.
Result<std::filesystem::path> FindAppDirectory(const std::filesystem::path& resolved_executable);

// The one app directory that an update archive was extracted to in `extracted`: exactly one
// entry, a directory with the marker file and an executable bin/velto.
Result<std::filesystem::path> StagedAppDirectory(const std::filesystem::path& extracted);

// The version an app directory's marker file names (its line "version=<version>").
Result<std::string> AppDirectoryVersion(const std::filesystem::path& app);

// `text` as one single-quoted shell word.
std::string ShellQuote(std::string_view text);

struct SwapPlan {
  pid_t wait_pid = 0;
  std::filesystem::path current_app;
  std::filesystem::path new_app;
  std::filesystem::path backup_app;
  std::filesystem::path staging;  // removed with the script when the swap succeeded
  int exit_timeout_seconds = 30;
  int launch_grace_seconds = 3;
};

// The swap script's text.
std::string SwapScript(const SwapPlan& plan);

// Starts `/bin/bash script` detached (it outlives this process) in "/", with this process's
// environment, standard output and error to `log_fd`, and `lock_fd` as its descriptor 9 (it
// keeps the staging directory locked while it runs). No other descriptor is passed on.
Status StartSwapScript(const std::filesystem::path& script, int log_fd, int lock_fd);

}  // namespace velto::updater
