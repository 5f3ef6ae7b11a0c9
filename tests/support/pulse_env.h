// A private PulseAudio server for tests that capture real sound: a null sink "vmic" whose monitor
// is the default source, so whatever is played into "vmic" is what a capture device hears.
// The server runs with its own XDG_RUNTIME_DIR (set in this process for the object's life, so
// in-process clients connect to it) and is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velto::testing {

// Runs a command (argv, no shell) with the process environment plus `extra_env`, waits for it and
// answers its exit status (-1 when it could not run or was killed). Standard output and error go
// to `output` when given.
int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {},
               std::string* output = nullptr);

// Starts a command in the background; answers its process id, or -1.
pid_t SpawnCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

// Makes a 16-bit mono WAV of `text` spoken by espeak-ng, resampled by sox to `sample_rate`.
// Answers false (with the reason in `error`) when either tool fails.
bool MakeSpeechWav(const std::string& text, const std::filesystem::path& out, int sample_rate = 16000,
                   std::string* error = nullptr);

class PulseEnv {
 public:
  static constexpr const char* kSink = "vmic";

  PulseEnv();
  ~PulseEnv();
  PulseEnv(const PulseEnv&) = delete;
  PulseEnv& operator=(const PulseEnv&) = delete;

  // Whether the server runs; otherwise error() tells why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }

  // Unplugs (false) or plugs in again (true) the microphone: the null sink, whose monitor is the
  // server's only source, goes away or comes back as the default source.
  bool SetMicrophone(bool connected);

  // Plays a WAV into the sink in the background (one playback at a time).
  bool StartPlayback(const std::filesystem::path& wav);
  // Waits for the playback to end by itself; false when it failed.
  bool WaitPlayback();
  // Ends a running playback at once.
  void StopPlayback();

 private:
  void Shutdown();

  TempDir runtime_;
  TempDir home_;  // the server's own HOME and configuration directory
  std::optional<ScopedEnv> runtime_env_;
  bool ok_ = false;
  std::string error_;
  pid_t server_pid_ = -1;
  pid_t playback_pid_ = -1;
};

}  // namespace velto::testing
