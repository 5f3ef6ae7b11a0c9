/*
 * Resolves the XDG data directories from the environment, keeping only absolute paths.
 */
#include "platform/xdg/dirs.h"

#include <cstdlib>
#include <string>

namespace velto::platform::xdg {

std::optional<std::filesystem::path> DataHome() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and the HOME fallback is used.
  if (data_home != nullptr && *data_home == '/') return std::filesystem::path(data_home);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".local/share";
  return std::nullopt;
}

std::vector<std::filesystem::path> SystemDataDirs() {
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs != nullptr && *data_dirs != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  std::vector<std::filesystem::path> dirs;
  // Splits on colons and drops empty or relative pieces, so "rel:/x::/y:" yields /x and /y; the
  // loop stops after the piece that has no colon after it.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t colon = list.find(':', start);
    std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

}  // namespace velto::platform::xdg
