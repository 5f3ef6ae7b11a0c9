#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>
#include <set>

#include "support/test_support.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "util/uuid.h"

namespace velto {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ErrorTest, WrapsOnceWithContext) {
  Error cause("connection refused");
  Error e = Wrap("failed to download model", Wrap("get http://x", cause));
  EXPECT_EQ(e.message(), "failed to download model: get http://x: connection refused");
  Result<int> r = FailWrap("reading settings", "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading settings: bad");
  EXPECT_EQ(r.error().kind(), ErrorKind::kOther);
}

TEST(ErrorTest, KindSurvivesWrappingAndLeavesTheTextAlone) {
  Status st = Fail(ErrorKind::kNotFound, "entry not found: x");
  ASSERT_FALSE(st);
  Error wrapped = Wrap("failed to delete", Wrap("history", st.error()));
  EXPECT_EQ(wrapped.message(), "failed to delete: history: entry not found: x");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kOther));
  // Same text, other kind: not the same error.
  EXPECT_NE(Error("EOF", ErrorKind::kEndOfFile), Error("EOF"));
}

TEST(PathsTest, HomeAndDataDirectories) {
  {
    ScopedEnv home("HOME", "");
    EXPECT_FALSE(HomeDir());
    EXPECT_FALSE(DataDir());
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(HomeDir());
  }
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(DataDir().value(), fs::path("/home/ann/.velto"));
    EXPECT_EQ(ModelDataDir().value(), fs::path("/home/ann/.local/share/velto"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(ModelDataDir().value(), fs::path("/data/velto"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
    ScopedEnv xdg("XDG_DATA_HOME", "rel");
    EXPECT_EQ(ModelDataDir().value(), fs::path("/home/ann/.local/share/velto"));
  }
}

TEST(FsTest, PrivateDirsAreCreatedWithParents) {
  TempDir tmp;
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MakePrivateDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakePrivateDirs(deep));  // existing: fine

  testing::WriteAll(tmp.path() / "file", "x");
  auto st = MakePrivateDirs(tmp.path() / "file" / "sub");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("file"), std::string::npos);
}

TEST(FsTest, AtomicWriteReplacesWholeFileAndCleansUp) {
  TempDir tmp;
  fs::path file = tmp.path() / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  EXPECT_EQ(testing::ReadAll(file), "first");
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_TRUE(WriteFileAtomic(file, "second, longer"));
  EXPECT_EQ(testing::ReadAll(file), "second, longer");

  // Named temporary file, as the history store uses.
  ASSERT_TRUE(WriteFileAtomic(file, "third", fs::path(file.string() + ".tmp")));
  EXPECT_EQ(testing::ReadAll(file), "third");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FsTest, AtomicWriteFailureKeepsOldFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "history.json";
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  // A directory where the temporary file must go makes the write fail.
  fs::create_directory(file.string() + ".tmp");
  auto st = WriteFileAtomic(file, "new", fs::path(file.string() + ".tmp"));
  EXPECT_FALSE(st);
  EXPECT_EQ(testing::ReadAll(file), "old");
  // A directory in the destination's place: the rename fails, nothing is left behind.
  fs::path blocked = tmp.path() / "blocked";
  fs::create_directory(blocked);
  testing::WriteAll(blocked / "inside", "x");
  EXPECT_FALSE(WriteFileAtomic(blocked, "data"));
  int temps = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("blocked.tmp")) ++temps;
  }
  EXPECT_EQ(temps, 0);
}

TEST(FsTest, InPlaceWriteTruncatesAndReadsBack) {
  TempDir tmp;
  fs::path file = tmp.path() / "config.json";
  ASSERT_TRUE(WriteFileInPlace(file, "a much longer first text"));
  ASSERT_TRUE(WriteFileInPlace(file, "short"));
  EXPECT_EQ(ReadFile(file).value(), "short");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(ReadFile(tmp.path() / "missing"));
  EXPECT_FALSE(WriteFileInPlace(tmp.path(), "x"));
}

TEST(UuidTest, VersionFourTextForm) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUuid();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TimeTest, FormatsWithLocalOffset) {
  using namespace std::chrono;
  SysTime t = sys_days{2026y / December / 13} + 8h + 12min + 27s + 120ms;
  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-13T08:12:27.120Z");
    EXPECT_EQ(FormatTimeNano(t), "2026-12-13T08:12:27.12Z");
    EXPECT_EQ(FormatTimeNano(t - 120ms), "2026-12-13T08:12:27Z");
    EXPECT_EQ(FormatTimeNano(t + 123456789ns - 120ms), "2026-12-13T08:12:27.123456789Z");
  }
  {
    ScopedEnv tz("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-13T09:12:27.120+01:00");
  }
  {
    ScopedEnv tz("TZ", "America/St_Johns");
    ::tzset();
    EXPECT_EQ(FormatTimeNano(t), "2026-12-13T04:42:27.12-03:30");
  }
  ::tzset();
}

TEST(TimeTest, ParsesWhatItWritesAndRejectsGarbage) {
  using namespace std::chrono;
  SysTime t = sys_days{2026y / March / 1} + 23h + 59min + 59s + 987654321ns;
  EXPECT_EQ(ParseTime(FormatTimeNano(t)).value(), t);
  EXPECT_EQ(ParseTime("2026-03-02T01:59:59.987654321+02:00").value(), t);
  EXPECT_EQ(ParseTime("2026-03-01T23:59:59Z").value(), t - 987654321ns);
  for (const char* bad : {"", "2026-03-01", "2026-03-01T23:59:59", "2026-13-01T00:00:00Z",
                          "2026-03-01T23:59:59.Z", "2026-03-01T23:59:59+0200", "2026-02-30T00:00:00Z",
                          "2026-03-01T23:59:59Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(JsonTest, NeverThrows) {
  EXPECT_FALSE(ParseJson("{not json"));
  EXPECT_FALSE(ParseJson(""));
  auto v = ParseJson(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(DumpJson(*v, -1), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(DumpJson(*v), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}");

  Json bad = {{"text", std::string("ok\xff\xfe end")}};
  EXPECT_EQ(DumpJson(bad, -1), "{\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

TEST(JsonTest, SanitizeUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xC3", "a\xEF\xBF\xBD"},                           // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velto
