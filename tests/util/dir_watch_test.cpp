// The directory watcher on real directories: files that appear, change name or go are told, and a
// directory removed or moved away is made and watched again.
#include "util/dir_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the watcher's reports; waits for the next one.
class Reports {
 public:
  // The callback captures this, so a Reports must outlive any watcher given it; in the tests the
  // watcher is declared after it and so is destroyed first.
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      // Wakes any WaitPast, which rechecks the count under the same mutex.
      cv_.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // True once more than `seen` reports came.
  bool WaitPast(int seen) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so reports that came between Count and
    // WaitPast are not missed; gives up after 20 seconds.
    return cv_.wait_for(lock, 20s, [&] { return count_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(DirectoryWatcherTest, ReportsFilesThatAppearChangeNameOrGo) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "share" / "models";
  Reports reports;
  // Start is given a directory that does not exist yet; the next check shows that it makes it,
  // parents included.
  auto watcher = DirectoryWatcher::Start(dir, 50ms, reports.Callback());
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_TRUE(fs::is_directory(dir));

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Each step is a different kind of change, and each must bring the count above what was seen
  // just before it.
  const std::vector<Step> steps = {
      {"a file copied in", [&] { testing::WriteAll(dir / "ggml-base.bin", std::string(1 << 20, 'x')); }},
      {"a file renamed into place", [&] {
         testing::WriteAll(tmp.path() / "ggml-tiny.bin", "model");
         fs::rename(tmp.path() / "ggml-tiny.bin", dir / "ggml-tiny.bin");
       }},
      {"a file renamed inside", [&] { fs::rename(dir / "ggml-tiny.bin", dir / "ggml-tiny.en.bin"); }},
      {"a file removed", [&] { fs::remove(dir / "ggml-base.bin"); }},
      {"a symbolic link made", [&] { fs::create_symlink(dir / "ggml-tiny.en.bin", dir / "ggml-small.bin"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const int seen = reports.Count();
    step.change();
    EXPECT_TRUE(reports.WaitPast(seen));
  }
}

TEST(DirectoryWatcherTest, ADirectoryRemovedOrMovedAwayIsWatchedAgain) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "models";
  Reports reports;
  auto watcher = DirectoryWatcher::Start(dir, 50ms, reports.Callback());
  ASSERT_TRUE(watcher) << watcher.error().message();

  const std::vector<std::pair<const char*, std::function<void()>>> losses = {
      {"removed", [&] { fs::remove_all(dir); }},
      {"moved away", [&] { fs::rename(dir, tmp.path() / "old-models"); }},
  };
  for (const auto& [what, lose] : losses) {
    SCOPED_TRACE(what);
    // Gives the directory a file before it is lost, whether it is the first directory or the one
    // the watcher made again.
    testing::WriteAll(dir / "ggml-base.bin", "model");
    int seen = reports.Count();
    lose();
    // The loss itself must be reported.
    ASSERT_TRUE(reports.WaitPast(seen));
    // Made again, and what comes into it is told.
    for (int i = 0; i < 2000 && !fs::is_directory(dir); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::is_directory(dir));
    seen = reports.Count();
    testing::WriteAll(dir / "ggml-tiny.bin", "model");
    // A file written into the new directory must be reported, showing that it is watched and not
    // only made.
    EXPECT_TRUE(reports.WaitPast(seen));
  }
}

TEST(DirectoryWatcherTest, ADirectoryThatCannotBeMadeFails) {
  testing::TempDir tmp;
  // share is made a regular file, so the watched directory cannot be created below it.
  testing::WriteAll(tmp.path() / "share", "a file where a directory belongs");
  auto watcher = DirectoryWatcher::Start(tmp.path() / "share" / "models", 50ms, [] {});
  ASSERT_FALSE(watcher);
  EXPECT_TRUE(watcher.error().message().starts_with("failed to make " + (tmp.path() / "share" / "models").string()))
      << watcher.error().message();
}

}  // namespace
}  // namespace velto
