/*
 * Unit tests for the utility layer: error wrapping and kinds, home and data directory lookup, file
 * helpers (private directories, atomic and in-place writes, stale temporary cleanup, bounded
 * reads, the data-directory lock), version-4 UUIDs, time formatting and parsing, and JSON parsing,
 * dumping and UTF-8 sanitising. Tests change environment variables through ScopedEnv and touch
 * files only inside a TempDir. The lock test forks child processes to show that the lock is held
 * per process and that it is released when its holder is killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
using testing::ModeOf;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;

// Wrap prefixes context with ": ", so nested wraps read outermost first. FailWrap gives a failed
// Result whose kind is kOther.
TEST(ErrorTest, WrapsOnceWithContext) {
  Error cause("connection refused");
  Error e = Wrap("failed to download model", Wrap("get http://x", cause));
  EXPECT_EQ(e.message(), "failed to download model: get http://x: connection refused");
  Result<int> r = FailWrap("reading settings", "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading settings: bad");
  EXPECT_EQ(r.error().kind(), ErrorKind::kOther);
}

// Wrapping keeps the cause's ErrorKind, so Is still matches after two layers, and equality
// compares the kind as well as the text.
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
    // An empty HOME is treated like an unset one, so neither directory can be derived.
    ScopedEnv home("HOME", "");
    EXPECT_FALSE(HomeDir());
    EXPECT_FALSE(DataDir());
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(HomeDir());
  }
  // DataDir sits under HOME/.velto, while ModelDataDir follows an absolute XDG_DATA_HOME and
  // otherwise falls back to HOME/.local/share.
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

// Each created level gets mode 0700, not only the last. An existing path succeeds, and a regular
// file in the way fails with its name in the message.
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

  // Only settings.json may remain, which shows that neither write left a temporary behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FsTest, EveryTemporaryFileHasANameOfItsOwn) {
  TempDir tmp;
  fs::path file = tmp.path() / "history.json";
  // Two temporaries for the same target get distinct names of the form target.tmp-suffix, in the
  // target's directory and with mode 0600.
  auto a = WriteUniqueTemp(file, "a");
  auto b = WriteUniqueTemp(file, "bb");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(p.parent_path(), tmp.path());
    EXPECT_TRUE(p.filename().string().starts_with("history.json.tmp-")) << p;
    EXPECT_EQ(ModeOf(p), 0600u);
  }
  EXPECT_EQ(testing::ReadAll(*a), "a");
  EXPECT_EQ(testing::ReadAll(*b), "bb");
}

TEST(FsTest, AtomicWriteFailureKeepsOldFile) {
  TempDir tmp;
  // A file where the directory of the temporary file must be makes the write fail.
  testing::WriteAll(tmp.path() / "not-a-dir", "x");
  // The temporary's parent is a regular file, so creating the temporary fails and the existing
  // file is untouched.
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "not-a-dir" / "history.json", "new"));
  EXPECT_EQ(testing::ReadAll(tmp.path() / "not-a-dir"), "x");
  // A directory in the destination's place: the rename fails, nothing is left behind.
  fs::path blocked = tmp.path() / "blocked";
  fs::create_directory(blocked);
  testing::WriteAll(blocked / "inside", "x");
  // Renaming onto a non-empty directory fails. The loop then counts leftovers named blocked.tmp*
  // to confirm that the temporary was deleted.
  EXPECT_FALSE(WriteFileAtomic(blocked, "data"));
  int temps = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("blocked.tmp")) ++temps;
  }
  EXPECT_EQ(temps, 0);
}

TEST(FsTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
  TempDir tmp;
  const fs::path file = tmp.path() / "settings.json";
  const fs::path outside = tmp.path() / "outside";
  testing::WriteAll(outside, "keep");
  // These three regular files are the only ones counted as stale. The kept names differ by a
  // missing hyphen, another target or another suffix.
  for (const char* name : {"settings.json.tmp", "settings.json.tmp-a1B2c3", "settings.json.tmp-zzzzzz"}) {
    testing::WriteAll(tmp.path() / name, "half a file");
  }
  const char* kept[] = {"settings.json", "settings.json.corrupt-20260101T000000Z", "settings.json.tmpx",
                        "history.json.tmp-a1B2c3", "other.tmp"};
  for (const char* name : kept) testing::WriteAll(tmp.path() / name, "x");
  // A link is not followed, and a directory is not removed.
  fs::create_symlink(outside, tmp.path() / "settings.json.tmp-link00");
  fs::create_directory(tmp.path() / "settings.json.tmp-dir000");

  // Exactly the three planted temporaries are removed. The link and the directory share the prefix
  // but stay. A second call, or a missing directory, returns 0.
  EXPECT_EQ(RemoveStaleTemps(file), 3);
  for (const char* name : kept) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "settings.json.tmp-link00"));
  EXPECT_EQ(testing::ReadAll(outside), "keep");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "settings.json.tmp-dir000"));
  EXPECT_EQ(RemoveStaleTemps(file), 0);
  EXPECT_EQ(RemoveStaleTemps(tmp.path() / "missing-dir" / "settings.json"), 0);
}

TEST(FsTest, ReadFileRefusesAFileOverItsLimit) {
  TempDir tmp;
  fs::path file = tmp.path() / "settings.json";
  testing::WriteAll(file, std::string(100, 'x'));
  // A size equal to the limit passes. At 100 bytes against a limit of 99 the read fails, and the
  // message carries both numbers.
  EXPECT_EQ(ReadFile(file, 100).value().size(), 100u);
  auto over = ReadFile(file, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + file.string() + ": file of 100 bytes exceeds the limit of 99 bytes");
  // A file whose size is not known beforehand is bounded while it is read.
  auto device = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().message().ends_with("exceeds the limit of 1048576 bytes")) << device.error().message();
}

TEST(FsTest, OneProcessHoldsTheDataDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / ".velto";
  auto first = LockDataDir(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "velto.lock"), 0600u);
  // The lock file holds the owner's pid and a newline. A second lock from the same process is
  // refused, and the message names that pid.
  EXPECT_EQ(testing::ReadAll(dir / "velto.lock"), std::to_string(::getpid()) + "\n");

  const std::string refused = "another Velto is already running with the data directory " + dir.string() +
                              " (process " + std::to_string(::getpid()) + ")";
  auto second = LockDataDir(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), refused);

  // Another process is refused too.
  pid_t child = ::fork();
  // The child exits with 3 when its lock attempt fails, so status 3 shows that another process is
  // refused.
  if (child == 0) _exit(LockDataDir(dir) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // Released with the object; a holder killed with SIGKILL releases it as well.
  *first = DataDirLock();
  // The assignment above releases first's lock. Through the pipe the child reports L or F after
  // its attempt, so the parent checks only once the child holds the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  child = ::fork();
  if (child == 0) {
    auto held = LockDataDir(dir);
    if (::write(ready[1], held ? "L" : "F", 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  // Blocking on the child's byte makes the LockDataDir call below run while the child still holds
  // the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'L');
  EXPECT_FALSE(LockDataDir(dir));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // SIGKILL runs no cleanup in the child, yet the lock is free again, and the new holder rewrites
  // the pid.
  auto again = LockDataDir(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(testing::ReadAll(dir / "velto.lock"), std::to_string(::getpid()) + "\n");

  // A file in the directory's place.
  testing::WriteAll(tmp.path() / "file", "x");
  EXPECT_FALSE(LockDataDir(tmp.path() / "file"));
}

TEST(FsTest, InPlaceWriteTruncatesAndReadsBack) {
  TempDir tmp;
  fs::path file = tmp.path() / "config.json";
  ASSERT_TRUE(WriteFileInPlace(file, "a much longer first text"));
  // Writing shorter text over longer text checks truncation. A directory as the target fails.
  ASSERT_TRUE(WriteFileInPlace(file, "short"));
  EXPECT_EQ(ReadFile(file).value(), "short");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(ReadFile(tmp.path() / "missing"));
  EXPECT_FALSE(WriteFileInPlace(tmp.path(), "x"));
}

TEST(UuidTest, VersionFourTextForm) {
  // Version-4 form: the third group starts with 4 and the fourth with 8, 9, a or b. All 200 ids
  // must also be distinct.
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
  // 2026-12-13 08:12:27.120 UTC. Each tzset makes the C library reread TZ after it changes.
  SysTime t = sys_days{2026y / December / 13} + 8h + 12min + 27s + 120ms;
  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-13T08:12:27.120Z");
    // Nano output trims trailing zeros (.120 becomes .12) and omits an all-zero fraction, while
    // millis keep three digits.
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
    // St. John's is 3h30 behind UTC in December, so 08:12 becomes 04:42 with -03:30.
    EXPECT_EQ(FormatTimeNano(t), "2026-12-13T04:42:27.12-03:30");
  }
  ::tzset();
}

TEST(TimeTest, ParsesWhatItWritesAndRejectsGarbage) {
  using namespace std::chrono;
  SysTime t = sys_days{2026y / March / 1} + 23h + 59min + 59s + 987654321ns;
  // The round trip is exact to the nanosecond. 01:59 at +02:00 on March 2 is the same instant as
  // 23:59 UTC on March 1, and a missing fraction reads as zero.
  EXPECT_EQ(ParseTime(FormatTimeNano(t)).value(), t);
  EXPECT_EQ(ParseTime("2026-03-02T01:59:59.987654321+02:00").value(), t);
  EXPECT_EQ(ParseTime("2026-03-01T23:59:59Z").value(), t - 987654321ns);
  // The ends of what 64-bit nanoseconds hold; beyond them a time is refused, not wrapped.
  EXPECT_EQ(FormatTimeNano(ParseTime("2262-04-05T23:59:59.5-99:99").value()).substr(0, 4), "2262");
  EXPECT_LT(ParseTime("1677-09-28T00:00:00+99:99").value().time_since_epoch().count(), 0);
  // Days just past either end, and far years, get a range error instead of a wrapped value.
  for (const char* far : {"2262-04-12T00:00:00Z", "8026-03-01T23:59:59.987654321+02:00", "0000-01-01T00:00:00Z",
                          "1677-09-20T00:00:00Z"}) {
    auto t = ParseTime(far);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().message(), "parsing time " + std::string(far) + ": out of the range 1677 to 2262");
  }
  // Rejected: no time or zone, month 13, an empty fraction, an offset without a colon, February
  // 30, and trailing text.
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
  // Indent -1 gives compact output, and keys keep their insertion order (b before a). The default
  // indents by two spaces.
  EXPECT_EQ(DumpJson(*v, -1), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(DumpJson(*v), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}");

  Json bad = {{"text", std::string("ok\xff\xfe end")}};
  // The invalid bytes 0xFF and 0xFE each become U+FFFD (EF BF BD) when dumped, instead of causing
  // a throw.
  EXPECT_EQ(DumpJson(bad, -1), "{\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

TEST(JsonTest, NestingAndSizeLimits) {
  // Wraps depth openers around 1 and closes them all. Objects open with {"k": so each level is a
  // real key.
  auto nested = [](int depth, char open, char close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += "1";
    text += std::string(static_cast<std::size_t>(depth), close);
    return text;
  };
  const std::string deep_error = "JSON nests deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  // Depth 64 is allowed and 65 is refused. 100,000 levels, closed or not, give the same error,
  // while brackets inside strings and wide sibling lists add no depth.
  const Case cases[] = {
      {"arrays at the limit", nested(64, '[', ']'), ""},
      {"arrays over the limit", nested(65, '[', ']'), deep_error},
      {"objects at the limit", nested(64, '{', '}'), ""},
      {"objects over the limit", nested(65, '{', '}'), deep_error},
      {"100,000 arrays", nested(100000, '[', ']'), deep_error},
      {"100,000 unclosed objects", std::string(100000, '{'), deep_error},
      {"brackets inside texts do not count", "[\"" + std::string(200, '[') + "\\\"[{\"]", ""},
      {"siblings are not nesting", "[" + [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += i ? ",[[]]" : "[[]]";
         return s;
       }() + "]", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(ParseJson(nested(100, '[', ']'), {.max_depth = 100}));

  // The size limit: 8 MiB unless the reader sets another.
  const std::size_t limit = JsonLimits{}.max_bytes;
  EXPECT_EQ(limit, 8u << 20);
  // Two quotes plus limit - 2 letters make exactly 8388608 bytes. One more letter makes 8388609
  // and fails, unless max_bytes is raised to 16 MiB.
  std::string just_under = "\"" + std::string(limit - 2, 'a') + "\"";
  EXPECT_TRUE(ParseJson(just_under));
  std::string just_over = "\"" + std::string(limit - 1, 'a') + "\"";
  auto over = ParseJson(just_over);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JSON text of 8388609 bytes exceeds the limit of 8388608 bytes");
  EXPECT_TRUE(ParseJson(just_over, {.max_bytes = 16u << 20}));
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
  // Each byte of an overlong or surrogate sequence becomes its own U+FFFD, and the truncated C3 at
  // the end yields one.
  for (const auto& c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
}

TEST(JsonTest, KindNames) {
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean"},
      {Json("5"), "text"},
      {Json(5), "number"},
      {Json(-5), "number"},
      {Json(0.5), "number"},
      {Json::array(), "array"},
      {Json::object(), "object"},
      {Json::binary({1, 2}), "binary"},
      {Json(Json::value_t::discarded), "nothing"},
  };
  // The names use this program's words: text for strings, boolean, and nothing for a discarded
  // value.
  for (const auto& [value, name] : cases) EXPECT_EQ(JsonKindName(value), name) << name;
}

}  // namespace
}  // namespace velto
