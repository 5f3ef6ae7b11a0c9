// The launcher of desktop helper programs with real child processes.
#include "util/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_support.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using velto::testing::ReadAll;
using velto::testing::TempDir;
using velto::testing::WriteAll;

// Writes body behind a "#!/bin/sh" line and sets mode 0755 so the kernel can exec the file
// directly; callers pass only the script body.
fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  WriteAll(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// No child of this process is left unreaped (ended or running).
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Polls cond every 10 ms for at most 2000 rounds, about 20 s in all, then returns one last check
// so a condition that turns true during the final sleep still counts.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// Exit status 0 is success; any other status reads "name: exit status N"; a name not found on
// PATH, or an empty argv, is an error without a child being run.
TEST(Launcher, RunReportsHowTheProgramEnded) {
  auto launcher = NewSystemLauncher();
  const std::chrono::seconds limit(30);
  EXPECT_TRUE(launcher->Run({"true"}, limit));
  auto failed = launcher->Run({"false"}, limit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "false: exit status 1");
  auto missing = launcher->Run({"velto-no-such-program"}, limit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start velto-no-such-program: program not found");
  EXPECT_FALSE(launcher->Run({}, limit));
  // Still running at the limit: killed and reaped.
  auto slow = launcher->Run({"sleep", "60"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sleep: no answer within 100 ms");
  // After the kill, the sleep child must also have been waited for, or it would remain as a zombie
  // here.
  EXPECT_TRUE(NoChildren());
}

// A watched start: an opener that ends at once tells whether it found something to open with; one
// still running at the end of the watch shows the file itself, runs on in a session of its own
// and is reaped when it ends.
TEST(Launcher, StartWatchedTellsAnOpenerThatFoundNothingFromOneThatShowsTheFile) {
  TempDir dir;
  auto launcher = NewSystemLauncher();
  const std::chrono::seconds watch(30);
  EXPECT_TRUE(launcher->StartWatched({"true"}, watch));
  fs::path none = Script(dir.path(), "opener-finds-nothing", "exit 3\n");
  // The script exits with 3 at once, so the watch sees the end and the status reaches the error
  // text.
  auto nothing = launcher->StartWatched({none.string(), "file:///x"}, watch);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), none.string() + ": exit status 3");
  auto missing = launcher->StartWatched({"velto-no-such-program"}, watch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start velto-no-such-program: program not found");

  fs::path out = dir.path() / "session";
  fs::path done = dir.path() / "done";
  // Field 6 of /proc/$$/stat is the session id; the loop keeps the viewer alive past the 300 ms
  // watch until the done file appears.
  fs::path viewer = Script(dir.path(), "viewer",
                           "cut -d' ' -f6 /proc/$$/stat > \"$VELTO_OUT\"\nwhile [ ! -e \"$VELTO_DONE\" ]; do sleep 0.05; done\n");
  velto::testing::ScopedEnv env_out("VELTO_OUT", out.c_str());
  velto::testing::ScopedEnv env_done("VELTO_DONE", done.c_str());
  ASSERT_TRUE(launcher->StartWatched({viewer.string()}, std::chrono::milliseconds(300)));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out) && !ReadAll(out).empty(); }));
  // A session id differing from this test's own shows the viewer was moved into a new session.
  EXPECT_NE(std::stol(ReadAll(out)), static_cast<long>(::getsid(0)));
  EXPECT_FALSE(NoChildren());  // still running
  WriteAll(done, "");
  EXPECT_TRUE(WaitFor(NoChildren));  // ended and reaped
}

TEST(Launcher, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  TempDir dir;
  fs::path out = dir.path() / "args";
  fs::path script = Script(dir.path(), "record", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VELTO_OUT\"\n");
  velto::testing::ScopedEnv env("VELTO_OUT", out.c_str());
  fs::path marker = dir.path() / "pwned";
  // A space, a command substitution, quotes with a semicolon and an empty string, each of which a
  // shell would split, run or drop.
  std::vector<std::string> argv = {script.string(), "a b", "$(touch " + marker.string() + ")", "'q'; ls", ""};
  ASSERT_TRUE(NewSystemLauncher()->Run(argv, std::chrono::seconds(30)));
  // Each argument comes back on its own line, the empty one as a bare newline.
  EXPECT_EQ(ReadAll(out), "a b\n$(touch " + marker.string() + ")\n'q'; ls\n\n");
  // The marker is absent, so "$(touch ...)" was passed as text and never evaluated.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Launcher, StartDetachesTheProgramAndLeavesNothingToReap) {
  TempDir dir;
  fs::path out = dir.path() / "started";
  // Writes its parent and its session once this process has returned from Start.
  fs::path script = Script(dir.path(), "late",
                           "sleep 0.2\ncut -d' ' -f4,6 /proc/$$/stat > \"$VELTO_OUT.tmp\"\n"
                           "printf 'args:%s|%s\\n' \"$1\" \"$2\" >> \"$VELTO_OUT.tmp\"\nmv \"$VELTO_OUT.tmp\" \"$VELTO_OUT\"\n");
  velto::testing::ScopedEnv env("VELTO_OUT", out.c_str());
  ASSERT_TRUE(NewSystemLauncher()->Start({script.string(), "one two", "--x"}));
  EXPECT_TRUE(NoChildren());  // the intermediate child is already reaped
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
  std::string text = ReadAll(out);
  EXPECT_NE(text.find("args:one two|--x"), std::string::npos) << text;
  long ppid = 0, sid = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%ld %ld", &ppid, &sid), 2) << text;
  // The program's parent is not this process, so the program was handed off rather than kept as a
  // direct child.
  EXPECT_NE(ppid, static_cast<long>(::getpid()));
  // It also runs in its own session, away from the test's session.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_TRUE(NoChildren());
}

