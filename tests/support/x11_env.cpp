/*
 * Starts child processes and a private X session for tests, and cleans up after them. Child forks
 * a program into its own process group, can connect pipes to its standard input and output, and
 * owns its pid and pipe ends until Wait or Stop reaps it; Run and WaitUntil build one-off commands
 * and polling loops on top of it. X11Env starts Xvfb and reads the display number it reports
 * through a pipe. It can then start dbus-daemon, whose bus address it reads the same way, and
 * openbox, waiting until that publishes its client list. It points DISPLAY and
 * DBUS_SESSION_BUS_ADDRESS at them, and its destructor stops them in reverse order, removes the
 * temporary directories and restores the saved variables.
 */
#include "support/x11_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace velto::testing::x11env {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Clamped at 0 because poll treats a negative timeout as "wait forever", while 0 returns at once;
// a deadline already passed therefore means one non-blocking check.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Setting fd to -1 makes repeated calls harmless, e.g. Stop after Wait, or the destructor after
// CloseStdin, never closes the same number twice.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Both pipes are made close-on-exec, so no end leaks into the program; the copies dup2 puts on
// descriptors 0 and 1 lose that flag and survive exec. When a pipe or fork fails, pid_ stays -1
// and started() is false.
Child::Child(const std::vector<std::string>& argv, Options options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  // The pointers refer to `argv`'s own strings, which outlive the exec in the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
    if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
    // Applied after the pipe's dup2, so `quiet` wins over `pipe_stdout`: the output goes to
    // /dev/null.
    if (options.quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
    }
    // pass_fd was made close-on-exec by pipe2; clearing the flag in the child only lets exactly
    // this descriptor reach the program, whose argument names its number (-displayfd,
    // --print-address).
    if (options.pass_fd >= 0) ::fcntl(options.pass_fd, F_SETFD, 0);
    // Runs after fork, so only the child's environment changes; execvp passes it on.
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it still holds out[1], reading out[0] would never
  // see end of file after the child exits.
  CloseFd(in[0]);
  CloseFd(out[1]);
  // fork failed: nothing will use the parent's ends either.
  if (pid < 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    return;
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

Child::~Child() { Stop(); }

// Members start at their defaults (-1), so the Stop inside the assignment has nothing to stop.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

// Stops whatever this object ran before taking over the other's process and descriptors; the other
// is left at -1, so its destructor does nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

// write may take only part of the data, so it loops; EINTR retries. Empty data returns true
// without a call; a closed stdin (-1) makes write fail and returns false.
bool Child::WriteStdin(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }

// Lines already in buffer_ are returned before anything is read. On end of output the descriptor
// is closed and the loop runs again, so a trailing piece without a line feed is not returned but
// stays for ReadAll: with output "a\nb", the first call gives "a", the second none, and ReadAll
// then gives "b".
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    // The wait is recomputed each pass, so an interrupted poll does not restart the full time-out.
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Time-out (0) or a poll error: the buffered partial line is kept for the next call.
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // 0 is end of file and negative a read error; both close the descriptor and let the loop look
    // at the buffer once more.
    if (n <= 0) {
      CloseFd(stdout_fd_);
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// On time-out it returns what arrived so far and leaves the descriptor open; either way buffer_ is
// handed over and emptied.
std::string Child::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stdout_fd_ >= 0) {
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      CloseFd(stdout_fd_);
      break;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return std::exchange(buffer_, std::string());
}

// Polls waitpid every 2 ms rather than blocking, so the time-out holds. A signal death is reported
// as 128 plus the signal, e.g. SIGTERM (15) gives 143.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      CloseFd(stdin_fd_);
      CloseFd(stdout_fd_);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      Stop();
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// stdin is closed first so a child reading it sees end of input; SIGTERM follows, and after 5 s
// SIGKILL with a blocking waitpid. A waitpid error also ends the loop. pid_ becomes -1, so later
// calls only close descriptors.
void Child::Stop() {
  CloseFd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
  }
  CloseFd(stdout_fd_);
}

// Input is written and closed before any output is read. ReadAll and Wait share one deadline; Wait
// gets an extra second, so a child that ends its output right at the deadline can still exit. When
// the start fails, exit_code stays -1 and output empty.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& input) {
  Child c(argv, {.pipe_stdin = true, .pipe_stdout = true});
  RunResult r;
  if (!c.started()) return r;
  c.WriteStdin(input);
  c.CloseStdin();
  const auto deadline = Clock::now() + timeout;
  r.output = c.ReadAll(std::chrono::milliseconds(MillisLeft(deadline)));
  r.exit_code = c.Wait(std::chrono::milliseconds(MillisLeft(deadline)) + 1s);
  return r;
}

