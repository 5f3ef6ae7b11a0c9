#include "util/archive.h"
#include "util/fs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velto {
namespace fs = std::filesystem;

namespace {

std::string ArchiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("archive read error");
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A link target may climb with leading ".." steps (no higher than the link's own directory)
// and then only descend. Every directory it climbs through is a real directory that was
// created below the destination and is never replaced, and every link it descends through
// obeys the same rule, so the target stays inside the destination.
bool LinkTargetStaysInside(std::string_view target, size_t link_depth) {
  if (target.starts_with('/')) return false;
  size_t climbs = 0;
  bool descending = false;
  for (const std::string& part : SplitPath(target)) {
    if (part == "..") {
      if (descending) return false;
      ++climbs;
    } else {
      descending = true;
    }
  }
  return climbs <= link_depth;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes entries below one destination directory. Every step below the destination is
// opened without following links, so nothing is ever written through a link.
class Extractor {
 public:
  explicit Extractor(fs::path dest) : dest_(std::move(dest)) {}

  Status Extract(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    std::string stored = raw != nullptr ? raw : "";
    if (stored.starts_with('/')) return Fail("illegal file path: " + stored);
    std::string_view name = stored;
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name == ".") return Ok();
    std::vector<std::string> parts = SplitPath(name);
    for (const std::string& part : parts) {
      if (part == "..") return Fail("illegal file path: " + stored);
    }
    if (parts.empty()) return Ok();
    if (archive_entry_hardlink(entry) != nullptr) return Fail("illegal hard link: " + stored);

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        auto dir = OpenDirs(parts, parts.size(), stored);
        if (!dir) return std::unexpected(dir.error());
        return Ok();
      }
      case AE_IFREG:
        return WriteFile(a, entry, parts, stored);
      case AE_IFLNK:
        return MakeLink(entry, parts, stored);
      default:
        return Ok();  // devices, named pipes and the like are skipped
    }
  }

 private:
  fs::path Target(const std::vector<std::string>& parts, size_t count) const {
    fs::path p = dest_;
    for (size_t i = 0; i < count; ++i) p /= parts[i];
    return p;
  }

  Result<int> DestFd() {
    if (dest_fd_.get() >= 0) return dest_fd_.get();
    if (auto made = MakeDirs(dest_); !made) return std::unexpected(made.error());
    int fd = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + dest_.string() + ": " + ErrnoText(errno));
    dest_fd_ = Fd(fd);
    return fd;
  }

  // Opens (creating where missing, mode 0755) the directory made of the first `count`
  // parts below the destination, refusing a step that is a symbolic link.
  Result<Fd> OpenDirs(const std::vector<std::string>& parts, size_t count, const std::string& stored) {
    auto root = DestFd();
    if (!root) return std::unexpected(root.error());
    Fd current(::dup(*root));
    if (current.get() < 0) return Fail("open " + dest_.string() + ": " + ErrnoText(errno));
    for (size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + Target(parts, i + 1).string() + ": " + ErrnoText(errno));
      }
      int next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        int err = errno;
        struct stat st{};
        if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return Fail("illegal file path: " + stored + " (passes through a symbolic link)");
        }
        return Fail("mkdir " + Target(parts, i + 1).string() + ": " + ErrnoText(err));
      }
      current = Fd(next);
    }
    return current;
  }

  Status WriteFile(archive* a, archive_entry* entry, const std::vector<std::string>& parts,
                   const std::string& stored) {
    auto dir = OpenDirs(parts, parts.size() - 1, stored);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = parts.back();
    fs::path target = Target(parts, parts.size());
    // The file's permission bits as packaged (data files stay 0644, programs executable),
    // within this process's file-creation mask; no set-id or sticky bit.
    mode_t mode = archive_entry_perm(entry) & 0777;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir->get(), leaf.c_str(), kFlags, mode);
    if (fd < 0 && errno == ELOOP) {
      // A link from an earlier entry stands there: replace the link, never write through it.
      ::unlinkat(dir->get(), leaf.c_str(), 0);
      fd = ::openat(dir->get(), leaf.c_str(), kFlags, mode);
    }
    if (fd < 0) return Fail("open " + target.string() + ": " + ErrnoText(errno));
    Fd file(fd);
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) return Fail(ArchiveErrorText(a));
      const char* p = buffer;
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(file.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail("write " + target.string() + ": " + ErrnoText(errno));
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    file.Reset();
    return Ok();
  }

  Status MakeLink(archive_entry* entry, const std::vector<std::string>& parts, const std::string& stored) {
    const char* raw = archive_entry_symlink(entry);
    if (raw == nullptr) raw = archive_entry_symlink_utf8(entry);
    std::string link_target = raw != nullptr ? raw : "";
    if (!LinkTargetStaysInside(link_target, parts.size() - 1)) {
      return Fail("illegal symlink target: " + stored + " -> " + link_target);
    }
    auto dir = OpenDirs(parts, parts.size() - 1, stored);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = parts.back();
    // Replaces a file or link standing there; a directory stays (and the link then fails).
    ::unlinkat(dir->get(), leaf.c_str(), 0);
    if (::symlinkat(link_target.c_str(), dir->get(), leaf.c_str()) != 0) {
      fs::path target = Target(parts, parts.size());
      std::string cause = "symlink " + link_target + " " + target.string() + ": " + ErrnoText(errno);
      std::printf("Warning: failed to create symlink %s: %s\n", target.c_str(), cause.c_str());
      std::fflush(stdout);
    }
    return Ok();
  }

  fs::path dest_;
  Fd dest_fd_;
};

class Reader {
 public:
  Reader() : a_(archive_read_new()) {}
  ~Reader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  archive* get() const { return a_; }

 private:
  archive* a_;
};

}  // namespace

Status UntarGz(const fs::path& src, const fs::path& dest) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + src.string() + ": " + ErrnoText(errno));
  Fd file(fd);

  Reader reader;
  archive* a = reader.get();
  if (a == nullptr) return Fail("cannot start the archive reader");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, file.get(), 64 * 1024) != ARCHIVE_OK) return Fail(ArchiveErrorText(a));
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");

  Extractor extractor(dest);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveErrorText(a));
    if (auto done = extractor.Extract(a, entry); !done) return done;
  }
}

}  // namespace velto
