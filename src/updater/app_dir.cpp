// App directories: the installed one, found from the executable, and the one an update brings.
#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "updater/parts.h"
#include "updater/updater.h"
#include "util/fs.h"

namespace velto::updater {
namespace fs = std::filesystem;

namespace {

bool IsRegularFile(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<fs::path> ResolvedExecutable(const fs::path& executable) {
  fs::path path = executable;
  std::error_code ec;
  if (path.empty()) {
    // With no executable given, the process's own path is read from the /proc/self/exe link, which
    // exists on Linux only.
    path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return FailWrap("failed to get executable path", ec.message());
  }
  // canonical resolves every symbolic link on the way and fails when the path does not exist, so a
  // deleted or moved executable ends the call here.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return FailWrap("failed to resolve executable path", path.string() + ": " + ec.message());
  return resolved;
}

Result<fs::path> FindAppDirectory(const fs::path& resolved_executable) {
  fs::path dir = resolved_executable;
  // Walks up at most five parents. For /opt/velto/bin/velto, /opt/velto/bin is tried first, then
  // /opt/velto, and so on.
  for (int level = 0; level < 5; ++level) {
    fs::path parent = dir.parent_path();
    // Stops at the root, at a relative ".", or where parent_path no longer shortens the path, so
    // "/" itself is never returned as the app directory.
    if (parent.empty() || parent == "/" || parent == "." || parent == dir) break;
    if (IsRegularFile(parent / kAppMarker)) return parent;
    dir = parent;
  }
  return Fail("could not determine the installed app directory (running from a build tree?), executable: " +
              resolved_executable.string());
}

Result<fs::path> StagedAppDirectory(const fs::path& extracted) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // Iteration stops at the first error, and that error then fails the whole call instead of
  // yielding a partial list.
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Fail(extracted.string() + ": " + ec.message());
  // Every entry counts, hidden ones included, so a stray file beside the app directory makes the
  // archive invalid.
  if (entries.size() != 1) {
    return Fail("expected one top directory, found " + std::to_string(entries.size()) + " entries");
  }
  const fs::path& app = entries.front();
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory is refused as the top entry.
  if (::lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("the top entry " + app.filename().string() + " is not a directory");
  }
  if (!IsRegularFile(app / kAppMarker)) {
    return Fail(app.filename().string() + " is not a Velto app directory (no " + std::string(kAppMarker) + ")");
  }
  fs::path binary = app / "bin" / "velto";
  // bin/velto must be a regular file, not a link, with the owner's execute bit set.
  if (::lstat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return Fail(app.filename().string() + " has no executable bin/velto");
  }
  return app;
}

Result<std::string> AppDirectoryVersion(const fs::path& app) {
  const fs::path marker = app / kAppMarker;
  auto text = ReadFile(marker, 4096);
  if (!text) return std::unexpected(text.error());
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // A trailing carriage return is dropped, so a marker written with CRLF line endings still
    // yields a clean version.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first "version=" line with text after it wins. For example, "version=1.4.2" gives
    // "1.4.2", while a bare "version=" is skipped.
    if (line.starts_with("version=") && line.size() > 8) return line.substr(8);
  }
  return Fail(app.filename().string() + "/" + std::string(kAppMarker) + " names no version");
}

}  // namespace velto::updater