// The condition is tested before the deadline, so it runs at least once even with a zero time-out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Saved before Start overwrites them, so the destructor can restore them; Start's failures only
// set error_, and the destructor still cleans up what did start.
X11Env::X11Env(X11EnvOptions options) {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_dbus_ = b;
  Start(options);
}

// Xvfb picks a free display and writes its number and a line feed to the descriptor named by
// -displayfd; it is read a byte at a time until the line feed, end of file or 60 s. For "1\n" the
// display becomes ":1".
void X11Env::Start(const X11EnvOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen,
                                   "-nolisten", "tcp", "-noreset"};
  for (const std::string& e : options.disabled_extensions) {
    argv.push_back("-extension");
    argv.push_back(e);
  }
  // The parent's write end is closed next, so if Xvfb dies without writing, read returns end of
  // file instead of waiting out the 60 s.
  xvfb_ = Child(argv, {.pass_fd = fds[1]});
  ::close(fds[1]);
  std::string number;
  const auto deadline = Clock::now() + 60s;
  while (xvfb_.started()) {
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // Empty when Xvfb did not start, closed the pipe or missed the deadline; a still-running Xvfb is
  // stopped by the destructor.
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  // setenv changes this whole process, so dbus-daemon, openbox and the xprop checks started
  // afterwards inherit DISPLAY.
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);

  if (options.dbus) {
    int dfds[2];
    if (::pipe2(dfds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // The services the bus starts get a runtime directory of this session's own: the
    // accessibility bus puts its socket there (else in $HOME/.cache, which sessions running side
    // by side share, and one session's launcher then takes over another's socket).
    char bus_tmpl[] = "/tmp/velto-bus-XXXXXX";
    if (::mkdtemp(bus_tmpl) == nullptr) {
      ::close(dfds[0]);
      ::close(dfds[1]);
      error_ = "mkdtemp failed";
      return;
    }
    bus_dir_ = bus_tmpl;
    // --print-address writes the bus address and a line feed to the passed descriptor, read below
    // like Xvfb's number. XDG_RUNTIME_DIR is set in the daemon only and reaches the services it
    // starts.
    dbus_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=" + std::to_string(dfds[1])},
                  {.env = {{"XDG_RUNTIME_DIR", bus_dir_}}, .pass_fd = dfds[1]});
    ::close(dfds[1]);
    std::string address;
    // An address that does not arrive within 30 s counts as a failed start.
    const auto dbus_deadline = Clock::now() + 30s;
    while (dbus_.started()) {
      pollfd p{dfds[0], POLLIN, 0};
      int r = ::poll(&p, 1, MillisLeft(dbus_deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char c;
      if (::read(dfds[0], &c, 1) != 1 || c == '\n') break;
      address += c;
    }
    ::close(dfds[0]);
    if (address.empty()) {
      error_ = "dbus-daemon did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  if (options.window_manager) {
    char tmpl[] = "/tmp/velto-openbox-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    config_dir_ = tmpl;
    // No key or mouse bindings of its own, so it never competes for the tests' keys.
    std::ofstream(config_dir_ + "/rc.xml")
        << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
           "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>"
           "<keyboard></keyboard><mouse></mouse></openbox_config>\n";
    // Its own data directories, whatever a test points XDG_DATA_* at.
    wm_ = Child({"openbox", "--sm-disable", "--config-file", config_dir_ + "/rc.xml"},
                {.env = {{"XDG_DATA_HOME", config_dir_}, {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                         {"XDG_CONFIG_HOME", config_dir_}}});
    // The client list is published at the end of openbox's start-up, after which it handles
    // new windows; a window mapped earlier may be ignored.
    bool ready = WaitUntil(
        [] {
          // Each check is limited to 10 s and retried every 5 ms for up to 60 s; "window id" is
          // looked for in the _NET_SUPPORTING_WM_CHECK output, and the client list property must
          // be there as well.
          auto r = Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST"}, 10s);
          return r.exit_code == 0 && r.output.find("window id") != std::string::npos &&
                 r.output.find("_NET_CLIENT_LIST(WINDOW)") != std::string::npos;
        },
        60s);
    if (!ready) {
      error_ = "openbox did not start";
      return;
    }
  }
}

// Stops the processes in the reverse of their start order. remove_all is given an error_code so a
// failed removal cannot throw out of the destructor. Variables that were unset before are unset
// again.
X11Env::~X11Env() {
  wm_.Stop();
  dbus_.Stop();
  xvfb_.Stop();
  for (const std::string& dir : {config_dir_, bus_dir_}) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (old_display_) {
    ::setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  if (old_dbus_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_dbus_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace velto::testing::x11env
