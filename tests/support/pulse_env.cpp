#include "support/pulse_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <thread>

extern char** environ;

namespace velto::testing {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && extra.contains(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
            int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env_strings = MergedEnv(extra_env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An argument vector built element by element (brace-initialised vectors of strings trip a
// false -Wfree-nonheap-object warning in this compiler).
std::vector<std::string> Argv(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> argv;
  argv.reserve(parts.size());
  for (auto p : parts) argv.emplace_back(p);
  return argv;
}

// Whether a process that is not our child has ended (gone, or a zombie awaiting its reaper).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
               std::string* output) {
  if (argv.empty()) return -1;
  // A memory file rather than a pipe: a daemon that keeps the descriptor cannot block the reader.
  const int out_fd = output ? ::memfd_create("velto-command-output", MFD_CLOEXEC) : -1;
  const pid_t pid = Spawn(argv, extra_env, out_fd);
  const int rc = pid > 0 ? WaitExit(pid) : -1;
  if (out_fd >= 0) {
    ::lseek(out_fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_fd, buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    ::close(out_fd);
  }
  return rc;
}

pid_t SpawnCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
  if (argv.empty()) return -1;
  return Spawn(argv, extra_env, -1);
}

bool MakeSpeechWav(const std::string& text, const fs::path& out, int sample_rate, std::string* error) {
  TempDir tmp;
  const fs::path raw = tmp.path() / "speech.wav";
  std::string log;
  if (RunCommand(Argv({"espeak-ng", "-w", raw.string(), "--", text}), {}, &log) != 0) {
    if (error) *error = "espeak-ng failed: " + log;
    return false;
  }
  log.clear();
  if (RunCommand(Argv({"sox", raw.string(), "-r", std::to_string(sample_rate), "-c", "1", "-b", "16", out.string()}), {},
                 &log) != 0) {
    if (error) *error = "sox failed: " + log;
    return false;
  }
  return true;
}

PulseEnv::PulseEnv() {
  fs::create_directories(home_.path() / "config");
  runtime_env_.emplace("XDG_RUNTIME_DIR", runtime_.path().c_str());
  const std::map<std::string, std::string> server_env = {
      {"HOME", home_.path().string()},
      {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
  };
  std::string log;
  const int rc = RunCommand(Argv({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                             "--load=module-native-protocol-unix auth-anonymous=1",
                             "--load=module-null-sink sink_name=vmic"}),
                            server_env, &log);
  if (rc != 0) {
    error_ = "pulseaudio did not start (exit " + std::to_string(rc) + "): " + log;
    return;
  }
  const fs::path pid_file = runtime_.path() / "pulse" / "pid";
  WaitFor([&] { return fs::exists(pid_file); }, std::chrono::seconds(30));
  if (std::ifstream in(pid_file); in) in >> server_pid_;

  const bool ready = WaitFor(
      [] {
        std::string ignored;
        return RunCommand(Argv({"pactl", "info"}), {}, &ignored) == 0;
      },
      std::chrono::seconds(60));
  if (!ready) {
    error_ = "pulseaudio did not answer";
    Shutdown();
    return;
  }
  log.clear();
  if (RunCommand(Argv({"pactl", "set-default-source", std::string(kSink) + ".monitor"}), {}, &log) != 0) {
    error_ = "pactl set-default-source failed: " + log;
    Shutdown();
    return;
  }
  ok_ = true;
}

bool PulseEnv::SetMicrophone(bool connected) {
  if (!ok_) return false;
  std::string log;
  if (!connected) return RunCommand(Argv({"pactl", "unload-module", "module-null-sink"}), {}, &log) == 0;
  return RunCommand(Argv({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + kSink}), {}, &log) ==
             0 &&
         RunCommand(Argv({"pactl", "set-default-source", std::string(kSink) + ".monitor"}), {}, &log) == 0;
}

PulseEnv::~PulseEnv() {
  StopPlayback();
  Shutdown();
}

bool PulseEnv::StartPlayback(const fs::path& wav) {
  if (!ok_ || playback_pid_ > 0) return false;
  playback_pid_ = SpawnCommand(Argv({"paplay", "-d", kSink, wav.string()}));
  return playback_pid_ > 0;
}

bool PulseEnv::WaitPlayback() {
  if (playback_pid_ <= 0) return false;
  const int rc = WaitExit(playback_pid_);
  playback_pid_ = -1;
  return rc == 0;
}

void PulseEnv::StopPlayback() {
  if (playback_pid_ <= 0) return;
  ::kill(playback_pid_, SIGTERM);
  WaitExit(playback_pid_);
  playback_pid_ = -1;
}

void PulseEnv::Shutdown() {
  if (server_pid_ > 0) {
    // The daemon is not our child: ask it to end, then wait until it is gone.
    ::kill(server_pid_, SIGTERM);
    if (!WaitFor([&] { return ProcessGone(server_pid_); }, std::chrono::seconds(30))) {
      ::kill(server_pid_, SIGKILL);
    }
    server_pid_ = -1;
  }
  ok_ = false;
}

}  // namespace velto::testing
