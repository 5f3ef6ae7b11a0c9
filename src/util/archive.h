// Unpacking a gzip-compressed tar archive into a directory.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace velto {

// Extracts `src` (a .tar.gz file) into the directory `dest`. Entries with an absolute
// name, a ".." step, hard links and symbolic links whose target leaves `dest` are
// refused with an error naming the entry; nothing outside `dest` is created or changed,
// and nothing is written through a link. A new file gets the entry's permission bits (within
// the file-creation mask, without set-id or sticky bits); a file already there keeps its mode.
// Entries extracted before a failure stay.
Status UntarGz(const std::filesystem::path& src, const std::filesystem::path& dest);

}  // namespace velto
