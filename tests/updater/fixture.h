// Helpers of the updater tests: signing keys made here, app directories whose bin/velto is a
// small bash program, child processes, and waiting.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "updater/updater.h"

namespace velto::testing {

std::string Base64(const std::string& bytes);

// A fresh Ed25519 key pair.
class SigningKey {
 public:
  SigningKey();
  // The raw 32-byte public key, in base64 (the form the updater is configured with).
  std::string PublicBase64() const;
  // The DER SubjectPublicKeyInfo in base64 (the body of `openssl pkey -pubout`).
  std::string PublicDerBase64() const;
  // The detached signature of a file's bytes, in base64.
  std::string Sign(const std::filesystem::path& file) const;
  // The private key as PEM, mode 0600.
  void WritePem(const std::filesystem::path& path) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The updater's configuration for a test: the manifest at `manifest_url`, releases signed by
// `key`, Velto installed at `installed` and running as `wait_pid`, a short launch grace.
updater::Config TestConfig(const std::string& manifest_url, const SigningKey& key,
                           const std::filesystem::path& installed, pid_t wait_pid);

// What an app directory's bin/velto does after it wrote "<tag> <pid> <cwd>" as one line to
// the file named by $VELTO_TEST_RUNS.
inline constexpr const char* kHoldOpen = "exec sleep 600";
inline constexpr const char* kRunAWhile = "exec sleep 20";
inline constexpr const char* kFailToStart = "exit 3";

// An app directory: the marker file with `version`, bin/velto as above, and `payload` bytes in
// share/payload.bin.
void MakeAppDir(const std::filesystem::path& dir, const std::string& version, const std::string& tag,
                const std::string& after, size_t payload = 0);

// The version named by an app directory's marker file, empty when there is none.
std::string AppDirVersion(const std::filesystem::path& dir);

// A .tar.gz of a real directory tree, with `top` as the archive's top directory.
void TarDirectory(const std::filesystem::path& dir, const std::string& top, const std::filesystem::path& archive);

// Starts a program with this process's environment; its process id.
pid_t Spawn(const std::vector<std::string>& argv);
// Ends a child with SIGTERM and reaps it.
void EndChild(pid_t pid);
// Ends a process that is not our child (started by a swap script).
void EndProcess(pid_t pid);

// The lines of the runs file: {tag, pid, cwd}.
struct Run {
  std::string tag;
  pid_t pid = 0;
  std::string cwd;
};
std::vector<Run> Runs(const std::filesystem::path& runs_file);

// The staging directories ("velto-update-*") in a temporary directory.
std::vector<std::filesystem::path> StagingDirs(const std::filesystem::path& tmpdir);

// Whether a swap script still holds its staging directory.
bool SwapRunning(const std::filesystem::path& staging);

// A directory with fake `zenity` and/or `notify-send` that append their arguments, one a line,
// to `record` after a line naming themselves.
void MakeFakeNotifiers(const std::filesystem::path& dir, const std::filesystem::path& record, bool zenity,
                       bool notify_send);

}  // namespace velto::testing
