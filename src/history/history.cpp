#include "history/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "logging/log.h"
#include "util/fs.h"
#include "util/uuid.h"

namespace velto::history {
namespace fs = std::filesystem;

namespace {

// The largest history file read at start: years of heavy dictation stay far below it, and a
// larger file would cost more memory and time on every save than a store can give.
constexpr std::size_t kMaxHistoryBytes = std::size_t{256} << 20;

Error Mismatch(std::string_view key, std::string_view expected, const Json& v) {
  return Error("\"" + std::string(key) + "\": expected " + std::string(expected) + ", got " + JsonKindName(v));
}

Status ReadText(std::string_view key, const Json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return std::unexpected(Mismatch(key, "text", v));
  out = v.get<std::string>();
  return Ok();
}

}  // namespace

std::int64_t CountWords(std::string_view text) {
  std::int64_t words = 0;
  bool in_word = false;
  for (char c : text) {
    bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!sep && !in_word) ++words;
    in_word = !sep;
  }
  return words;
}

Json ToJson(const TranscriptionEntry& e) {
  Json out = Json::object();
  out["id"] = e.ID;
  out["timestamp"] = FormatTimeNano(e.Timestamp);
  out["original"] = e.Original;
  out["polished"] = e.Polished;
  out["wordCount"] = e.WordCount;
  out["language"] = e.Language;
  out["appContext"] = e.AppContext;
  out["appBundleID"] = e.AppBundleID;
  out["duration"] = e.Duration;
  out["audioPath"] = e.AudioPath;
  return out;
}

Result<TranscriptionEntry> EntryFromJson(const Json& j) {
  TranscriptionEntry e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(std::string("expected an entry object, got ") + JsonKindName(j));
  for (const auto& [key, v] : j.items()) {
    Status st;
    if (key == "id") {
      st = ReadText(key, v, e.ID);
    } else if (key == "timestamp") {
      if (v.is_string()) {
        auto t = ParseTime(v.get<std::string>());
        if (!t) return FailWrap("\"timestamp\"", t.error());
        e.Timestamp = *t;
      } else if (!v.is_null()) {
        st = std::unexpected(Mismatch(key, "text", v));
      }
    } else if (key == "original") {
      st = ReadText(key, v, e.Original);
    } else if (key == "polished") {
      st = ReadText(key, v, e.Polished);
    } else if (key == "wordCount") {
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
          st = std::unexpected(Mismatch(key, "a whole number in range", v));
        } else {
          e.WordCount = v.get<std::int64_t>();
        }
      } else if (!v.is_null()) {
        st = std::unexpected(Mismatch(key, "a whole number", v));
      }
    } else if (key == "language") {
      st = ReadText(key, v, e.Language);
    } else if (key == "appContext") {
      st = ReadText(key, v, e.AppContext);
    } else if (key == "appBundleID") {
      st = ReadText(key, v, e.AppBundleID);
    } else if (key == "duration") {
      if (v.is_number()) e.Duration = v.get<double>();
      else if (!v.is_null()) st = std::unexpected(Mismatch(key, "number", v));
    } else if (key == "audioPath") {
      st = ReadText(key, v, e.AudioPath);
    }
    if (!st) return std::unexpected(st.error());
  }
  return e;
}

Result<std::vector<TranscriptionEntry>> DecodeHistory(std::string_view text) {
  // Invalid UTF-8 inside a text becomes U+FFFD instead of making the whole file unreadable.
  auto doc = ParseJson(SanitizeUtf8(text), JsonLimits{.max_bytes = kMaxHistoryBytes});
  if (!doc) return std::unexpected(doc.error());
  std::vector<TranscriptionEntry> entries;
  if (doc->is_null()) return entries;
  if (!doc->is_object()) return Fail(std::string("expected an object, got ") + JsonKindName(*doc));
  for (const auto& [key, v] : doc->items()) {
    if (key == "version") {
      if (!v.is_null() && !v.is_number_integer()) return std::unexpected(Mismatch(key, "a whole number", v));
    } else if (key == "entries") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(Mismatch(key, "array", v));
      entries.clear();
      entries.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        auto e = EntryFromJson(v[i]);
        if (!e) return FailWrap("entry " + std::to_string(i), e.error());
        entries.push_back(std::move(*e));
      }
    }
  }
  return entries;
}

HistoryService::HistoryService(fs::path file_path, std::function<SysTime()> clock)
    : file_path_(std::move(file_path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Now(); };
}

