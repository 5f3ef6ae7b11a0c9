#include "llm/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "util/concurrency/one_shot.h"
#include "util/concurrency/serial_worker.h"
#include "util/launch.h"

namespace velto::llm {
namespace {

namespace fs = std::filesystem;

// A descriptor closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Launch {
  int output_fd = -1;  // standard output; -1: the null device
  int error_fd = -1;   // standard error; -1: the null device
  bool die_with_parent = false;
};

// Forks and executes `exe` (argv, never a shell) in `cwd` with the inherited environment (less
// what this process set for itself only: ChildEnvironment),
// default signal handling, standard input from the null device and no descriptor but the three
// standard ones. An exec that fails is reported (the child is then reaped).
Result<pid_t> ForkExec(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                       const Launch& launch) {
  // Everything the child uses is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(exe.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string exe_path = exe.string();
  const std::string dir = cwd.string();

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return Fail(ErrnoText(errno));
  const int out = launch.output_fd >= 0 ? launch.output_fd : null_fd.get();
  const int err = launch.error_fd >= 0 ? launch.error_fd : null_fd.get();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoText(errno));
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const int max_fd = DescriptorLimit();
  const pid_t parent = ::getpid();
  ChildEnvironment env;

  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoText(errno));
  if (pid == 0) {
    if (launch.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before the signal was asked for.
      if (::getppid() != parent) ::_exit(127);
    }
    // Every other descriptor closes at exec (the report pipe with them, telling the parent the
    // exec succeeded).
    PrepareChildForExec(max_fd);
    // The sources are all above 2, so placing one never overwrites another.
    bool placed = ::dup2(null_fd.get(), 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0;
    if (placed && ::chdir(dir.c_str()) == 0) ::execve(exe_path.c_str(), argv.data(), env.Pointers());
    int error = errno;
    ssize_t n = ::write(report_write.get(), &error, sizeof error);
    static_cast<void>(n);
    ::_exit(127);
  }
  report_write.Reset();
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoText(exec_error));
  }
  return pid;
}

// The thread that starts every server process, for the life of this process (never joined, so
// never ended before the process itself).
SerialWorker& SpawnThread() {
  static auto* worker = new SerialWorker();
  return *worker;
}

}  // namespace

Result<std::shared_ptr<ServerProcess>> ServerProcess::Spawn(const fs::path& exe, const std::vector<std::string>& args,
                                                            const fs::path& cwd) {
  auto outcome = std::make_shared<OneShot<Result<std::shared_ptr<ServerProcess>>>>();
  SpawnThread().Post([outcome, exe, args, cwd] {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      outcome->Set(Fail(ErrnoText(errno)));
      return;
    }
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    auto pid = ForkExec(exe, args, cwd, {.output_fd = -1, .error_fd = write_end.get(), .die_with_parent = true});
    if (!pid) {
      outcome->Set(std::unexpected(pid.error()));
      return;
    }
    outcome->Set(std::shared_ptr<ServerProcess>(new ServerProcess(*pid, read_end.Release())));
  });
  return outcome->Wait();
}

Result<std::string> ProgramOutput(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                                  std::chrono::milliseconds limit) {
  constexpr std::size_t kMaxOutput = 1 << 20;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoText(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  auto pid = ForkExec(exe, args, cwd, {.output_fd = write_end.get(), .error_fd = write_end.get()});
  write_end.Reset();
  if (!pid) return std::unexpected(pid.error());

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool timed_out = false;
  char buffer[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of its output
    if (output.size() < kMaxOutput) output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - output.size()));
  }
  if (timed_out) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Fail("no answer within " + std::to_string(limit.count()) + " ms");
  return output;
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The name in parentheses may hold anything; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (!in || close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The state is the third field, the start time the twenty-second.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<fs::path> ProcessExecutable(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string text = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  Fd fd(pidfd);
  pollfd p{fd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

ServerProcess::~ServerProcess() {
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

Status ServerProcess::Kill() {
  std::lock_guard lock(mu_);
  if (exited_) return Ok();
  if (kill(pid_, SIGKILL) != 0) return Fail(ErrnoText(errno));
  return Ok();
}

void ServerProcess::Watch(const std::function<void(std::string_view)>& on_output,
                          const std::function<void()>& on_exit) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  char buffer[65536];
  auto read_output = [&](bool drain) {
    while (stderr_fd_ >= 0) {
      ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
      if (n > 0) {
        if (on_output) on_output(std::string_view(buffer, static_cast<size_t>(n)));
        if (!drain) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close(stderr_fd_);  // end of output, or an error
      stderr_fd_ = -1;
      return;
    }
  };

  while (true) {
    pollfd fds[2];
    int count = 0;
    if (stderr_fd_ >= 0) fds[count++] = {stderr_fd_, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    // Without a process descriptor the exit is polled for.
    int timeout = pidfd >= 0 ? 1000 : 50;
    int rc = poll(fds, static_cast<nfds_t>(count), timeout);
    if (rc > 0 && stderr_fd_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) read_output(false);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      std::string text = info.si_code == CLD_EXITED ? "exit status " + std::to_string(info.si_status)
                                                    : "signal " + std::to_string(info.si_status);
      if (stderr_fd_ >= 0) {
        fcntl(stderr_fd_, F_SETFL, fcntl(stderr_fd_, F_GETFL) | O_NONBLOCK);
        read_output(true);
      }
      {
        std::lock_guard lock(mu_);
        exited_ = true;
        exit_text_ = std::move(text);
      }
      cv_.notify_all();
      if (on_exit) on_exit();
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      cv_.notify_all();
      break;
    }
    if (rc < 0 && errno != EINTR) {
      // poll itself failed: fall back to a short pause so the loop cannot spin.
      usleep(50000);
    }
  }
  if (pidfd >= 0) close(pidfd);
}

bool ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return exited_; });
}

bool ServerProcess::exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

std::string ServerProcess::ExitText() {
  std::lock_guard lock(mu_);
  return exit_text_;
}

}  // namespace velto::llm
