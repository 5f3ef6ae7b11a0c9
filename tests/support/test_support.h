// Shared helpers of Velto's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::testing {

// A fresh private directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets HOME (and XDG_DATA_HOME below it) to a fresh temporary directory for the object's life.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// Sets or unsets one environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ../shared/fixtures beside the repository.
std::filesystem::path SharedFixture(const std::string& relative);

// The fixture cache filled by scripts/fixtures (VELTO_FIXTURES), or empty when unknown.
std::filesystem::path FixtureCache();

std::string ReadAll(const std::filesystem::path& path);

// Polls `pred` every 50 ms until it holds (true) or `deadline` has passed (false).
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(30));
void WriteAll(const std::filesystem::path& path, const std::string& data);

// The permission bits of a file or directory (stat follows links); 0 when it cannot be read.
unsigned ModeOf(const std::filesystem::path& path);

// The web processes WebKit started for the program `parent`, the first started first (the main
// window's page is loaded before the overlay's).
std::vector<pid_t> WebProcesses(pid_t parent);

// The temporary files of atomic writes ("<name>.tmp", "<name>.tmp-XXXXXX") left in a directory.
std::vector<std::string> TempFilesIn(const std::filesystem::path& dir);

}  // namespace velto::testing
