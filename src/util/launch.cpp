#include "util/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace velto {
namespace {

std::mutex g_kept_mu;  // a leaf; guards g_kept
std::set<std::string, std::less<>> g_kept;  // variables kept from children

// argv as the exec functions take it; the strings stay owned by `argv`.
std::vector<char*> ExecArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` until it ends; its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown status";
}

class SystemLauncher final : public Launcher {
 public:
  Status Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
    auto pid = Spawn(argv, false);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    Wait waited = WaitUpTo(*pid, limit, status);
    if (waited == Wait::kFailed) return FailWrap(argv[0], ErrnoText(status));
    if (waited == Wait::kRunning) {
      ::kill(*pid, SIGKILL);
      Reap(*pid);
      return Fail(argv[0] + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    return Ended(argv[0], status);
  }

  Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override {
    auto pid = Spawn(argv, true);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    Wait waited = WaitUpTo(*pid, watch, status);
    if (waited == Wait::kFailed) return FailWrap(argv[0], ErrnoText(status));
    if (waited == Wait::kRunning) {
      // Still running: a thread of its own waits for it, so that no zombie is left behind.
      std::thread([pid = *pid] { Reap(pid); }).detach();
      return Ok();
    }
    return Ended(argv[0], status);
  }

 private:
  // Starts argv with standard input and output on the null device, no other descriptor, default
  // signal handling; `own_session`: in a session of its own.
  static Result<pid_t> Spawn(const std::vector<std::string>& argv, bool own_session) {
    if (argv.empty()) return Fail("no program given");
    auto exe = FindProgram(argv[0]);
    if (!exe) return FailWrap("cannot start " + argv[0], exe.error());
    std::vector<char*> args = ExecArgs(argv);
    ChildEnvironment env;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, args.data(), env.Pointers());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return FailWrap("cannot start " + argv[0], ErrnoText(rc));
    return pid;
  }

  enum class Wait { kEnded, kRunning, kFailed };
  // Waits up to `limit` for `pid` to end. `status`: its wait status once ended, the errno of a
  // failed wait.
  static Wait WaitUpTo(pid_t pid, std::chrono::milliseconds limit, int& status) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return Wait::kEnded;
      if (done < 0 && errno != EINTR) {
        status = errno;
        return Wait::kFailed;
      }
      if (std::chrono::steady_clock::now() >= deadline) return Wait::kRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static Status Ended(const std::string& program, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    // 127 is what the child reports when the program could not be executed.
    return Fail(program + ": " + StatusText(status));
  }

 public:
  Status Start(const std::vector<std::string>& argv) override { return StartDetached(argv); }
};

constexpr int kHighFd = 64;

// Descriptors of StartDetached at kHighFd and above, closed when it returns.
class HighFds {
 public:
  ~HighFds() {
    for (int fd : fds_) ::close(fd);
  }
  // Moves `fd` up (the original is closed); -1 when that fails.
  int Own(int fd) {
    if (fd < 0) return -1;
    int high = Copy(fd);
    int err = errno;
    ::close(fd);
    errno = err;
    return high;
  }
  // A copy of `fd` up there; -1 when that fails.
  int Copy(int fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    if (high >= 0) fds_.push_back(high);
    return high;
  }
  void Close(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::unique_ptr<Launcher> NewSystemLauncher() { return std::make_unique<SystemLauncher>(); }

Status StartDetached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  if (argv.empty()) return Fail("no program given");
  auto exe = FindProgram(argv[0]);
  if (!exe) return FailWrap("cannot start " + argv[0], exe.error());
  auto cannot = [&](int err) { return FailWrap("cannot start " + argv[0], ErrnoText(err)); };
  for (const auto& [fd, number] : options.pass) {
    if (fd < 0 || number < 3 || number >= kHighFd) return Fail("cannot start " + argv[0] + ": bad descriptor");
  }
  std::vector<char*> args = ExecArgs(argv);

  // Everything the child works with sits at kHighFd and above (close-on-exec), so that placing
  // the program's descriptors below it overwrites none of them.
  HighFds fds;
  int null_fd = fds.Own(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return cannot(errno);
  int output = null_fd;
  if (options.output_fd >= 0 && (output = fds.Copy(options.output_fd)) < 0) return cannot(errno);
  std::vector<std::pair<int, int>> pass;
  for (const auto& [fd, number] : options.pass) {
    int copy = fds.Copy(fd);
    if (copy < 0) return cannot(errno);
    pass.emplace_back(copy, number);
  }
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return cannot(errno);
  int report_read = fds.Own(report[0]);
  int report_write = fds.Own(report[1]);
  if (report_read < 0 || report_write < 0) return cannot(errno);

  const int max_fd = DescriptorLimit();
  ChildEnvironment env;

  // Two forks: the intermediate child ends at once and is reaped here, so the program is
  // nobody's child in this process. Only async-signal-safe calls happen after fork.
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // Every other descriptor closes at exec; the report pipe stays open until then.
    PrepareChildForExec(max_fd);
    bool placed = ::dup2(null_fd, 0) >= 0 && ::dup2(output, 1) >= 0 && ::dup2(output, 2) >= 0;
    for (const auto& [fd, number] : pass) placed = placed && ::dup2(fd, number) >= 0;
    if (placed && (options.cwd.empty() || ::chdir(options.cwd.c_str()) == 0)) {
      ::execve(exe->c_str(), args.data(), env.Pointers());
    }
    int err = errno;
    ssize_t n = ::write(report_write, &err, sizeof err);
    static_cast<void>(n);
    ::_exit(127);
  }
  int fork_err = errno;
  fds.Close(report_write);
  if (child < 0) return cannot(fork_err);
  int status = Reap(child);
  int exec_err = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read, &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("cannot start " + argv[0] + ": fork failed");
  }
  if (got == static_cast<ssize_t>(sizeof exec_err)) return cannot(exec_err);
  return Ok();
}

int DescriptorLimit() {
  struct rlimit files {};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
             : 65536;
}

void PrepareChildForExec(int max_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void KeepFromChildren(const std::string& name) {
  std::lock_guard lock(g_kept_mu);
  g_kept.insert(name);
}

ChildEnvironment::ChildEnvironment() {
  {
    std::lock_guard lock(g_kept_mu);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (g_kept.contains(entry.substr(0, entry.find('=')))) continue;
      entries_.emplace_back(entry);
    }
  }
  pointers_.reserve(entries_.size() + 1);
  for (auto& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

Result<std::string> FindProgram(const std::string& argv0) {
  if (argv0.empty()) return Fail("no program given");
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty element would mean the working directory: never searched.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + argv0;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return Fail("program not found");
}

}  // namespace velto
