#include "platform/x11/desktop_entry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace velto::platform::x11 {
namespace {
namespace fs = std::filesystem;

constexpr size_t kMaxEntries = 10000;   // never wander through an unbounded tree
constexpr size_t kMaxEntrySize = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::vector<fs::path> ApplicationDirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && *data_home == '/') {
    dirs.emplace_back(fs::path(data_home) / "applications");
  } else if (home != nullptr && *home == '/') {
    dirs.emplace_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs != nullptr && *data_dirs != '\0' ? data_dirs
                                                                 : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                    : colon - start);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(fs::path(dir) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

struct Parsed {
  std::string name;
  std::string wm_class;
  std::string categories;
};

std::optional<Parsed> ParseEntry(const fs::path& file) {
  std::error_code ec;
  if (fs::file_size(file, ec) > kMaxEntrySize || ec) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Parsed p;
  bool in_main = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Name") p.name = Unescape(value);
    if (key == "StartupWMClass") p.wm_class = Unescape(value);
    if (key == "Categories") p.categories = value;
  }
  return p;
}

}  // namespace

std::optional<DesktopEntry> FindDesktopEntry(std::string_view instance, std::string_view wm_class) {
  if (instance.empty() && wm_class.empty()) return std::nullopt;
  struct Candidate {
    DesktopEntry entry;
    std::string wm_class;
  };
  std::vector<Candidate> all;
  std::set<std::string> seen;
  size_t visited = 0;
  for (const fs::path& dir : ApplicationDirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++visited > kMaxEntries) break;
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), dir, ec).replace_extension().string();
      std::ranges::replace(id, '/', '-');
      if (!seen.insert(id).second) continue;
      auto parsed = ParseEntry(it->path());
      if (!parsed) continue;
      Candidate c;
      c.entry.id = id;
      c.entry.name = parsed->name;
      c.entry.terminal_emulator = parsed->categories.find("TerminalEmulator") != std::string::npos;
      c.wm_class = parsed->wm_class;
      all.push_back(std::move(c));
    }
  }
  const std::string li = Lower(instance), lc = Lower(wm_class);
  auto is_one = [&](const std::string& v, bool fold) {
    if (v.empty()) return false;
    if (!fold) return v == wm_class || v == instance;
    std::string l = Lower(v);
    return l == lc || l == li;
  };
  for (bool fold : {false, true}) {
    for (const auto& c : all) {
      if (is_one(c.wm_class, fold)) return c.entry;
    }
  }
  for (const auto& c : all) {
    std::string last = c.entry.id.substr(c.entry.id.rfind('.') == std::string::npos
                                             ? 0
                                             : c.entry.id.rfind('.') + 1);
    if (is_one(c.entry.id, true) || is_one(last, true)) return c.entry;
  }
  return std::nullopt;
}

}  // namespace velto::platform::x11