TEST(Launcher, StartReportsAProgramThatCannotRun) {
  TempDir dir;
  auto launcher = NewSystemLauncher();
  auto missing = launcher->Start({"velto-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start velto-no-such-program: program not found");
  fs::path plain = dir.path() / "not-executable";
  WriteAll(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  auto refused = launcher->Start({plain.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot start " + plain.string() + ": permission denied");
  EXPECT_TRUE(NoChildren());
}

// Output to a file, one descriptor handed on under its own number, a working directory; every
// other descriptor of this process stays here.
TEST(Launcher, StartDetachedHandsOnOutputDescriptorsAndADirectory) {
  TempDir dir;
  fs::path out = dir.path() / "out";
  fs::path seven = dir.path() / "seven";
  fs::path done = dir.path() / "done";
  fs::path script = Script(dir.path(), "show",
                           "pwd\necho to-seven >&7\nls /proc/$$/fd | tr '\\n' ' '\necho\n"
                           "touch \"$VELTO_DONE\"\n");
  velto::testing::ScopedEnv env("VELTO_DONE", done.c_str());
  // Both files are close-on-exec, yet their contents show they still reach the program through
  // output_fd and through the pass mapping to descriptor 7.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int seven_fd = ::open(seven.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int kept_here = ::open("/dev/null", O_RDONLY);  // not close-on-exec, and still not passed on
  fs::path cwd = dir.path() / "work dir";
  fs::create_directories(cwd);
  DetachedOptions options;
  options.output_fd = out_fd;
  options.pass = {{seven_fd, 7}};
  options.cwd = cwd.string();
  ASSERT_TRUE(StartDetached({"/bin/sh", script.string()}, options));
  ::close(out_fd);
  ::close(seven_fd);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(done); }));
  std::string text = ReadAll(out);
  // pwd prints the working directory first, and the directory name contains a space.
  EXPECT_TRUE(text.starts_with(cwd.string() + "\n")) << text;
  EXPECT_EQ(ReadAll(seven), "to-seven\n");
  // The program's descriptor list, space separated, must not contain kept_here's number, although
  // that descriptor lacks close-on-exec.
  EXPECT_EQ(text.find(" " + std::to_string(kept_here) + " "), std::string::npos) << text;

  DetachedOptions elsewhere;
  // A missing working directory fails the start, and the error names the program with the errno
  // text.
  elsewhere.cwd = (dir.path() / "missing").string();
  auto refused = StartDetached({"/bin/sh", script.string()}, elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot start /bin/sh: no such file or directory");
  DetachedOptions over_stdio;
  // Mapping a descriptor onto 2 would replace standard error, and the start is refused.
  over_stdio.pass = {{kept_here, 2}};
  EXPECT_FALSE(StartDetached({"/bin/sh", script.string()}, over_stdio));
  ::close(kept_here);
  EXPECT_TRUE(NoChildren());
}

// A variable this process set for itself only reaches no program it starts, whichever way it
// starts it; the rest of its environment does.
TEST(Launcher, VariablesKeptFromChildrenReachNoProgram) {
  TempDir dir;
  velto::testing::ScopedEnv own("VELTO_TEST_OWN_ONLY", "mine");
  velto::testing::ScopedEnv shared("VELTO_TEST_SHARED", "everyone's");
  KeepFromChildren("VELTO_TEST_OWN_ONLY");
  // "${VAR+set}" expands to nothing only when VAR is unset, so the check passes only if the kept
  // variable is absent and the shared one holds its exact value.
  const std::string check = "[ -z \"${VELTO_TEST_OWN_ONLY+set}\" ] && [ \"$VELTO_TEST_SHARED\" = \"everyone's\" ]";
  auto launcher = NewSystemLauncher();
  EXPECT_TRUE(launcher->Run({"/bin/sh", "-c", check}, std::chrono::seconds(10)));
  // This variable is never set, so the "-n" test fails; a passing check therefore means a real
  // absence, not a check that cannot fail.
  EXPECT_FALSE(launcher->Run({"/bin/sh", "-c", "[ -n \"$VELTO_TEST_SHARED_NOT\" ]"}, std::chrono::seconds(10)))
      << "the check itself tells a missing variable";
  EXPECT_TRUE(launcher->StartWatched({"/bin/sh", "-c", check}, std::chrono::seconds(10)));
  const fs::path done = dir.path() / "done";
  // With "sh -c", the argument after the script becomes $0, so done is touched only when the check
  // passes in the detached program.
  ASSERT_TRUE(StartDetached({"/bin/sh", "-c", check + " && touch \"$0\"", done.string()}));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(done); }));
  // The variable is withheld only from children; this process still sees its own value.
  EXPECT_STREQ(std::getenv("VELTO_TEST_OWN_ONLY"), "mine");
}

TEST(Launcher, FindProgramSearchesPathButNeverTheWorkingDirectory) {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  Script(bin, "velto-probe", "exit 0\n");
  Script(dir.path(), "velto-here", "exit 0\n");
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    // The empty PATH entries (leading and doubled colons) would mean the current directory to a
    // shell; here the current directory holds velto-here.
    velto::testing::ScopedEnv path("PATH", (":" + bin.string() + "::").c_str());
    EXPECT_EQ(FindProgram("velto-probe").value_or(""), (bin / "velto-probe").string());
    EXPECT_FALSE(FindProgram("velto-here"));
    // A name containing a slash skips the search and is returned as given.
    EXPECT_EQ(FindProgram("./velto-here").value_or(""), "./velto-here");
  }
  fs::current_path(old);
}

}  // namespace
}  // namespace velto
