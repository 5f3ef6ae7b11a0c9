// The XDG base directories for data, read from the environment on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace velto::platform::xdg {

// $XDG_DATA_HOME when it is absolute, else ~/.local/share; none without an absolute HOME.
std::optional<std::filesystem::path> DataHome();

// The absolute entries of $XDG_DATA_DIRS, in order; /usr/local/share and /usr/share when unset.
std::vector<std::filesystem::path> SystemDataDirs();

}  // namespace velto::platform::xdg