Result<std::unique_ptr<HistoryService>> NewHistoryService(const fs::path& data_dir,
                                                          std::function<SysTime()> clock) {
  if (auto st = MakePrivateDirs(data_dir); !st) return FailWrap("failed to create data directory", st.error());
  std::unique_ptr<HistoryService> store(new HistoryService(data_dir / "history.json", std::move(clock)));
  if (int removed = RemoveStaleTemps(store->file_path_); removed > 0) {
    logging::Info("removed stale temporary history files", {{"count", removed}});
  }
  bool missing = false;
  if (auto st = store->Load(missing); !st && !missing) {
    logging::Warn("failed to load history", {{"error", st.error()}});
  }
  return store;
}

Status HistoryService::Load(bool& missing) {
  std::unique_lock lock(mu_);
  missing = false;
  auto data = ReadFile(file_path_, kMaxHistoryBytes);
  if (!data) {
    struct stat st{};
    if (::lstat(file_path_.c_str(), &st) != 0 && errno == ENOENT) {
      missing = true;
    } else {
      keep_unreadable_ = true;
    }
    return std::unexpected(data.error());
  }
  auto entries = DecodeHistory(*data);
  if (!entries) {
    keep_unreadable_ = true;
    return FailWrap("failed to parse history file", entries.error());
  }
  entries_ = std::move(*entries);
  logging::Info("loaded history entries", {{"count", entries_.size()}});
  return Ok();
}

Status HistoryService::SaveUnsafe() {
  if (keep_unreadable_) {
    auto kept = KeepAside(file_path_, "history");
    if (!kept) return std::unexpected(kept.error());
    if (!kept->empty()) logging::Warn("moved unreadable history file aside", {{"path", *kept}, {"from", file_path_}});
    keep_unreadable_ = false;
  }
  Json doc = Json::object();
  doc["version"] = 1;
  Json list = Json::array();
  for (const auto& e : entries_) list.push_back(ToJson(e));
  doc["entries"] = std::move(list);
  std::string data = DumpJson(doc, 2);

  // A temporary name of its own for every write: no other writer can rename this half-written
  // file into place.
  auto tmp = WriteUniqueTemp(file_path_, data);
  if (!tmp) return FailWrap("failed to write history file", tmp.error());
  if (::rename(tmp->c_str(), file_path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return FailWrap("failed to rename history file", ErrnoText(err));
  }
  SyncDir(file_path_.parent_path());
  return Ok();
}

Status HistoryService::Add(TranscriptionEntry entry) {
  if (entry.ID.empty()) entry.ID = NewUuid();
  if (entry.Timestamp == SysTime{}) entry.Timestamp = clock_();
  if (entry.WordCount == 0 && !entry.Original.empty()) entry.WordCount = CountWords(entry.Original);
  std::unique_lock lock(mu_);
  entries_.insert(entries_.begin(), std::move(entry));
  return SaveUnsafe();
}

std::vector<TranscriptionEntry> HistoryService::GetAll() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::vector<TranscriptionEntry> HistoryService::GetRecent(int count) const {
  std::shared_lock lock(mu_);
  if (count <= 0) return {};
  size_t n = std::min(entries_.size(), static_cast<size_t>(count));
  return std::vector<TranscriptionEntry>(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<TranscriptionEntry> HistoryService::GetByID(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

Status HistoryService::Update(const TranscriptionEntry& updated_entry) {
  std::unique_lock lock(mu_);
  for (auto& e : entries_) {
    if (e.ID == updated_entry.ID) {
      e = updated_entry;
      return SaveUnsafe();
    }
  }
  return Fail(ErrorKind::kNotFound, "entry not found: " + updated_entry.ID);
}

Status HistoryService::Delete(std::string_view id, TranscriptionEntry* removed) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TranscriptionEntry& e) { return e.ID == id; });
  if (it == entries_.end()) return Fail(ErrorKind::kNotFound, "entry not found: " + std::string(id));
  if (removed != nullptr) *removed = std::move(*it);
  entries_.erase(it);
  return SaveUnsafe();
}

Status HistoryService::Clear(std::vector<TranscriptionEntry>* removed) {
  std::unique_lock lock(mu_);
  if (removed != nullptr) {
    *removed = std::move(entries_);
  }
  entries_.clear();
  return SaveUnsafe();
}

}  // namespace velto::history
