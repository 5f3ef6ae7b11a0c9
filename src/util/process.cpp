#include "util/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>

#include "util/launch.h"

namespace velto {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(std::format("read /proc/self/exe: {}", ec.message()));
  return exe;
}

Status RelaunchAfterExit(const std::filesystem::path& exe, pid_t wait_for, std::chrono::milliseconds limit) {
  if (::access(exe.c_str(), X_OK) != 0) return Fail(std::format("{}: {}", exe.string(), std::strerror(errno)));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, wait_for, 0));
  if (pidfd < 0) return Fail(std::format("pidfd_open {}: {}", wait_for, std::strerror(errno)));
  // Everything the helpers use is made before the fork: after it only async-signal-safe calls.
  const std::string path = exe.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int timeout_ms = static_cast<int>(std::min<long long>(limit.count(), 0x7FFFFFFF));
  ChildEnvironment env;
  pid_t first = ::fork();
  if (first < 0) {
    int err = errno;
    ::close(pidfd);
    return Fail(std::format("fork: {}", std::strerror(err)));
  }
  if (first == 0) {
    // The first child only forks the helper and ends, so that the helper belongs to no one
    // here and is never left as a zombie of this process.
    pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    ::setsid();
    if (::dup2(pidfd, 3) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);  // the display, the session bus, locks: none kept
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    pollfd p{3, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) ::_exit(1);  // the old process did not end in time: start nothing
    ::close(3);
    ::execve(argv[0], argv, env.Pointers());
    ::_exit(127);
  }
  ::close(pidfd);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("cannot start the relaunch helper");
  return Ok();
}

}  // namespace velto
