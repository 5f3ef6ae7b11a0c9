// Paths of Velto's data and private file handling.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto {

// The user's home directory from HOME; an unset or empty HOME is a failure.
Result<std::filesystem::path> HomeDir();

// ~/.velto, the data directory (settings, history, logs, recordings, icons).
Result<std::filesystem::path> DataDir();

// $XDG_DATA_HOME/velto, or ~/.local/share/velto: speech models, the language model.
Result<std::filesystem::path> ModelDataDir();

// Creates a directory and its missing parents with mode 0700. Existing directories are kept
// as they are. A plain file in the way is an error.
Status MakePrivateDirs(const std::filesystem::path& dir);

// Creates a directory and its missing parents with mode 0755 (before the umask); an empty
// path is nothing to do. A plain file in the way is an error ("mkdir <path>: not a directory").
Status MakeDirs(const std::filesystem::path& dir);

// Reads a whole file. A file larger than `max_bytes` is refused without reading it:
// "read <path>: file of <n> bytes exceeds the limit of <max> bytes".
Result<std::string> ReadFile(const std::filesystem::path& path,
                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// Writes a whole file in place (create or truncate, then write), mode 0600 when created.
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data);

// Writes the data to a new temporary file beside `path`, "<name>.tmp-XXXXXX" with a name no
// other writer uses, mode 0600, synced and closed, and returns its path. On failure nothing is
// left behind.
Result<std::filesystem::path> WriteUniqueTemp(const std::filesystem::path& path, std::string_view data);

// Writes a whole file atomically: WriteUniqueTemp, then the temporary file is renamed over
// path and the directory is synced. On failure the temporary file is removed and path is
// unchanged.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Syncs a directory's entries (after a rename into it); failures are ignored.
void SyncDir(const std::filesystem::path& dir);

// Removes the temporary files that writes of `path` left behind when the process ended in the
// middle ("<name>.tmp" and "<name>.tmp-*" beside it; only regular files, never what a symbolic
// link points to). Returns how many were removed. Call it only while no other writer of `path`
// runs: the data directory's lock (LockDataDir) makes sure of that.
int RemoveStaleTemps(const std::filesystem::path& path);

// The exclusive hold of a data directory by this process, released when the object goes (or
// the process ends, however it ends).
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Makes the data directory (0700) and takes the exclusive lock on "<dir>/velto.lock" without
// waiting, writing this process's id into it. When another process holds it: "another Velto
// is already running with the data directory <dir> (process <pid>)".
Result<DataDirLock> LockDataDir(const std::filesystem::path& dir);

// Keeps a file that could not be read or decoded before its name is written over: renames it
// to "<name>.corrupt-<UTC time>" in its directory (with "-2", "-3", ... when that name is
// taken; an existing file is never replaced) and returns the new path. A file that no longer
// exists is nothing to keep: the result is then an empty path. `what` names the file in the
// error ("failed to keep unreadable settings file <path>: <cause>").
Result<std::filesystem::path> KeepAside(const std::filesystem::path& path, std::string_view what);

// A new private temporary directory (mkdtemp under TMPDIR, or /tmp).
Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

}  // namespace velto
