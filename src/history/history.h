// The transcription history: every finished dictation, newest first, in memory and in
// ~/.velto/history.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace velto::history {

// One stored dictation. Fields are in file key order; the comment gives the key.
struct TranscriptionEntry {
  std::string ID;             // "id": version-4 UUID, set by Add when empty
  SysTime Timestamp{};        // "timestamp": RFC 3339, local offset; set by Add when zero (SysTime{})
  std::string Original;       // "original": the recognised text
  std::string Polished;       // "polished": empty when not polished
  std::int64_t WordCount = 0; // "wordCount": words of Original, computed by Add when 0
  std::string Language;       // "language"
  std::string AppContext;     // "appContext": application name
  std::string AppBundleID;    // "appBundleID"
  double Duration = 0;        // "duration": seconds of audio
  std::string AudioPath;      // "audioPath": the WAV recording

  bool operator==(const TranscriptionEntry&) const = default;
};

// The entry as a JSON object, every key present, in field order.
Json ToJson(const TranscriptionEntry& e);
// Decodes an entry object: absent keys and nulls leave the zero value, unknown keys are
// ignored, a value of the wrong type (or a timestamp that is not RFC 3339) is an error.
Result<TranscriptionEntry> EntryFromJson(const Json& j);

// Decodes the text of a history file (at most 256 MiB); nothing of it is taken when any part
// is wrong. Invalid UTF-8 inside texts is read as U+FFFD.
Result<std::vector<TranscriptionEntry>> DecodeHistory(std::string_view text);

// The words of a text: maximal runs of characters other than space, tab, line feed and
// carriage return.
std::int64_t CountWords(std::string_view text);

class HistoryService;

// Creates the store over `data_dir` (normally ~/.velto, made 0700 when missing) and loads
// history.json. A missing file is an empty history; a file that cannot be read or decoded (or
// is larger than 256 MiB) is logged, kept on disk, and moved aside as
// "history.json.corrupt-<UTC time>" before the first save. Temporary files an earlier process
// left behind are removed. Fails only when the directory cannot be made. `clock` gives the
// time of new entries (default: the system clock).
Result<std::unique_ptr<HistoryService>> NewHistoryService(const std::filesystem::path& data_dir,
                                                          std::function<SysTime()> clock = {});

class HistoryService {
 public:
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  const std::filesystem::path& file_path() const { return file_path_; }

  // Completes the entry (id, time, word count), puts it first and saves.
  Status Add(TranscriptionEntry entry);
  // Copies of all entries, newest first.
  std::vector<TranscriptionEntry> GetAll() const;
  // Copies of the newest `count` entries; empty for count <= 0.
  std::vector<TranscriptionEntry> GetRecent(int count) const;
  // A copy of the first entry with this id.
  std::optional<TranscriptionEntry> GetByID(std::string_view id) const;
  // Replaces the first entry with the same ID, unchanged, and saves; "entry not found: <id>".
  Status Update(const TranscriptionEntry& updated_entry);
  // Removes the first entry with this id and saves; "entry not found: <id>". `removed`, when
  // given, receives the entry taken out.
  Status Delete(std::string_view id, TranscriptionEntry* removed = nullptr);
  // Empties the history and saves. `removed`, when given, receives the entries taken out.
  Status Clear(std::vector<TranscriptionEntry>* removed = nullptr);

 private:
  friend Result<std::unique_ptr<HistoryService>> NewHistoryService(const std::filesystem::path&,
                                                                    std::function<SysTime()>);
  HistoryService(std::filesystem::path file_path, std::function<SysTime()> clock);

  // Reads and decodes the file; `missing` tells a file that does not exist.
  Status Load(bool& missing);
  // Writes the whole list; the caller holds mu_ exclusively.
  Status SaveUnsafe();

  mutable std::shared_mutex mu_;
  std::filesystem::path file_path_;
  std::function<SysTime()> clock_;
  std::vector<TranscriptionEntry> entries_;
  // The file could not be read or decoded at start; it is moved aside before the first save.
  bool keep_unreadable_ = false;
};

}  // namespace velto::history
