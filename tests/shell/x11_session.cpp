#include "shell/x11_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace velto::testing {

extern "C" char** environ;

namespace {

// Reads one line from fd within the deadline.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + timeout;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return line;
}

pid_t SpawnRaw(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               int out_fd, int keep_fd) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Child Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output) {
  Child c;
  c.output = output;
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  c.pid = SpawnRaw(argv, env, fd, -1);
  ::close(fd);
  return c;
}

int WaitExit(Child& child, std::chrono::milliseconds timeout) {
  if (child.pid <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      child.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill(child);
  return -1;
}

void Kill(Child& child) {
  if (child.pid <= 0) return;
  kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

X11Session::X11Session(const std::filesystem::path& dir, int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  int log = ::open((dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  xvfb_.pid = SpawnRaw({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                        "-nolisten", "tcp", "-noreset"},
                       {}, log, fds[1]);
  ::close(log);
  ::close(fds[1]);
  std::string number = ReadLine(fds[0], std::chrono::seconds(60));
  ::close(fds[0]);
  if (number.empty()) return;

  int bus_pipe[2];
  if (pipe(bus_pipe) != 0) return;
  log = ::open((dir / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The services the bus starts get a runtime directory of this session's own: the accessibility
  // bus puts its socket there (else in $HOME/.cache, which sessions running side by side share,
  // and one session's launcher then takes over another's socket).
  const std::filesystem::path runtime = dir / "bus-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  dbus_.pid = SpawnRaw({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--print-address=" + std::to_string(bus_pipe[1])},
                       {{"XDG_RUNTIME_DIR", runtime.string()}}, log, bus_pipe[1]);
  ::close(log);
  ::close(bus_pipe[1]);
  bus_ = ReadLine(bus_pipe[0], std::chrono::seconds(60));
  ::close(bus_pipe[0]);

  display_ = ":" + number;
  openbox_ = Spawn({"openbox", "--sm-disable"}, Env(), dir / "openbox.log");
}

X11Session::~X11Session() {
  Kill(openbox_);
  Kill(dbus_);
  if (xvfb_.pid > 0) {
    kill(xvfb_.pid, SIGTERM);
    Child c = xvfb_;
    if (WaitExit(c, std::chrono::seconds(10)) < 0) Kill(c);
  }
}

std::map<std::string, std::string> X11Session::Env() const {
  std::map<std::string, std::string> env{{"DISPLAY", display_}};
  if (!bus_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  return env;
}

}  // namespace velto::testing
