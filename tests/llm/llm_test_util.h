// Helpers of the text-refinement tests: a recording event sink, settings held in memory, a
// free port, an install layout and condition waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "llm/settings_provider.h"
#include "support/pulse_env.h"
#include "support/test_support.h"
#include "util/event_sink.h"

namespace velto::llm::testing {

class RecordingSink : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }

  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto& [name, payload] : Events()) names.push_back(name);
    return names;
  }

  // Number of events with this name and, when given, this "status" member.
  int Count(const std::string& name, const std::string& status = "") {
    int n = 0;
    for (auto& [event, payload] : Events()) {
      if (event != name) continue;
      if (!status.empty() && !(payload.is_object() && payload.value("status", "") == status)) continue;
      ++n;
    }
    return n;
  }

  // Waits (generously) until `count` events with the name (and status) have arrived.
  bool WaitFor(const std::string& name, const std::string& status = "", int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      int n = 0;
      for (auto& [event, payload] : events_) {
        if (event != name) continue;
        if (!status.empty() && !(payload.is_object() && payload.value("status", "") == status)) continue;
        ++n;
      }
      return n >= count;
    });
  }

  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

class FakeSettings : public SettingsProvider {
 public:
  std::string override_personality;
  std::map<std::string, std::string> selected;                            // key -> personality
  std::map<std::pair<std::string, std::string>, std::string> custom;      // (key, personality)
  std::set<std::string> app_contexts;                                     // bundle ids
  std::vector<std::string> has_app_context_calls;
  int custom_prompt_calls = 0;

  std::string GetActiveOverridePersonality() override { return override_personality; }
  PromptLookup GetCustomPersonalityPrompt(const std::string& key, const std::string& personality) override {
    auto it = custom.find({key, personality});
    if (it == custom.end() || it->second.empty()) return {};
    return {it->second, true};
  }
  PromptLookup GetCustomPrompt(const std::string&) override {
    ++custom_prompt_calls;
    return {};
  }
  std::string GetSelectedPersonality(const std::string& key) override {
    auto it = selected.find(key);
    return it == selected.end() ? "" : it->second;
  }
  bool HasAppContext(const std::string& bundle_id) override {
    has_app_context_calls.push_back(bundle_id);
    return app_contexts.contains(bundle_id);
  }
};

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline std::string Trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Whether a process id still names a process (reaped processes do not).
inline bool ProcessGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A server program started in `dir` the way a Velto that then crashed left it behind: a child
// of this test (so that the test can reap it), running `exe` itself.
inline pid_t StartLeftover(const std::filesystem::path& exe, const std::filesystem::path& dir,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(), exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return velto::testing::SpawnCommand(argv);
}

// Kills and reaps a child of this test still running when the object goes (a test that failed
// half-way), so that nothing it started outlives it.
class EndChildOnExit {
 public:
  explicit EndChildOnExit(pid_t pid) : pid_(pid) {}
  ~EndChildOnExit() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  EndChildOnExit(const EndChildOnExit&) = delete;
  EndChildOnExit& operator=(const EndChildOnExit&) = delete;

 private:
  pid_t pid_;
};

// Waits up to `limit` for a child of this test to end and reaps it: its wait status, or -1.
inline int Reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int status = -1;
  WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  return status;
}

// Writes ~/.velto's record of a server process, as the service keeps it.
inline void WritePidFile(const std::filesystem::path& file, pid_t pid, unsigned long long start) {
  std::filesystem::create_directories(file.parent_path());
  velto::testing::WriteAll(file, std::to_string(pid) + " " + std::to_string(start) + "\n");
}

}  // namespace velto::llm::testing
