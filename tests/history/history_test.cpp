#include "history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "logging/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace velto::history {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::LogCapture;
using velto::testing::ModeOf;
using velto::testing::ReadAll;
using velto::testing::ScopedEnv;
using velto::testing::TempDir;
using velto::testing::TempFilesIn;
using velto::testing::WriteAll;

std::vector<fs::path> CorruptCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("history.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// A fixed time zone without tzdata: one hour east of UTC.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  ScopedEnv env_;
};

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool IsUuidV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

SysTime At(std::int64_t unix_ns) { return SysTime(std::chrono::nanoseconds(unix_ns)); }

class HistoryTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return tmp_.path() / "home" / ".velto"; }
  fs::path File() const { return Dir() / "history.json"; }
  std::unique_ptr<HistoryService> Open() {
    auto store = NewHistoryService(Dir(), [this] { return now_; });
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? std::move(*store) : nullptr;
  }
  TranscriptionEntry Entry(const std::string& id, const std::string& original) {
    TranscriptionEntry e;
    e.ID = id;
    e.Original = original;
    return e;
  }

  TempDir tmp_;
  LogCapture log_;
  SysTime now_ = At(1'765'613'547'120'000'000);  // 2025-12-13T08:12:27.12Z
};

TEST_F(HistoryTest, FirstStartIsEmptyAndFirstAddWritesTheFile) {
  ScopedTz tz("CET-1");
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->GetAll().empty());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(log_.Text().find("level=WARN"), std::string::npos) << log_.Text();

  TranscriptionEntry e;
  e.ID = "11111111-2222-4333-8444-555555555555";
  e.Timestamp = At(1'765'613'547'120'000'000);
  e.Original = "hello world";
  e.Polished = "Hello, world.";
  e.WordCount = 2;
  e.Language = "English";
  e.AppContext = "Text Editor";
  e.AppBundleID = "org.gnome.TextEditor";
  e.Duration = 2.5;
  e.AudioPath = "/home/u/.velto/recordings/x.wav";
  ASSERT_TRUE(store->Add(e));
  EXPECT_EQ(ReadAll(File()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
            "      \"timestamp\": \"2025-12-13T09:12:27.12+01:00\",\n"
            "      \"original\": \"hello world\",\n"
            "      \"polished\": \"Hello, world.\",\n"
            "      \"wordCount\": 2,\n"
            "      \"language\": \"English\",\n"
            "      \"appContext\": \"Text Editor\",\n"
            "      \"appBundleID\": \"org.gnome.TextEditor\",\n"
            "      \"duration\": 2.5,\n"
            "      \"audioPath\": \"/home/u/.velto/recordings/x.wav\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_TRUE(TempFilesIn(Dir()).empty());

  auto reopened = Open();
  ASSERT_EQ(reopened->GetAll().size(), 1u);
  EXPECT_EQ(reopened->GetAll()[0], e);
  EXPECT_NE(log_.Text().find("msg=\"loaded history entries\" count=1"), std::string::npos) << log_.Text();
}

TEST_F(HistoryTest, AddCompletesTheEntry) {
  auto store = Open();
  ASSERT_TRUE(store->Add(Entry("", "one  two\tthree")));
  ASSERT_TRUE(store->Add(Entry("", "")));
  TranscriptionEntry given = Entry("given-id", "just two");
  given.WordCount = 7;
  given.Timestamp = At(5'000'000'000);
  ASSERT_TRUE(store->Add(given));

  auto all = store->GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], given);  // nothing of a given entry is changed
  EXPECT_EQ(all[1].WordCount, 0);
  EXPECT_TRUE(IsUuidV4(all[2].ID)) << all[2].ID;
  EXPECT_NE(all[1].ID, all[2].ID);
  EXPECT_EQ(all[2].Timestamp, now_);
  EXPECT_EQ(all[2].WordCount, 3);
}

TEST(CountWordsTest, OnlyFourSeparators) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"   \t\r\n", 0},
      {"one", 1},
      {" one  two\tthree\r\nfour ", 4},
      {"a\xc2\xa0" "b c", 2},       // a no-break space is part of a word
      {"a\vb\fc", 1},                // so are vertical tab and form feed
      {"\xe4\xbd\xa0\xe5\xa5\xbd", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CountWords(text), want) << text;
}

