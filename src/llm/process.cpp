#include "llm/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velto::llm {

Result<std::shared_ptr<ServerProcess>> ServerProcess::Spawn(const std::filesystem::path& exe,
                                                            const std::vector<std::string>& args,
                                                            const std::filesystem::path& cwd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoText(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(exe.string());
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return Fail(ErrnoText(rc));
  }
  return std::shared_ptr<ServerProcess>(new ServerProcess(pid, pipe_fds[0]));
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
