/*
 * Lists transcription history entries and deletes them, along with their recordings under the
 * recordings directory in the home directory. The store deletes first. Only the entries it hands
 * back have their files considered, and a file stays when any remaining entry still names it. Both
 * removal paths build the set of named files with RecordingInside. That function resolves only the
 * directory, so its results compare equal to paths from a directory iterator over the resolved
 * root. RemoveUnnamedRecordings sweeps that directory for old .wav files that no entry names.
 * Failures to remove a file are logged and never turn a successful deletion into an error.
 */
#include "app/history_ops.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "logging/log.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoHistory = "history service not initialized";

// The file a recording path names, its directory resolved, when that directory is `root` or
// lies below it; none otherwise.
std::optional<fs::path> RecordingInside(const std::string& audio_path, const fs::path& root) {
  fs::path path(audio_path);
  // Relative paths are refused, and so are paths with no final name, such as "/a/b/".
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  fs::path name = path.filename();
  if (name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  // Only the parent is resolved, so a missing file or a symbolic link as the last element still
  // yields a path and is not followed.
  fs::path dir = fs::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  // Compares whole components rather than characters: with root /h/.velto/recordings, the dir
  // /h/.velto/recordings/sub passes, but /h/.velto/recordings2 fails because "recordings2" differs
  // from "recordings".
  auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  // Root not used up means dir is neither root nor below it.
  if (r != root.end()) return std::nullopt;
  return dir / name;
}

}  // namespace

std::vector<history::TranscriptionEntry> HistoryOps::GetTranscriptionHistory() {
  auto store = core_.AwaitHistory();
  if (!store) return {};
  return store->GetAll();
}

Status HistoryOps::DeleteHistoryEntry(std::string id) {
  auto store = core_.AwaitHistory();
  if (!store) return Fail(kNoHistory);
  history::TranscriptionEntry removed;
  // On the store's failure nothing is removed from disk; `removed` is read only after success.
  if (auto st = store->Delete(id, &removed); !st) return st;
  RemoveRecordings({removed}, *store);
  tray_menu_.Rebuild();
  core_.HistoryChanged();
  return Ok();
}

Status HistoryOps::ClearHistory() {
  auto store = core_.AwaitHistory();
  if (!store) return Fail(kNoHistory);
  std::vector<history::TranscriptionEntry> removed;
  if (auto st = store->Clear(&removed); !st) return st;
  RemoveRecordings(removed, *store);
  tray_menu_.Rebuild();
  core_.HistoryChanged();
  return Ok();
}

void HistoryOps::RemoveUnnamedRecordings(std::chrono::hours min_age) {
  auto store = core_.History();
  auto home = core_.Deps().home_dir();
  if (!store || !home) return;
  std::error_code ec;
  // Resolved so that it matches the resolved directories from RecordingInside and the iterator's
  // paths, which are root / name.
  fs::path root = fs::canonical(*home / ".velto" / "recordings", ec);
  if (ec) return;  // no recordings directory: nothing to remove
  std::set<fs::path> named;
  for (const auto& entry : store->GetAll()) {
    if (!entry.AudioPath.empty()) {
      // A path outside root can never equal a file found in root, so it is left out.
      if (auto file = RecordingInside(entry.AudioPath, root)) named.insert(*file);
    }
  }
  // With min_age 24h, a file written 23 hours ago has written > before and stays.
  const auto before = fs::file_time_type::clock::now() - min_age;
  int removed = 0;
  // An error while opening or advancing the iterator sets ec and ends the sweep quietly.
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    std::error_code file_ec;
    // Only the recordings' own kind: plain .wav files, never a link or a directory.
    if (file.extension() != ".wav" || fs::symlink_status(file, file_ec).type() != fs::file_type::regular) continue;
    if (named.contains(file)) continue;
    const auto written = fs::last_write_time(file, file_ec);
    // A file whose time can't be read is kept.
    if (file_ec || written > before) continue;
    if (fs::remove(file, file_ec); file_ec) {
      logging::Warn("failed to remove recording", {{"path", file.string()}, {"error", file_ec.message()}});
    } else {
      ++removed;
    }
  }
  if (removed > 0) logging::Info("recordings without an entry removed", {{"count", removed}});
}

void HistoryOps::RemoveRecordings(const std::vector<history::TranscriptionEntry>& removed,
                                  const history::HistoryService& store) {
  auto home = core_.Deps().home_dir();
  if (!home) return;
  std::error_code ec;
  fs::path root = fs::canonical(*home / ".velto" / "recordings", ec);
  if (ec) return;  // no recordings directory: nothing to remove
  // A recording that an entry still names stays (an entry added since, or a shared file).
  std::set<fs::path> kept;
  // Read after the store's deletion, so only entries that remain keep a file.
  for (const auto& entry : store.GetAll()) {
    if (!entry.AudioPath.empty()) {
      if (auto file = RecordingInside(entry.AudioPath, root)) kept.insert(*file);
    }
  }
  for (const auto& entry : removed) {
    if (entry.AudioPath.empty()) continue;
    // A path outside the recordings directory is logged and kept.
    auto file = RecordingInside(entry.AudioPath, root);
    if (!file) {
      logging::Info("recording left in place: not inside the recordings directory",
                    {{"path", entry.AudioPath}});
      continue;
    }
    if (kept.contains(*file)) continue;
    // A file or a symbolic link (removed, never followed); nothing else is touched.
    auto type = fs::symlink_status(*file, ec).type();
    // Already gone: nothing to log.
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::regular && type != fs::file_type::symlink) {
      logging::Info("recording left in place: not a file", {{"path", file->string()}});
      continue;
    }
    if (fs::remove(*file, ec); ec) {
      logging::Warn("failed to remove recording", {{"path", file->string()}, {"error", ec.message()}});
    } else {
      logging::Info("recording removed", {{"id", entry.ID}});
    }
  }
}

}  // namespace velto::app
