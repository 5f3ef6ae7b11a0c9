// A private X display for desktop tests: Xvfb on a free display number (chosen by Xvfb itself
// through -displayfd), optionally the openbox window manager and a D-Bus session bus. DISPLAY
// (and DBUS_SESSION_BUS_ADDRESS) point at them while the object lives; everything is stopped
// when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::testing::x11env {

// A child process started from an argument vector (never through a shell).
class Child {
 public:
  struct Options {
    bool pipe_stdin = false;   // write with WriteStdin, end with CloseStdin
    bool pipe_stdout = false;  // read with ReadLine / ReadAll
    std::map<std::string, std::string> env{};  // set in the child only
    int pass_fd = -1;          // an extra descriptor the child inherits
    bool quiet = false;        // standard output and error to /dev/null
  };
  Child() = default;
  Child(const std::vector<std::string>& argv, Options options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool WriteStdin(const std::string& data);
  void CloseStdin();
  // One line of standard output without its line feed; none at end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything on standard output until its end (or the time-out), unread lines included.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Waits for the exit; the exit status, or -1 on time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended within a few seconds; reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a command to its end (at most `timeout`) and collects its standard output.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::string& input = "");

// Polls `condition` until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct X11EnvOptions {
  bool window_manager = true;
  bool dbus = false;
  std::string screen = "1280x1024x24";
  std::vector<std::string> disabled_extensions{};  // Xvfb offers these not ("XTEST")
};

class X11Env {
 public:
  explicit X11Env(X11EnvOptions options = {});
  ~X11Env();
  X11Env(const X11Env&) = delete;
  X11Env& operator=(const X11Env&) = delete;

  // Empty when everything started; otherwise what failed.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  const std::string& display() const { return display_; }

 private:
  void Start(const X11EnvOptions& options);

  std::string error_;
  std::string display_;
  std::string config_dir_;
  std::string bus_dir_;  // the bus's services' runtime directory
  Child xvfb_, wm_, dbus_;
  std::optional<std::string> old_display_, old_dbus_;
};

}  // namespace velto::testing::x11env
