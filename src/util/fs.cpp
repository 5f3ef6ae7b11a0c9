#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <vector>

namespace velto {
namespace fs = std::filesystem;

namespace {

Status WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<fs::path> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return fs::path(home);
}

Result<fs::path> DataDir() {
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return *home / ".velto";
}

Result<fs::path> ModelDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "velto";
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / "velto";
}

Status MakePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return Fail("empty directory path");
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = MakePrivateDirs(parent); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return FailWrap("mkdir " + dir.string(), ErrnoText(errno));
  }
  if (!fs::is_directory(dir, ec)) return FailWrap("mkdir " + dir.string(), "not a directory");
  return Ok();
}

Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail("mkdir " + current.string() + ": " + ErrnoText(err));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("open " + path.string(), ErrnoText(errno));
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FailWrap("read " + path.string(), ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileInPlace(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailWrap("open " + path.string(), ErrnoText(errno));
  auto st = WriteAll(fd, data);
  if (::close(fd) != 0 && st) st = Fail(ErrnoText(errno));
  if (!st) return FailWrap("write " + path.string(), st.error());
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, const fs::path& temp_path) {
  fs::path tmp;
  int fd = -1;
  if (temp_path.empty()) {
    std::string pattern = path.string() + ".tmp-XXXXXX";
    fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::fchmod(fd, 0600);
    tmp = pattern;
  } else {
    tmp = temp_path;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return FailWrap("create " + (tmp.empty() ? path.string() : tmp.string()), ErrnoText(errno));
  auto st = WriteAll(fd, data);
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoText(errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoText(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return FailWrap("write " + tmp.string(), st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailWrap("rename " + tmp.string() + " " + path.string(), ErrnoText(err));
  }
  SyncDir(path.parent_path());
  return Ok();
}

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

Result<fs::path> KeepAside(const fs::path& path, std::string_view what) {
  const std::string context = "failed to keep unreadable " + std::string(what) + " file " + path.string();
  std::string base = path.string() + ".corrupt-" + UtcStamp();
  for (int n = 1; n <= 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (RenameNoReplace(path.c_str(), target.c_str()) == 0) return fs::path(target);
    if (errno == ENOENT) return fs::path();
    if (errno != EEXIST) return FailWrap(context, ErrnoText(errno));
  }
  return FailWrap(context, "no free name");
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = (tmpdir != nullptr && *tmpdir != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return FailWrap("mkdtemp " + pattern, ErrnoText(errno));
  return fs::path(pattern);
}

}  // namespace velto
