// velto-web-harness: the real App with real stores and fake desktop edges, serving the embedded
// web interface and the page bridge over HTTP on 127.0.0.1, for browser tests. Not part of the
// installed program.
//
//   velto-web-harness [--home DIR] [--port N] [--audio FILE]
//
// Prints "VELTO_HARNESS_URL=http://127.0.0.1:PORT/?token=TOKEN" once it serves.
//   POST /__bridge/call   header X-Velto-Token, body {"id": <identifier>, "args": [...]}
//                         -> 200 {"result": <value>} or {"error": "<text>"}
//   GET  /__bridge/events?token=TOKEN  Server-Sent Events: data: {"name", "data"}
// A wrong token, a foreign Origin or a foreign Host answers 403; a call body over 8 MiB 413.
//
// Every connection is served by a worker of its own from a pool that grows as needed (up to
// 256), and a request that stalls halfway is dropped after 2 s; event streams are limited to 64 at once,
// so open pages never leave a call without a worker. One harness (or Velto) per home: the
// data directory is locked like the app's.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/entry.h"
#include "app/permission_ops.h"
#include "app/wiring.h"
#include "audio/wav.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/web_assets.h"
#include "testing/fake_shell.h"
#include "testing/scripted_capture.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/launch.h"
#include "util/uuid.h"

namespace velto::harness {
namespace {

// Workers of the HTTP server, one per open connection: a new one starts whenever none is idle.
constexpr std::size_t kMaxWorkers = 256;
// Open event streams at once; further ones are answered 503.
constexpr int kMaxEventStreams = 64;
// A request (head or body) that sends nothing for this long is dropped, as is an idle
// keep-alive connection, and a reader that takes nothing for kWriteTimeout.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kWriteTimeoutSeconds = 5;

std::atomic<bool> g_quit{false};

void OnSignal(int) { g_quit = true; }

// The HTTP server's connections on a pool that starts a worker whenever none is idle, so a
// connection never waits behind long-lived ones (event streams, stalled clients).
class ConnectionWorkers final : public httplib::TaskQueue {
 public:
  bool enqueue(std::function<void()> fn) override {
    pool_.Post(std::move(fn));
    return true;
  }
  // The pool's destructor waits for the connections still being served.
  void shutdown() override {}

 private:
  shell::WorkerPool pool_{kMaxWorkers};
};

// One open event stream: events queued for it until its writer sends them.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class EventHub {
 public:
  std::shared_ptr<Subscriber> Add() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mu_);
    subs_.push_back(s);
    return s;
  }
  void Remove(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mu_);
    subs_.remove(s);
  }
  // Never blocks on a slow reader: a reader that falls 1000 events behind loses the oldest.
  void Publish(const std::string& name, const Json& data) {
    Json msg = Json::object();
    msg["name"] = name;
    msg["data"] = data;
    std::string line = "data: " + DumpJson(msg, -1) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& s : subs_) {
      std::lock_guard sl(s->mu);
      if (s->queue.size() >= 1000) s->queue.pop_front();
      s->queue.push_back(line);
      s->cv.notify_all();
    }
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Subscriber>> subs_;
};

// Global hotkeys without a keyboard: registration always succeeds, nothing is ever pressed.
class FakeHotkeys final : public app::HotkeyPort {
 public:
  Status StartWithRelease(const std::string&, const std::string&, std::function<void()>,
                          std::function<void()>) override {
    return Ok();
  }
  void SetHandsFreeCallback(std::function<void(bool)>) override {}
  void Stop() override {}
};

// Input control as a desktop session that allows it would report it.
class GrantedInput final : public permissions::InputAccessProbe {
 public:
  bool CanControlInput() override { return true; }
};

// No desktop to open anything on: the programs asked for are logged, no file manager answers,
// and the opener "starts".
class LoggingLauncher final : public Launcher {
 public:
  Status Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    logging::Info("harness: not run", {{"program", argv.empty() ? "" : argv.front()}});
    return Fail("no desktop in the harness");
  }
  Status Start(const std::vector<std::string>& argv) override {
    logging::Info("harness: not started", {{"program", argv.empty() ? "" : argv.front()}});
    return Ok();
  }
};

