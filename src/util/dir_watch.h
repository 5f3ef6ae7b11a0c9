// Telling when the entries of one directory change: files that appear, are written, renamed or
// removed, through inotify on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "util/error.h"

namespace velto {

class DirectoryWatcher {
 public:
  // Watches `dir`, made first (with its parents) when it does not exist. `changed` runs on the
  // watcher's thread once `settle` has passed without a change after one or more changes, so a
  // file copied in block by block is told once. When the directory is removed or moved away, it
  // is made and watched again (tried every `settle`, at least every 100 ms), and that counts as a
  // change. Fails when the directory cannot be made or watched.
  static Result<std::unique_ptr<DirectoryWatcher>> Start(const std::filesystem::path& dir,
                                                         std::chrono::milliseconds settle,
                                                         std::function<void()> changed);
  // Stops the thread and waits for it (and for a `changed` call under way).
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

 private:
  struct State;
  explicit DirectoryWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velto
