// How velto-web-harness answers calls while pages hold event streams open and slow clients
// send half a request, and what a call nested 100,000 deep does to it.
//
//   bench_harness [STREAMS=50] [HALF_SENT=40] [CALLS=20]
//
// Prints the latency of a GetAppVersion call (median and worst of CALLS) with nothing else
// open, with STREAMS event streams open, and with STREAMS streams plus HALF_SENT connections
// that sent half a request head and then nothing; then the answer to a call whose arguments
// nest 100,000 arrays and whether the harness is still alive and answering afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "util/fs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t Fnv1a(const std::string& text) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Answer {
  bool answered = false;
  std::string text;
  double ms = 0;
};

// One POST /__bridge/call on a new connection; waits at most `limit` for the whole answer.
Answer Call(int port, const std::string& token, const std::string& body, std::chrono::milliseconds limit) {
  Answer a;
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return a;
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string request = "POST /__bridge/call HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                        "\r\nX-Velto-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, request) || !SendAll(fd, body)) {
    ::close(fd);
    return a;
  }
  auto deadline = start + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.answered = !a.text.empty();
      break;
    }
    a.text.append(buf, static_cast<size_t>(n));
  }
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return a;
}

void Latency(const char* label, int port, const std::string& token, const std::string& body, int calls) {
  std::vector<double> ms;
  int unanswered = 0;
  for (int i = 0; i < calls; ++i) {
    Answer a = Call(port, token, body, std::chrono::seconds(30));
    if (!a.answered || a.text.find("0.0.") == std::string::npos) ++unanswered;
    ms.push_back(a.ms);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.2f ms, worst %8.2f ms", label, ms[ms.size() / 2], ms.back());
  if (unanswered > 0) std::printf(", %d of %d without an answer within 30 s", unanswered, calls);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 50;
  const int half_sent = argc > 2 ? std::atoi(argv[2]) : 40;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 20;
  auto home = velto::MakeTempDir("velto-bench-harness-");
  if (!home) return 1;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = VELTO_HARNESS, home_flag = "--home", home_dir = home->string();
  char* args[] = {exe.data(), home_flag.data(), home_dir.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string said;
  std::smatch m;
  const std::regex url_re(R"(VELTO_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+))");
  while (!std::regex_search(said, m, url_re)) {
    pollfd p{out[0], POLLIN, 0};
    char buf[512];
    ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::read(out[0], buf, sizeof buf) : -1;
    if (n <= 0) {
      std::fprintf(stderr, "the harness did not start\n");
      return 1;
    }
    said.append(buf, static_cast<size_t>(n));
  }
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  const std::string version_call = "{\"id\": " + std::to_string(Fnv1a("main.App.GetAppVersion")) + ", \"args\": []}";
  const std::string host = "127.0.0.1:" + std::to_string(port);

  Latency("call, nothing else open:", port, token, version_call, calls);

  std::vector<int> open_fds;
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    SendAll(fd, "GET /__bridge/events?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    open_fds.push_back(fd);
  }
  std::string label = "call, " + std::to_string(streams) + " event streams open:";
  Latency(label.c_str(), port, token, version_call, calls);

  for (int i = 0; i < half_sent; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    SendAll(fd, "POST /__bridge/call HTTP/1.1\r\nHost: " + host + "\r\nContent-Le");
    open_fds.push_back(fd);
  }
  label = "call, " + std::to_string(streams) + " streams + " + std::to_string(half_sent) + " half-sent requests:";
  Latency(label.c_str(), port, token, version_call, calls);
  for (int fd : open_fds) ::close(fd);

  std::string deep = "{\"id\": " + std::to_string(Fnv1a("main.App.GetAppVersion")) + ", \"args\": [" +
                     std::string(100000, '[') + std::string(100000, ']') + "]}";
  Answer a = Call(port, token, deep, std::chrono::seconds(30));
  std::string status = a.answered ? a.text.substr(0, a.text.find('\r')) : "no answer";
  std::string body = a.answered ? a.text.substr(a.text.find("\r\n\r\n") + 4) : "";
  std::printf("call nesting 100,000 arrays: %s %s\n", status.c_str(), body.c_str());
  bool alive = ::waitpid(pid, nullptr, WNOHANG) == 0;
  Answer after = alive ? Call(port, token, version_call, std::chrono::seconds(30)) : Answer{};
  std::printf("harness afterwards: %s, next call %s\n", alive ? "running" : "ended",
              after.answered && after.text.find("0.0.") != std::string::npos ? "answered" : "not answered");

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(*home, ec);
  return 0;
}
