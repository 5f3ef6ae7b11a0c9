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

// Reads a whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes a whole file in place (create or truncate, then write), mode 0600 when created.
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data);

// Writes a whole file atomically: a temporary file in the same directory (temp_path, or
// "<path>.tmp-XXXXXX" when empty) is written with mode 0600, synced, then renamed over path,
// and the directory is synced. On failure the temporary file is removed and path is unchanged.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& temp_path = {});

// Keeps a file that could not be read or decoded before its name is written over: renames it
// to "<name>.corrupt-<UTC time>" in its directory (with "-2", "-3", ... when that name is
// taken; an existing file is never replaced) and returns the new path. A file that no longer
// exists is nothing to keep: the result is then an empty path. `what` names the file in the
// error ("failed to keep unreadable settings file <path>: <cause>").
Result<std::filesystem::path> KeepAside(const std::filesystem::path& path, std::string_view what);

// A new private temporary directory (mkdtemp under TMPDIR, or /tmp).
Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

}  // namespace velto
