#include "history/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "logging/log.h"

namespace velto::history {

namespace {

std::string UtcStamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// rename without replacing an existing target; EEXIST when the target exists.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: check, then rename.
  struct stat st{};
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

Status MoveAside(const std::filesystem::path& path, std::string_view what) {
  std::string base = path.string() + ".corrupt-" + UtcStamp();
  for (int n = 1; n <= 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (RenameNoReplace(path.c_str(), target.c_str()) == 0) {
      logging::Warn("moved unreadable " + std::string(what) + " file aside",
                    {{"path", target}, {"from", path}});
      return Ok();
    }
    if (errno == ENOENT) return Ok();
    if (errno != EEXIST) {
      return FailWrap("failed to keep unreadable " + std::string(what) + " file " + path.string(),
                      ErrnoText(errno));
    }
  }
  return FailWrap("failed to keep unreadable " + std::string(what) + " file " + path.string(),
                  "no free name");
}

}  // namespace velto::history
