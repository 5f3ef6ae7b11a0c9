#include "platform/xdg/desktop_entry.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/xdg/dirs.h"

namespace velto::platform::xdg {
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
  if (auto home = DataHome()) dirs.push_back(*home / "applications");
  for (const fs::path& d : SystemDataDirs()) dirs.push_back(d / "applications");
  return dirs;
}

// The keys "Name[...]" to try for the user's language, best first: from
// lang_COUNTRY.ENCODING@MODIFIER, "Name[lang_COUNTRY@MODIFIER]", "Name[lang_COUNTRY]",
// "Name[lang@MODIFIER]", "Name[lang]".
std::vector<std::string> LocalizedNameKeys() {
  std::string locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return {};
  std::string modifier;
  if (size_t at = locale.find('@'); at != std::string::npos) {
    modifier = locale.substr(at);
    locale.resize(at);
  }
  if (size_t dot = locale.find('.'); dot != std::string::npos) locale.resize(dot);
  std::string lang = locale.substr(0, locale.find('_'));
  std::vector<std::string> keys;
  auto add = [&](const std::string& k) {
    std::string key = "Name[" + k + "]";
    if (!k.empty() && std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  };
  if (!modifier.empty()) add(locale + modifier);
  add(locale);
  if (!modifier.empty()) add(lang + modifier);
  add(lang);
  return keys;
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
  DesktopEntry entry;
  std::string plain_name;  // Name= as written
  bool hidden = false;
};

std::optional<Parsed> ParseEntry(const fs::path& file, const std::vector<std::string>& name_keys) {
  std::error_code ec;
  if (fs::file_size(file, ec) > kMaxEntrySize || ec) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Parsed p;
  size_t localized_rank = name_keys.size();  // the best localized name found so far
  std::string localized;
  std::string categories;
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
    if (key == "Name") p.plain_name = Unescape(value);
    if (key == "Icon") p.entry.icon = Unescape(value);
    if (key == "StartupWMClass") p.entry.wm_class = Unescape(value);
    if (key == "Categories") categories = value;
    if (key == "NoDisplay") p.entry.no_display = value == "true";
    if (key == "Hidden") p.hidden = value == "true";
    if (key.starts_with("Name[")) {
      auto it = std::ranges::find(name_keys, key);
      auto rank = static_cast<size_t>(it - name_keys.begin());
      if (rank < localized_rank) {
        localized_rank = rank;
        localized = Unescape(value);
      }
    }
  }
  p.entry.name = localized.empty() ? p.plain_name : localized;
  p.entry.terminal_emulator = categories.find("TerminalEmulator") != std::string::npos;
  return p;
}

using Entries = std::vector<Parsed>;

// Every entry that is not hidden, in directory order, each id once.
Entries ReadEntries(const std::vector<fs::path>& dirs, const std::vector<std::string>& name_keys) {
  Entries all;
  std::set<std::string> seen;
  size_t visited = 0;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++visited > kMaxEntries) break;
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), dir, ec).replace_extension().string();
      std::ranges::replace(id, '/', '-');
      if (!seen.insert(id).second) continue;
      auto parsed = ParseEntry(it->path(), name_keys);
      if (!parsed || parsed->hidden) continue;
      parsed->entry.id = id;
      all.push_back(std::move(*parsed));
    }
  }
  return all;
}

// The entries as last read, read again only when an application directory changed: every
// directory read is watched (inotify) from before it is read, so that no change goes unseen, and
// a directory that did not exist is looked for again at each lookup. Without inotify (or past
// its watch limit) every lookup reads the directories, as it would without a cache.
class EntryCache {
 public:
  ~EntryCache() { Unwatch(); }

  std::shared_ptr<const Entries> Get() {
    std::vector<fs::path> dirs = ApplicationDirs();
    std::vector<std::string> name_keys = LocalizedNameKeys();
    std::lock_guard lock(mu_);
    if (entries_ == nullptr || dirs != dirs_ || name_keys != name_keys_ || Changed()) {
      Watch(dirs);
      entries_ = std::make_shared<const Entries>(ReadEntries(dirs, name_keys));
      dirs_ = std::move(dirs);
      name_keys_ = std::move(name_keys);
    }
    return entries_;
  }