TEST_F(HistoryTest, NewestFirstInMemoryAndFile) {
  auto store = Open();
  ASSERT_TRUE(store->Add(Entry("first", "a")));
  ASSERT_TRUE(store->Add(Entry("second", "b")));
  auto all = store->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "second");
  EXPECT_EQ(all[1].ID, "first");
  std::string file = ReadAll(File());
  EXPECT_LT(file.find("\"second\""), file.find("\"first\""));

  struct Case {
    int count;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{3, {"second", "first"}}, {2, {"second", "first"}}, {1, {"second"}}, {0, {}}, {-1, {}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : store->GetRecent(c.count)) got.push_back(e.ID);
    EXPECT_EQ(got, c.ids) << c.count;
  }
  EXPECT_EQ(store->GetByID("first")->Original, "a");
  EXPECT_FALSE(store->GetByID("none"));
}

TEST_F(HistoryTest, UpdateDeleteAndClear) {
  auto store = Open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->Add(Entry(id, id)));

  // Update replaces the entry as given: no completion of time or word count.
  TranscriptionEntry changed = Entry("b", "new words here");
  changed.Polished = "New words here.";
  ASSERT_TRUE(store->Update(changed));
  EXPECT_EQ(*store->GetByID("b"), changed);
  EXPECT_EQ(store->GetByID("b")->WordCount, 0);
  EXPECT_EQ(store->GetByID("b")->Timestamp, SysTime{});
  EXPECT_NE(ReadAll(File()).find("New words here."), std::string::npos);

  // Unknown ids: an error naming the id, nothing written.
  const std::string sentinel = "sentinel";
  WriteAll(File(), sentinel);
  auto st = store->Update(Entry("zzz", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entry not found: zzz");
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  st = store->Delete("yyy");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entry not found: yyy");
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(ReadAll(File()), sentinel);
  EXPECT_EQ(store->GetAll().size(), 3u);

  ASSERT_TRUE(store->Delete("b"));
  auto all = store->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "c");
  EXPECT_EQ(all[1].ID, "a");
  ASSERT_TRUE(store->Delete("c"));
  ASSERT_TRUE(store->Delete("a"));
  EXPECT_EQ(ReadAll(File()), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  ASSERT_TRUE(store->Add(Entry("x", "x")));
  ASSERT_TRUE(store->Clear());
  EXPECT_TRUE(store->GetAll().empty());
  EXPECT_EQ(ReadAll(File()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

// Files that cannot be used start an empty history; the file is kept aside at the first save.
TEST_F(HistoryTest, UnreadableFilesAreKeptAside) {
  const std::string good_entry = R"({"id": "ok", "timestamp": "2025-01-02T03:04:05Z", "original": "fine"})";
  struct Case {
    const char* name;
    std::string content;  // empty: a directory in the file's place
  };
  const Case cases[] = {
      {"not json", "{\"version\": 1, \"entries\": ["},
      {"wrong type in one entry",
       "{\"version\": 1, \"entries\": [" + good_entry + R"(, {"id": "bad", "wordCount": "three"}]})"},
      {"bad timestamp", R"({"entries": [{"id": "t", "timestamp": "yesterday"}]})"},
      {"entries not a list", R"({"entries": {"id": "x"}})"},
      {"directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    if (c.content.empty()) {
      fs::create_directories(File() / "inner");
    } else {
      WriteAll(File(), c.content);
    }
    LogCapture log;
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->GetAll().empty());
    EXPECT_NE(log.Text().find("msg=\"failed to load history\" error="), std::string::npos) << log.Text();
    EXPECT_TRUE(CorruptCopies(Dir()).empty());

    ASSERT_TRUE(store->Add(Entry("new", "new")));
    auto kept = CorruptCopies(Dir());
    ASSERT_EQ(kept.size(), 1u);
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_directory(kept[0] / "inner"));
    } else {
      EXPECT_EQ(ReadAll(kept[0]), c.content);
    }
    EXPECT_NE(log.Text().find("path=" + kept[0].string()), std::string::npos) << log.Text();
    ASSERT_EQ(Open()->GetAll().size(), 1u);
    ASSERT_TRUE(store->Clear());
    EXPECT_EQ(CorruptCopies(Dir()).size(), 1u);
  }
}

TEST_F(HistoryTest, TolerantReading) {
  fs::create_directories(Dir());
  WriteAll(File(), R"({"version": 7, "extra": true, "entries": [
      {"id": "a", "timestamp": "2025-01-02T03:04:05.123456789-05:00", "duration": 3, "unknown": [1],
       "original": null, "wordCount": 4},
      null]})");
  auto store = Open();
  auto all = store->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[0].Timestamp, At(1'735'805'045'123'456'789));
  EXPECT_EQ(all[0].Duration, 3.0);
  EXPECT_EQ(all[0].WordCount, 4);
  EXPECT_EQ(all[1], TranscriptionEntry{});

  for (const char* doc : {"null", R"({"entries": null})", "{}"}) {
    WriteAll(File(), doc);
    LogCapture log;
    EXPECT_TRUE(Open()->GetAll().empty()) << doc;
    EXPECT_EQ(log.Text().find("level=WARN"), std::string::npos) << doc;
  }
}

