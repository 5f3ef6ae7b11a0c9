/*
 * Starts and stops the child processes of a private X session and reads back what its screen
 * shows. SpawnRaw forks each child into a process group of its own, with the caller's environment
 * overlaid by extra variables; Spawn, WaitExit and Kill build on it, and each sets the pid to -1
 * once the child is reaped, so a second Kill does nothing. The constructor starts Xvfb and reads
 * its display number from a pipe, starts dbus-daemon and reads the bus address the same way, and
 * only then starts openbox, whose environment needs both. The destructor stops them in reverse,
 * and Screen parses the framebuffer file Xvfb keeps into an RGB picture.
 */
#include "shell/x11_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace velto::testing {

extern "C" char** environ;

namespace {

// Reads one line from fd within the deadline.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  // Switches fd to non-blocking so the loop can poll against the deadline. It returns the text up
  // to the newline, or whatever arrived before end of file or the time-out; an empty result means
  // nothing arrived.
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
  // Inherited variables whose name is also in env are dropped, so env replaces them rather than
  // adding a second entry.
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
  // Taken before fork: PR_SET_PDEATHSIG only fires for a parent that dies after it is set, so the
  // child compares getppid() with this to catch a parent that died in between.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets Kill signal -pid and reach whatever this child starts in turn.
    setpgid(0, 0);
    // A test that crashes takes what it started with it, instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // With out_fd -1, stdout and stderr stay as inherited.
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Closes every descriptor from 3 to 1023 except keep_fd, the pipe end through which Xvfb or
    // dbus-daemon writes its line back.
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
  // O_CLOEXEC keeps other children from inheriting this descriptor; the copies dup2 makes in the
  // child are not close-on-exec, so the output survives exec.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  c.pid = SpawnRaw(argv, env, fd, -1);
  ::close(fd);
  return c;
}

// Polls every 20 ms with WNOHANG. A child ended by a signal gives 128 plus its number, so SIGKILL
// gives 137, and a failed exec gives 127.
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
  // The group first, then the pid alone for a child that has not reached setpgid yet; waitpid then
  // blocks until it is reaped.
  kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

// Any failure returns early with display_ still empty, so ok() reports false.
X11Session::X11Session(const std::filesystem::path& dir, int width, int height) : dir_(dir) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  int log = ::open((dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::filesystem::create_directories(dir / "framebuffer");
  // -displayfd lets Xvfb choose a free display and write its number to fds[1]; -fbdir keeps the
  // screen in a file there, which Screen reads.
  xvfb_.pid = SpawnRaw({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                        "-nolisten", "tcp", "-noreset", "-fbdir", (dir / "framebuffer").string()},
                       {}, log, fds[1]);
  ::close(log);
  ::close(fds[1]);
  // The write end was closed just before, so ReadLine sees end of file at once if Xvfb exits
  // without writing.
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
  // Replaces the directory's permissions with read, write and search for the owner only.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  dbus_.pid = SpawnRaw({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--print-address=" + std::to_string(bus_pipe[1])},
                       {{"XDG_RUNTIME_DIR", runtime.string()}}, log, bus_pipe[1]);
  ::close(log);
  ::close(bus_pipe[1]);
  // bus_ stays empty if the daemon wrote nothing; ok() is still true, and Env then leaves out
  // DBUS_SESSION_BUS_ADDRESS.
  bus_ = ReadLine(bus_pipe[0], std::chrono::seconds(60));
  ::close(bus_pipe[0]);

  // Set after the bus is read, so the Env() passed to openbox carries both variables.
  display_ = ":" + number;
  openbox_ = Spawn({"openbox", "--sm-disable"}, Env(), dir / "openbox.log");
}

X11Session::~X11Session() {
  Kill(compositor_);
  Kill(openbox_);
  Kill(dbus_);
  if (xvfb_.pid > 0) {
    // Xvfb alone gets SIGTERM and up to 10 s to exit before it is killed.
    kill(xvfb_.pid, SIGTERM);
    Child c = xvfb_;
    if (WaitExit(c, std::chrono::seconds(10)) < 0) Kill(c);
  }
}

bool X11Session::StartCompositor() {
  if (!ok()) return false;
  compositor_ = Spawn({"xcompmgr"}, Env(), dir_ / "xcompmgr.log");
  // It runs once it has taken the screen's compositing selection.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // After a fixed second, waitpid with WNOHANG returns 0 only while xcompmgr still runs; one that
  // already exited gives false.
  return compositor_.pid > 0 && waitpid(compositor_.pid, nullptr, WNOHANG) == 0;
}

void X11Session::StopCompositor() { Kill(compositor_); }

namespace {

// The caller must make sure the four bytes from at lie within data.
std::uint32_t Be32(const std::string& data, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The 8-bit value of the channel `mask` selects in `pixel`.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
  // With mask 0xff0000 the shift is 16 and max 255, so the byte comes out as it is; with a 5-bit
  // mask 0x1f, a value of 31 scales to 255.
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::optional<ScreenImage> X11Session::Screen() const {
  // The file is an X window dump: a header of 32-bit big-endian fields, a colour map, pixels.
  std::ifstream in(dir_ / "framebuffer" / "Xvfb_screen0", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fewer than 100 bytes cannot hold the header fields read below, the last of which sits at
  // offset 76.
  if (data.size() < 100) return std::nullopt;
  const std::uint32_t header = Be32(data, 0), width = Be32(data, 16), height = Be32(data, 20),
                      byte_order = Be32(data, 28), bits = Be32(data, 44), stride = Be32(data, 48),
                      red = Be32(data, 56), green = Be32(data, 60), blue = Be32(data, 64),
                      colours = Be32(data, 76);
  // The pixels follow the header and the colour map, whose entries take 12 bytes each.
  const std::size_t start = header + static_cast<std::size_t>(colours) * 12;
  // Only 32 bits per pixel are handled, and the file must hold stride times height bytes after
  // start.
  if (bits != 32 || data.size() < start + static_cast<std::size_t>(stride) * height) return std::nullopt;
  ScreenImage img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = start + static_cast<std::size_t>(y) * stride + x * 4;
      std::uint32_t p = 0;
      for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte = static_cast<unsigned char>(data[at + i]);
        // The four bytes are assembled into one value, in the order byte_order gives, before the
        // masks pick the channels out.
        p |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (3 - i));  // 0: least significant first
      }
      std::uint8_t* out = &img.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = Channel(p, red);
      out[1] = Channel(p, green);
      out[2] = Channel(p, blue);
    }
  }
  return img;
}

bool ScreenImage::SavePpm(const std::filesystem::path& path, int x, int y, int w, int h) const {
  x = std::max(0, x);
  y = std::max(0, y);
  w = std::min(w, width - x);
  h = std::min(h, height - y);
  // A region that lies wholly outside the picture writes nothing and returns false.
  if (w <= 0 || h <= 0) return false;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << ' ' << h << "\n255\n";
  for (int row = y; row < y + h; ++row) {
    out.write(reinterpret_cast<const char*>(&rgb[(static_cast<std::size_t>(row) * width + x) * 3]), w * 3);
  }
  return static_cast<bool>(out);
}

std::map<std::string, std::string> X11Session::Env() const {
  std::map<std::string, std::string> env{{"DISPLAY", display_}};
  if (!bus_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  return env;
}

}  // namespace velto::testing