 private:
  // Called with mu_ held.
  bool Changed() {
    if (fd_ < 0) return true;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      struct stat st {};
      if ((::stat(dirs_[i].c_str(), &st) == 0) != existed_[i]) return true;
    }
    bool changed = false;
    alignas(inotify_event) std::array<char, 4096> buf;
    while (::read(fd_, buf.data(), buf.size()) > 0) changed = true;  // drained; one is enough
    return changed;
  }

  // Called with mu_ held: watches every existing directory below `dirs` anew.
  void Watch(const std::vector<fs::path>& dirs) {
    Unwatch();
    existed_.clear();
    for (const fs::path& d : dirs) {
      std::error_code ec;
      existed_.push_back(fs::is_directory(d, ec));
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    size_t visited = 0;
    auto add = [&](const fs::path& dir) {
      if (::inotify_add_watch(fd_, dir.c_str(), kMask) >= 0) return true;
      Unwatch();  // past the limit: no cache rather than one that misses changes
      return false;
    };
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (!existed_[i]) continue;
      if (!add(dirs[i])) return;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dirs[i], fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++visited > kMaxEntries) break;
        if (it->is_directory(ec) && !it->is_symlink(ec) && !add(it->path())) return;
      }
    }
  }

  void Unwatch() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;  // guards every field; held while the directories are read
  std::vector<fs::path> dirs_;
  std::vector<bool> existed_;  // per directory of dirs_: it existed when it was read
  std::vector<std::string> name_keys_;
  std::shared_ptr<const Entries> entries_;
  int fd_ = -1;  // the inotify instance watching dirs_; -1: none
};

std::shared_ptr<const Entries> AllEntries() {
  static EntryCache cache;
  return cache.Get();
}

std::optional<DesktopEntry> MatchWindow(const Entries& all, std::string_view instance,
                                        std::string_view wm_class) {
  if (instance.empty() && wm_class.empty()) return std::nullopt;
  const std::string li = Lower(instance), lc = Lower(wm_class);
  auto is_one = [&](const std::string& v, bool fold) {
    if (v.empty()) return false;
    if (!fold) return v == wm_class || v == instance;
    std::string l = Lower(v);
    return l == lc || l == li;
  };
  for (bool fold : {false, true}) {
    for (const auto& p : all) {
      if (is_one(p.entry.wm_class, fold)) return p.entry;
    }
  }
  for (const auto& p : all) {
    const std::string& id = p.entry.id;
    size_t dot = id.rfind('.');
    std::string last = id.substr(dot == std::string::npos ? 0 : dot + 1);
    if (is_one(id, true) || is_one(last, true)) return p.entry;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopEntry> FindDesktopEntry(std::string_view instance, std::string_view wm_class) {
  return MatchWindow(*AllEntries(), instance, wm_class);
}

std::optional<DesktopEntry> FindDesktopEntryById(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::shared_ptr<const Entries> all = AllEntries();
  for (const auto& p : *all) {
    if (p.entry.id == id) return p.entry;
  }
  return MatchWindow(*all, id, id);
}

std::optional<DesktopEntry> FindDesktopEntryByName(std::string_view name) {
  const std::string want = NameKey(name);
  if (want.empty()) return std::nullopt;
  std::shared_ptr<const Entries> all = AllEntries();
  for (const auto& p : *all) {
    if (p.entry.no_display) continue;
    if (NameKey(p.entry.name) == want || NameKey(p.plain_name) == want) return p.entry;
  }
  return std::nullopt;
}

std::string NameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK || c == '\'' || c == 0x2019) continue;
    kept.append(c);
  }
  kept.foldCase();
  kept.trim();
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace velto::platform::xdg