TEST_F(HistoryTest, SaveFailuresKeepTheChangeInMemory) {
  auto store = Open();
  ASSERT_TRUE(store->Add(Entry("a", "a")));

  const std::string saved = ReadAll(File());
  // No temporary file can be made: a plain file stands where the data directory was.
  const fs::path moved = Dir().string() + ".moved";
  fs::rename(Dir(), moved);
  WriteAll(Dir(), "a file in the directory's place");
  auto st = store->Add(Entry("b", "b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write history file: ")) << st.error().message();
  EXPECT_EQ(store->GetAll().size(), 2u);
  fs::remove(Dir());
  fs::rename(moved, Dir());
  EXPECT_EQ(ReadAll(File()), saved);  // the last good file stays whole
  EXPECT_TRUE(TempFilesIn(Dir()).empty());

  fs::remove(File());
  fs::create_directories(File() / "x");
  st = store->Delete("a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to rename history file: ")) << st.error().message();
  EXPECT_EQ(store->GetAll().size(), 1u);
  EXPECT_TRUE(TempFilesIn(Dir()).empty()) << "a temporary file that could not be renamed is removed";
  fs::remove_all(File());

  // The next save writes the whole list.
  ASSERT_TRUE(store->Add(Entry("c", "c")));
  auto all = Open()->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "c");
  EXPECT_EQ(all[1].ID, "b");
}

// A save replaces the file in one step: a reader of the old file still sees it whole.
TEST_F(HistoryTest, SaveReplacesTheFileWhole) {
  auto store = Open();
  ASSERT_TRUE(store->Add(Entry("a", "first")));
  const std::string first = ReadAll(File());
  int old_fd = ::open(File().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before{}, after{};
  ::fstat(old_fd, &before);
  ASSERT_TRUE(store->Add(Entry("b", std::string(100'000, 'w'))));
  ::stat(File().c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old_content(first.size() + 100, '\0');
  auto n = ::pread(old_fd, old_content.data(), old_content.size(), 0);
  ::close(old_fd);
  ASSERT_GE(n, 0);
  old_content.resize(static_cast<size_t>(n));
  EXPECT_EQ(old_content, first);
  EXPECT_TRUE(TempFilesIn(Dir()).empty());
}

// A duration JSON cannot hold is written as null (read back as 0) rather than failing every
// later save; invalid UTF-8 in a stored text is read as U+FFFD.
TEST_F(HistoryTest, UnusualValuesNeverBlockSaving) {
  auto store = Open();
  TranscriptionEntry e = Entry("nan", "x");
  e.Duration = std::nan("");
  ASSERT_TRUE(store->Add(e));
  EXPECT_NE(ReadAll(File()).find("\"duration\": null,"), std::string::npos);
  ASSERT_TRUE(store->Add(Entry("next", "y")));
  EXPECT_EQ(Open()->GetByID("nan")->Duration, 0.0);

  WriteAll(File(), "{\"entries\": [{\"id\": \"u\", \"original\": \"caf\xe9\"}]}");
  LogCapture log;
  auto reread = Open();
  EXPECT_EQ(reread->GetByID("u")->Original, "caf\xef\xbf\xbd");
  EXPECT_EQ(log.Text().find("level=WARN"), std::string::npos) << log.Text();
}

TEST_F(HistoryTest, DataDirectoryThatCannotBeMade) {
  fs::create_directories(Dir().parent_path());
  WriteAll(Dir(), "not a directory");
  auto store = NewHistoryService(Dir());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("failed to create data directory: ")) << store.error().message();
}

TEST_F(HistoryTest, ConcurrentChangesAllArrive) {
  auto store = Open();
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(store->Add(Entry("t" + std::to_string(t) + "-" + std::to_string(i), "x y")));
        (void)store->GetRecent(3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->GetAll().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(Open()->GetAll(), store->GetAll());
}

}  // namespace
}  // namespace velto::history