// The microphone: while capture runs, the WAV file's samples in real time, then silence.
class WavFeeder {
 public:
  WavFeeder(std::shared_ptr<audio::ScriptedCaptureBackend> backend, std::vector<float> samples)
      : backend_(std::move(backend)), samples_(std::move(samples)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

 private:
  void Run(std::stop_token stop) {
    constexpr std::size_t kBlock = 160;  // 10 ms at 16 kHz
    std::vector<float> block(kBlock);
    std::size_t pos = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      if (!backend_->started()) {
        pos = 0;  // every capture starts from the top of the file
        continue;
      }
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = pos < samples_.size() ? samples_[pos++] : 0.0f;
      backend_->FeedSamples(block);
    }
  }

  std::shared_ptr<audio::ScriptedCaptureBackend> backend_;
  std::vector<float> samples_;
  std::jthread thread_;
};

bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Options {
  std::filesystem::path home;
  int port = 0;
  std::filesystem::path audio;
};

int Usage(const char* why) {
  std::fprintf(stderr, "velto-web-harness: %s\nusage: velto-web-harness [--home DIR] [--port N] [--audio FILE]\n", why);
  return 2;
}

int Main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--home") {
      opt.home = v;
    } else if (a == "--port") {
      try {
        opt.port = std::stoi(v);
      } catch (...) {
        return Usage("--port needs a number");
      }
      if (opt.port < 0 || opt.port > 65535) return Usage("--port out of range");
    } else if (a == "--audio") {
      opt.audio = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (!opt.audio.empty() && !std::filesystem::is_regular_file(opt.audio)) {
    return Usage(("no such audio file: " + opt.audio.string()).c_str());
  }
  if (!opt.home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.home, ec);
    auto abs = std::filesystem::absolute(opt.home, ec);
    setenv("HOME", abs.c_str(), 1);
    setenv("XDG_DATA_HOME", (abs / ".local" / "share").c_str(), 1);
  }
  logging::Init();
  // Two processes on one home would write the same stores.
  DataDirLock data_lock;
  if (auto data = DataDir()) {
    auto locked = LockDataDir(*data);
    if (!locked) {
      std::fprintf(stderr, "velto-web-harness: %s\n", locked.error().message().c_str());
      return 1;
    }
    data_lock = std::move(*locked);
  }

  shell::FakeShell shell;
  shell.SetJournaling(false);
  EventHub hub;
  shell.SetEmitListener([&hub](const std::string& name, const Json& data) { hub.Publish(name, data); });

  std::string token = NewUuid();
  std::erase(token, '-');

  httplib::Server server;
  server.new_task_queue = [] { return new ConnectionWorkers(); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  // The largest call a page may send: the limit of all JSON from outside.
  const std::size_t max_body = JsonLimits{}.max_bytes;
  server.set_payload_max_length(max_body);
  server.set_error_handler([max_body](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) {
      res.set_content(DumpJson(Json{{"error", "call body larger than " + std::to_string(max_body) + " bytes"}}, -1),
                      "application/json");
    }
  });
  std::atomic<int> event_streams{0};
  // The listening socket, to widen its backlog below: cpp-httplib listens with a backlog of 5,
  // so a burst of connections (pages opening their streams) overflows the accept queue and the
  // kernel makes the next client retry a second later.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    if (listen_fd < 0) listen_fd = sock;
  });
  int port = 0;
  auto allowed_host = [&](const std::string& host) {
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  };
  // Host and Origin must be this server's own; a page from elsewhere cannot call.
  auto same_origin = [&](const httplib::Request& req) {
    if (!allowed_host(req.get_header_value("Host"))) return false;
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      const std::string prefix = "http://";
      if (origin.rfind(prefix, 0) != 0 || !allowed_host(origin.substr(prefix.size()))) return false;
    }
    return true;
  };
  auto forbid = [](httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"forbidden"})", "application/json");
  };

  server.Post("/__bridge/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin(req) || !SameToken(req.get_header_value("X-Velto-Token"), token)) return forbid(res);
    auto body = ParseJson(req.body);
    Result<shell::PageCall> call = body ? shell::ParseCallBody(*body) : std::unexpected(body.error());
    if (!call) {
      res.status = 400;
      res.set_content(DumpJson(Json{{"error", call.error().message()}}, -1), "application/json");
      return;
    }
    shell::CallReply reply = shell.Call(call->id, call->args);
    Json out = Json::object();
    if (reply.ok) {
      out["result"] = reply.value;
    } else {
      out["error"] = reply.error;
    }
    res.set_content(DumpJson(out, -1), "application/json");
  });

  server.Get("/__bridge/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin(req) || !SameToken(req.get_param_value("token"), token)) return forbid(res);
    if (event_streams.fetch_add(1) >= kMaxEventStreams) {
      event_streams.fetch_sub(1);
      res.status = 503;
      res.set_content(R"({"error":"too many event streams"})", "application/json");
      return;
    }
    auto sub = hub.Add();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return sub->closed || !sub->queue.empty(); });
          if (sub->closed) {
            sink.done();
            return false;
          }
          if (sub->queue.empty()) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::deque<std::string> batch;
          batch.swap(sub->queue);
          lock.unlock();
          for (const auto& line : batch) {
            if (!sink.write(line.data(), line.size())) return false;
          }
          return true;
        },
        [&hub, &event_streams, sub](bool) {
          hub.Remove(sub);
          event_streams.fetch_sub(1);
        });
  });

  shell::AssetTable assets = shell::WebAssets();
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!allowed_host(req.get_header_value("Host"))) return forbid(res);
    shell::ResolvedAsset found = shell::ResolveAsset(assets, req.path);
    res.status = found.status;
    if (found.asset == nullptr) {
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(reinterpret_cast<const char*>(found.asset->data.data()), found.asset->data.size(),
                    std::string(found.asset->mime));
  });

  if (opt.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else {
    port = server.bind_to_port("127.0.0.1", opt.port) ? opt.port : -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "velto-web-harness: cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  std::thread serving([&] { server.listen_after_bind(); });

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::thread watcher([&] {
    while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shell.Quit();
  });

  std::vector<float> speech;
  if (!opt.audio.empty()) {
    auto wav = audio::ReadWAV(opt.audio);
    if (!wav) {
      std::fprintf(stderr, "velto-web-harness: %s\n", wav.error().message().c_str());
      return 1;
    }
    speech = std::move(*wav);
  }
  auto microphone = std::make_shared<audio::ScriptedCaptureBackend>();
  WavFeeder feeder(microphone, std::move(speech));

  app::EntryOptions entry;
  entry.make_app = [microphone] {
    app::AppDeps deps;
    deps.audio = app::NewAudioPort(microphone);
    deps.recognition = app::NewRecognitionPort();
    deps.llm = app::NewLlmPort();
    deps.applications = app::NewApplicationsPort();
    deps.hotkeys = std::make_unique<FakeHotkeys>();
    deps.make_permissions = []() -> Result<std::unique_ptr<app::PermissionsPort>> {
      static GrantedInput input;
      auto service = permissions::PermissionsService::Create(&input);
      if (!service) return std::unexpected(service.error());
      return app::NewPermissionsPort(std::move(*service));
    };
    deps.launcher = std::make_unique<LoggingLauncher>();
    return std::make_unique<app::App>(std::move(deps));
  };
  entry.before_run = [&](app::App&) {
    std::printf("VELTO_HARNESS_URL=http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
    std::fflush(stdout);
  };
  auto run = app::RunVelto(shell, std::move(entry));

  g_quit = true;
  watcher.join();
  hub.CloseAll();
  server.stop();
  serving.join();
  return run ? 0 : 1;
}

}  // namespace
}  // namespace velto::harness

int main(int argc, char** argv) { return velto::harness::Main(argc, argv); }
