#include "util/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <utility>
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

}  // namespace

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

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

Result<std::string> ReadFile(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("open " + path.string(), ErrnoText(errno));
  auto too_large = [&](std::uint64_t size) {
    ::close(fd);
    return FailWrap("read " + path.string(), "file of " + std::to_string(size) + " bytes exceeds the limit of " +
                                                 std::to_string(max_bytes) + " bytes");
  };
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large(static_cast<std::uint64_t>(st.st_size));
  }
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
    // A file that grows while it is read is bounded too.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large(out.size() + static_cast<size_t>(n));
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

Result<fs::path> WriteUniqueTemp(const fs::path& path, std::string_view data) {
  std::string pattern = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return FailWrap("create " + pattern, ErrnoText(errno));
  fs::path tmp = pattern;
  ::fchmod(fd, 0600);
  auto st = WriteAll(fd, data);
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoText(errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoText(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return FailWrap("write " + tmp.string(), st.error());
  }
  return tmp;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  auto tmp = WriteUniqueTemp(path, data);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return FailWrap("rename " + tmp->string() + " " + path.string(), ErrnoText(err));
  }
  SyncDir(path.parent_path());
  return Ok();
}

int RemoveStaleTemps(const fs::path& path) {
  const std::string exact = path.filename().string() + ".tmp";
  const std::string prefix = exact + "-";
  fs::path dir = path.parent_path();
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != exact && !name.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock> LockDataDir(const fs::path& dir) {
  if (auto st = MakePrivateDirs(dir); !st) return FailWrap("failed to create data directory", st.error());
  const fs::path file = dir / "velto.lock";
  // Close-on-exec: a child (the language-model server, a browser) never inherits the hold.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailWrap("failed to open lock file " + file.string(), ErrnoText(errno));
  DataDirLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return FailWrap("failed to lock " + file.string(), ErrnoText(errno));
    std::string holder;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) holder += buf[i];
    return Fail("another Velto is already running with the data directory " + dir.string() +
                (holder.empty() ? std::string() : " (process " + holder + ")"));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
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
