// Keeps a file that could not be read or decoded: it is renamed beside itself before the
// store writes over its name.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace velto::history {

// Renames `path` to "<name>.corrupt-<UTC time>" in its directory (with "-2", "-3", ... when
// that name is taken; an existing file is never replaced) and logs a warning naming both
// paths. A file that no longer exists is nothing to keep and no error. `what` names the
// file in the log ("history").
Status MoveAside(const std::filesystem::path& path, std::string_view what);

}  // namespace velto::history
