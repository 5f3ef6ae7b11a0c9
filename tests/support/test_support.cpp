/*
 * Implements the shared test helpers. Scratch directories are made with mkdtemp and removed
 * recursively. Environment overrides save the previous value, or its absence, and put it back on
 * destruction. There are also fixture paths, whole-file reads and writes, polling, and scans of
 * directories and /proc. Restore is the shared undo step: a saved nullopt means the variable was
 * unset, so it is unset again rather than set to an empty string.
 */
#include "support/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velto::testing {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
void Restore(const char* name, const std::optional<std::string>& v) {
  if (v) ::setenv(name, v->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velto-test-XXXXXX";
  // mkdtemp fills in the six Xs inside the buffer, which is why the buffer itself becomes the
  // path. An empty TMPDIR falls back to /tmp.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

// dir_ is declared before the saved values, so the directory exists before HOME points at it.
// XDG_DATA_HOME is unset rather than moved, so programs derive it from the new HOME.
ScopedHome::ScopedHome() : old_home_(GetEnv("HOME")), old_xdg_(GetEnv("XDG_DATA_HOME")) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

ScopedHome::~ScopedHome() {
  Restore("HOME", old_home_);
  Restore("XDG_DATA_HOME", old_xdg_);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name), old_(GetEnv(name)) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() { Restore(name_.c_str(), old_); }

fs::path SharedFixture(const std::string& relative) {
  return fs::path(VELTO_SHARED_DIR) / "fixtures" / relative;
}

fs::path FixtureCache() {
  const char* v = std::getenv("VELTO_FIXTURES");
  return v && *v ? fs::path(v) : fs::path();
}

unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened copies nothing and gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> TempFilesIn(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // An error opening or advancing the iterator ends the scan quietly and returns what was found so
  // far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.find(".tmp");
    // ".tmp" counts only at the end of the name or before a '-': "a.tmp" and "a.tmp-x1" match,
    // "a.tmpl" does not.
    if (at != std::string::npos && (at + 4 == name.size() || name[at + 4] == '-')) found.push_back(name);
  }
  return found;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

std::vector<pid_t> WebProcesses(pid_t parent) {
  std::vector<std::tuple<unsigned long long, pid_t>> found;  // start time, pid
  // Unlike the other scans, this iterator has no error_code, so an unreadable /proc throws.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process that exits between the listing and this read has no readable stat and is skipped.
    if (!std::getline(stat, line)) continue;
    // rfind is used because the command name itself may contain ')'.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // The fields after the name: state, ppid, then 17 more up to the start time.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; fields.size() < 20 && rest >> f;) fields.push_back(f);
    // fields[1] is the parent pid and fields[19] the start time. The kernel cuts comm to 15
    // characters, hence the shortened prefix.
    if (fields.size() < 20 || std::stoi(fields[1]) != parent || comm.rfind("WebKitWebProces", 0) != 0) continue;
    found.emplace_back(std::stoull(fields[19]), std::stoi(pid));
  }
  // Tuples sort by start time first, with the pid breaking ties.
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [start, pid] : found) pids.push_back(pid);
  return pids;
}

}  // namespace velto::testing
