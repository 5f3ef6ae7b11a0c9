/*
 * Tests the logger in three parts: FormatRecord's line layout, FormatFloat's number text, and how
 * Init chooses where records go. A line is time, level and msg, then the attributes in the order
 * given, with values quoted and escaped only when needed. Init writes to ~/.velto/logs/velto.log
 * with private modes and starts a fresh file when the old one is over 5 MiB. It falls back to
 * standard error alone when HOME is empty or the logs path cannot be used. LogTest captures
 * standard error for each test and, at teardown, runs Init again with an empty HOME so the next
 * test starts with no log file open.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace velto::logging {
namespace {
namespace fs = std::filesystem;
using velto::testing::ReadAll;
using velto::testing::ScopedEnv;
using velto::testing::ScopedHome;

// 5 × 1024 × 1024 bytes. A file of exactly this size is kept at start-up, and one byte more makes
// Init start a new file.
constexpr size_t kFiveMiB = 5'242'880;

// Captures what the logger writes to "standard error" through a pipe-less temporary file.
class LogTest : public ::testing::Test {
 protected:
  // Capture starts before the test calls Init, so records written during Init's run are caught as
  // well.
  void SetUp() override { capture_.emplace(); }
  void TearDown() override {
    capture_.reset();
    // An empty HOME makes Init open no file (see EmptyHomeMeansStderrOnly), which releases the
    // file this test opened.
    ScopedEnv none("HOME", "");
    Init();  // closes the test's log file
  }
  std::string Stderr() { return capture_->Text(); }

  std::optional<velto::testing::LogCapture> capture_;
};

TEST(LogFormatTest, LineFormatAndQuoting) {
  struct Case {
    std::string msg;
    // A message stays bare unless it is empty or holds a space, '=', '"', a control byte, DEL,
    // invalid UTF-8 or a non-ASCII space such as U+00A0. Valid UTF-8 letters and a lone backslash
    // stay bare. Inside quotes a backslash is doubled: "C:\dir x" has a space, so it is quoted and
    // its backslash becomes two.
    std::string want;
  } cases[] = {
      {"started", "msg=started"},
      {"loaded history entries", "msg=\"loaded history entries\""},
      {"", "msg=\"\""},
      {"a=b", "msg=\"a=b\""},
      {"say \"hi\"", "msg=\"say \\\"hi\\\"\""},
      {"tab\there", "msg=\"tab\\there\""},
      {"line\nbreak", "msg=\"line\\nbreak\""},
      {"bell\x07", "msg=\"bell\\a\""},
      {"esc\x1b", "msg=\"esc\\x1b\""},
      {"del\x7f", "msg=\"del\\x7f\""},
      {"bad\xff", "msg=\"bad\\xff\""},
      {"caf\xC3\xA9", "msg=caf\xC3\xA9"},
      {"nb\xC2\xA0sp", "msg=\"nb\\u00a0sp\""},
      {"back\\slash", "msg=back\\slash"},
      {"C:\\dir x", "msg=\"C:\\\\dir x\""},
  };
  for (const auto& c : cases) {
    // Passing "T" as the time keeps the expected lines fixed, because FormatRecord writes it after
    // time= unchanged.
    std::string line = FormatRecord("T", Level::kInfo, c.msg, {});
    EXPECT_EQ(line, "time=T level=INFO " + c.want + "\n") << c.msg;
  }
}

TEST(LogFormatTest, AttributesInOrderWithTheirKinds) {
  velto::Error err("open /x: no such file or directory");
  // Each attribute kind has its own form: strings follow the message quoting rule, an Error prints
  // its message, bools print as true or false, signed and unsigned integers print as decimals, and
  // doubles use FormatFloat.
  std::string line = FormatRecord("T", Level::kWarn, "failed to load settings",
                                  {{"path", "/home/a b/.velto"}, {"error", err}, {"ok", false},
                                   {"size", std::uint64_t{5242880}}, {"delta", -3}, {"ratio", 0.25},
                                   {"count", 3}});
  EXPECT_EQ(line,
            "time=T level=WARN msg=\"failed to load settings\" path=\"/home/a b/.velto\" "
            "error=\"open /x: no such file or directory\" ok=false size=5242880 delta=-3 ratio=0.25 count=3\n");
  EXPECT_EQ(FormatRecord("T", Level::kError, "x", {}), "time=T level=ERROR msg=x\n");
}

TEST(LogFormatTest, FloatsShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},         {1.0, "1"},         {-2.5, "-2.5"},          {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},        {123456789.0, "123456789"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e300, "1.5e+300"}, {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
  };
  // Whole values print without a decimal point up to 1e20. From 1e21 upward and below 1e-4 the
  // form switches to an exponent with a sign and at least two digits. The digits are the shortest
  // that round-trip, so 1/3 prints sixteen of them.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST_F(LogTest, InitCreatesPrivateLogAndWritesBothOutputs) {
  ScopedHome home;
  Init();
  fs::path file = home.path() / ".velto" / "logs" / "velto.log";
  EXPECT_EQ(LogFilePath(), file.string());
  // The file must be 0600, and both the logs and .velto directories 0700.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Debug falls below the level that is written, so it reaches neither output.
  Debug("never written", {{"n", 1}});
  Info("loaded history entries", {{"count", 3}});
  // Print turns a plain line into an INFO record, and the trailing newline does not end up in the
  // quoted message.
  Print("plain text line\n");
  std::string content = ReadAll(file);
  // The file and standard error receive the same bytes.
  EXPECT_EQ(content, Stderr());
  EXPECT_EQ(content.find("never written"), std::string::npos);
  // Timestamps carry milliseconds and end in Z or a ±hh:mm offset.
  std::regex line1(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="loaded history entries" count=3\n)");
  EXPECT_TRUE(std::regex_search(content, line1)) << content;
  EXPECT_NE(content.find("level=INFO msg=\"plain text line\"\n"), std::string::npos) << content;
}

TEST_F(LogTest, DictatedTextIsLoggedAsItsLengthOnly) {
  ScopedHome home;
  Init();
  // Only the length in bytes is logged: the text has 27 characters, but é takes two bytes, giving
  // 28. Extra attributes come before textLength.
  InfoText("backend accumulated text", "Meet me at the caf\xC3\xA9 at noon", {{"window", 3}});
  InfoText("appended remaining text", "");
  const std::string content = ReadAll(LogFilePath());
  EXPECT_EQ(content, Stderr());
  EXPECT_NE(content.find("level=INFO msg=\"backend accumulated text\" window=3 textLength=28\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find("level=INFO msg=\"appended remaining text\" textLength=0\n"), std::string::npos) << content;
  // Neither the dictated words nor a text= attribute appear, and no DEBUG record carries the text
  // either.
  for (const char* word : {"Meet", "noon", "text=", "DEBUG"}) EXPECT_EQ(content.find(word), std::string::npos) << word;
}

TEST_F(LogTest, SizeRuleAtStart) {
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{6 * 1024 * 1024, false}, {kFiveMiB + 1, false}, {kFiveMiB, true}, {100, true}};
  for (const auto& c : cases) {
    ScopedHome home;
    fs::path logs = home.path() / ".velto" / "logs";
    fs::create_directories(logs);
    velto::testing::WriteAll(logs / "velto.log", std::string(c.size, 'x'));
    Init();
    Info("fresh run");
    std::string content = ReadAll(logs / "velto.log");
    if (c.kept) {
      ASSERT_GT(content.size(), c.size);
      EXPECT_EQ(content.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_NE(content.find("msg=\"fresh run\"", c.size), std::string::npos);
    } else {
      // A new record never contains "xx", so finding none shows the old contents were dropped.
      EXPECT_EQ(content.find('x' + std::string("x")), std::string::npos) << "old records kept for size " << c.size;
      EXPECT_NE(content.find("msg=\"fresh run\""), std::string::npos);
    }
  }
}

TEST_F(LogTest, BlockedLogsDirectoryFallsBackToStderr) {
  ScopedHome home;
  fs::create_directories(home.path() / ".velto");
  // A plain file stands where the logs directory should be. Init then reports no path and leaves
  // that file untouched.
  velto::testing::WriteAll(home.path() / ".velto" / "logs", "a plain file");
  Init();
  EXPECT_EQ(LogFilePath(), "");
  Info("still logged");
  EXPECT_NE(Stderr().find("msg=\"still logged\""), std::string::npos);
  EXPECT_EQ(ReadAll(home.path() / ".velto" / "logs"), "a plain file");
}

TEST_F(LogTest, UnopenableFileKeepsItsPath) {
  ScopedHome home;
  fs::path file = home.path() / ".velto" / "logs" / "velto.log";
  // Unlike a blocked directory, an unopenable file still reports its path, while records go only
  // to standard error.
  fs::create_directories(file);  // a directory where the file should be
  Init();
  EXPECT_EQ(LogFilePath(), file.string());
  Info("only stderr");
  EXPECT_NE(Stderr().find("only stderr"), std::string::npos);
}

TEST_F(LogTest, EmptyHomeMeansStderrOnly) {
  ScopedEnv home("HOME", "");
  Init();
  EXPECT_EQ(LogFilePath(), "");
  Warn("no home");
  EXPECT_NE(Stderr().find("level=WARN msg=\"no home\""), std::string::npos);
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  ScopedHome home;
  Init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // 8 threads × 200 records give 1600 lines, each padded past 300 bytes. Any interleaving
      // would break at least one line's full match below.
      for (int i = 0; i < 200; ++i) Info("concurrent record", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'p')}});
    });
  }
  for (auto& th : threads) th.join();
  std::string content = ReadAll(LogFilePath());
  std::regex line(R"(^time=\S+ level=INFO msg="concurrent record" thread=\d i=\d+ pad=p{300}$)");
  size_t lines = 0, start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // Every record ends in a newline, so the file's last byte must be one.
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(content.substr(start, end - start), line));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace velto::logging
