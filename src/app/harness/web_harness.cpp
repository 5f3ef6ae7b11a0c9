// velto-web-harness: the real App with real stores and fake desktop edges, serving the embedded
// web interface and the page bridge over HTTP on 127.0.0.1, for browser tests. Not part of the
// installed program.
//
//   velto-web-harness [--home DIR] [--port N] [--audio FILE] [--download-base URL] [--llm-port N]
//                     [--llm-timeout SECONDS] [--update-manifest URL --update-key KEY --update-app DIR]
//
// Installed applications are the desktop entries of the XDG data directories, HOME's
// .local/share/applications first: a test lays out its application catalog there.
//
// --download-base: speech models are fetched from URL as their model hub
// (URL/<owner>/<repository>/resolve/main/<file>) and the language model from URL/llm/<file>,
// instead of the product's addresses.
//
// --llm-port: the language-model server listens on 127.0.0.1:N instead of the product's port.
// --llm-timeout: how long its start-up and each of its answers are waited for, instead of the
// product's limits (a busy test machine may need longer).
//
// --update-manifest, --update-key, --update-app: the self-update checks the release manifest at
// URL, verifies releases with KEY (base64 Ed25519 public key) and treats DIR as the installed
// app directory (DIR/bin/velto the running executable; DIR must hold the app marker file). All
// three or none; without them no update is ever offered.
//
// RestartApp does not start anything here: it logs "harness: relaunch" and quits the harness.
//
// Prints "VELTO_HARNESS_URL=http://127.0.0.1:PORT/?token=TOKEN" once it serves.
//   POST /__bridge/call   header X-Velto-Token, body {"id": <identifier>, "args": [...]}
//                         -> 200 {"result": <value>} or {"error": "<text>"}
//   GET  /__bridge/events?token=TOKEN  Server-Sent Events: data: {"name", "data"}
//   POST /__harness/control  header X-Velto-Token, the fake desktop edges, one action a call:
//         {"hotkey": "press" | "release"}   the hold key goes down or up (the registered
//                                           handlers run: a dictation, or the shortcut test)
//         {"hotkey": "hands-free"}          the hands-free key toggles hands-free mode
//         {"accessibility": true | false}   whether the desktop grants input control (false:
//                                           the display offers neither XTEST nor XInput2)
//         {"microphone": true | false}      whether a microphone is connected (capture fails
//                                           without one, and the permissions say "not_found")
//         {"microphone": "fail-next-start"}  the microphone's next start fails
//         {"recorder": [RecordedKeyEvent, ...]}  key events for a running key recording
//         {"registration": "fail" | "succeed"}  whether registering the global hotkeys fails
//                                           as a whole (the hook cannot be installed); the
//                                           current registration is kept until the next one
//         {"taken": ["Ctrl+Shift+Enter", ...]}  the combinations another program holds: a
//                                           registration leaves them out and reports them; the
//                                           next registration or retry takes the others
//         {"opener": true | false}          whether the desktop has an application to open
//                                           files with (false: xdg-open finds none)
//         {"failCalls": ["GetSettings", ...]}  these operations answer the error "injected
//                                           fault" instead of running (an empty list ends it)
//                         -> 200 {"ok": true}, 409 {"error"} when nothing is registered or
//                            recording, 400 for an unknown action
//         {"query": "hotkeys"}  -> 200 {"registered", "hotkey", "handsFreeHotkey", "attempts"}:
//                                  the hotkeys registered last and how many registrations were
//                                  tried since start
//         {"query": "mainWindow"}  -> 200 {"width", "height", "minWidth", "minHeight",
//                                  "frameless"}: the options Velto creates its main window with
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
#include <set>
#include <string>
#include <thread>

#include "app/entry.h"
#include "app/permission_ops.h"
#include "app/update_ops.h"
#include "app/wiring.h"
#include "llm/config.h"
#include "audio/wav.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/web_assets.h"
#include "testing/fake_shell.h"
#include "testing/scripted_capture.h"
#include "util/event_sink.h"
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

// Global hotkeys without a keyboard: registration always succeeds, and the test presses and
// releases the registered keys through the control endpoint. The key recorder reports the key
// events the test feeds it. Shared by App's port and the control endpoint, which may outlive App.
class FakeHotkeys {
 public:
  Status StartWithRelease(const std::string& hold, const std::string& hands_free, std::function<void()> on_press,
                          std::function<void()> on_release) {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (fail_registration_) {
      grabs_ = {{hold, false, hotkey::GrabProblem::kFailed, "the hook cannot be installed"},
                {hands_free, false, hotkey::GrabProblem::kFailed, "the hook cannot be installed"}};
      return Fail("failed to start event tap: failed to create event tap (check permissions): the hook cannot be installed");
    }
    grabs_ = {{hold}, {hands_free}};
    TakeLocked();
    if (!grabs_.main.active && !grabs_.hands_free.active) {
      return Fail("failed to start event tap: " + hotkey::NotInForce(grabs_));
    }
    hold_ = hold;
    hands_free_hotkey_ = hands_free;
    on_press_ = std::move(on_press);
    on_release_ = std::move(on_release);
    registered_ = true;
    if (std::string missing = hotkey::NotInForce(grabs_); !missing.empty()) return Fail("hotkey not registered: " + missing);
    return Ok();
  }
  hotkey::GrabReport Grabs() {
    std::lock_guard lock(mu_);
    return grabs_;
  }
  hotkey::GrabReport Regrab() {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (!registered_) return grabs_;
    if (fail_registration_) {
      for (hotkey::HotkeyGrab* g : {&grabs_.main, &grabs_.hands_free}) {
        *g = {g->hotkey, false, hotkey::GrabProblem::kFailed, "the hook cannot be installed"};
      }
    } else {
      TakeLocked();
    }
    return grabs_;
  }
  void SetTaken(std::set<std::string> taken) {
    std::lock_guard lock(mu_);
    taken_ = std::move(taken);
  }
  void SetHandsFreeCallback(std::function<void(bool)> on_toggle) {
    std::lock_guard lock(mu_);
    on_hands_free_ = std::move(on_toggle);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    on_press_ = nullptr;
    on_release_ = nullptr;
    registered_ = false;
    grabs_ = {{grabs_.main.hotkey}, {grabs_.hands_free.hotkey}};
  }
  bool IsRegistered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  void SetFailRegistration(bool fail) {
    std::lock_guard lock(mu_);
    fail_registration_ = fail;
  }
  Json State() {
    std::lock_guard lock(mu_);
    return Json{{"registered", registered_}, {"hotkey", hold_}, {"handsFreeHotkey", hands_free_hotkey_},
                {"attempts", attempts_}, {"holdActive", grabs_.main.active},
                {"handsFreeActive", grabs_.hands_free.active}};
  }
  Status StartRecordingWithEmitter(EventSink* emitter) {
    std::lock_guard lock(mu_);
    if (recording_) return Fail("recording already in progress");
    recording_ = true;
    recorder_sink_ = emitter;
    return Ok();
  }
  void StopRecording() {
    std::lock_guard lock(mu_);
    recording_ = false;
    recorder_sink_ = nullptr;
  }

  // The hold key goes down or up: the registered handler runs on the caller's thread, as the
  // hotkey thread would run it. False when the hold hotkey is not in force.
  bool Press(bool down) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      if (!registered_ || !grabs_.main.active) return false;
      handler = down ? on_press_ : on_release_;
    }
    if (handler) handler();
    return true;
  }
  // The hands-free key: flips the mode and reports it.
  bool PressHandsFree() {
    std::function<void(bool)> handler;
    bool enabled = false;
    {
      std::lock_guard lock(mu_);
      if (!registered_ || !grabs_.hands_free.active) return false;
      hands_free_ = !hands_free_;
      enabled = hands_free_;
      handler = on_hands_free_;
    }
    if (handler) handler(enabled);
    return true;
  }
  // Hands-free mode ends as its key would end it; false when it is off.
  bool EndHandsFree() {
    std::function<void(bool)> handler;
    {
      std::lock_guard lock(mu_);
      if (!hands_free_) return false;
      hands_free_ = false;
      handler = on_hands_free_;
    }
    if (handler) handler(false);
    return true;
  }
  // Reports key events to a running recording; false when none runs.
  bool Record(const Json& events) {
    EventSink* sink = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!recording_) return false;
      sink = recorder_sink_;
    }
    if (sink != nullptr) {
      for (const auto& e : events) sink->Emit("hotkey:recording:event", e);
    }
    return true;
  }

 private:
  // Each configured hotkey another program does not hold is in force.
  void TakeLocked() {
    for (hotkey::HotkeyGrab* g : {&grabs_.main, &grabs_.hands_free}) {
      if (g->hotkey.empty()) continue;
      if (taken_.contains(g->hotkey)) {
        *g = {g->hotkey, false, hotkey::GrabProblem::kTaken, "already grabbed by another application"};
      } else {
        *g = {g->hotkey, true};
      }
    }
  }

  std::mutex mu_;  // guards every field below; handlers are called after it is released
  hotkey::GrabReport grabs_;
  std::set<std::string> taken_;
  std::function<void()> on_press_;
  std::function<void()> on_release_;
  std::function<void(bool)> on_hands_free_;
  bool registered_ = false;
  bool fail_registration_ = false;
  int attempts_ = 0;
  std::string hold_;
  std::string hands_free_hotkey_;
  bool hands_free_ = false;
  bool recording_ = false;
  EventSink* recorder_sink_ = nullptr;
};

// App's hotkey port on the shared fake.
class FakeHotkeyPort final : public app::HotkeyPort {
 public:
  explicit FakeHotkeyPort(std::shared_ptr<FakeHotkeys> keys) : keys_(std::move(keys)) {}
  Status StartWithRelease(const std::string& hold, const std::string& hands_free, std::function<void()> on_press,
                          std::function<void()> on_release) override {
    return keys_->StartWithRelease(hold, hands_free, std::move(on_press), std::move(on_release));
  }
  void SetHandsFreeCallback(std::function<void(bool)> on_toggle) override {
    keys_->SetHandsFreeCallback(std::move(on_toggle));
  }
  void Stop() override { keys_->Stop(); }
  void ToggleHandsFreeMode() override { keys_->PressHandsFree(); }
  bool EndHandsFreeMode() override { return keys_->EndHandsFree(); }
  bool IsRegistered() override { return keys_->IsRegistered(); }
  hotkey::GrabReport Grabs() override { return keys_->Grabs(); }
  hotkey::GrabReport Regrab() override { return keys_->Regrab(); }
  Status StartRecordingWithEmitter(EventSink* emitter) override { return keys_->StartRecordingWithEmitter(emitter); }
  void StopRecording() override { keys_->StopRecording(); }

 private:
  std::shared_ptr<FakeHotkeys> keys_;
};

// Input control as the desktop session reports it; the test may take it away and give it back.
class SwitchableInput final : public permissions::InputAccessProbe {
 public:
  std::vector<std::string> MissingInputExtensions() override {
    if (granted_) return {};
    return {"XTEST", "XInput2"};
  }
  void Set(bool granted) { granted_ = granted; }

 private:
  std::atomic<bool> granted_{true};
};

// No desktop to open anything on: the programs asked for are logged, no file manager answers,
// and the opener "starts", or, once the test says the desktop has nothing to open files with,
// ends as xdg-open does then.
class LoggingLauncher final : public Launcher {
 public:
  explicit LoggingLauncher(std::shared_ptr<std::atomic<bool>> opens) : opens_(std::move(opens)) {}
  Status Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    logging::Info("harness: not run", {{"program", argv.empty() ? "" : argv.front()}});
    return Fail("no desktop in the harness");
  }
  Status Start(const std::vector<std::string>& argv) override {
    NotStarted(argv);
    return Ok();
  }
  Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    NotStarted(argv);
    if (opens_->load()) return Ok();
    return Fail((argv.empty() ? std::string("opener") : argv.front()) + ": exit status 3");
  }

 private:
  static void NotStarted(const std::vector<std::string>& argv) {
    std::string args;
    for (std::size_t i = 1; i < argv.size(); ++i) args += (i > 1 ? " " : "") + argv[i];
    logging::Info("harness: not started", {{"program", argv.empty() ? "" : argv.front()}, {"args", args}});
  }

  std::shared_ptr<std::atomic<bool>> opens_;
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

// The identifier of an operation of App: FNV-1a of "main.App.<name>".
std::uint32_t OperationId(const std::string& name) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : "main.App." + name) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// Operations the test makes fail, by identifier.
class FailingCalls {
 public:
  void Set(std::set<std::uint32_t> ids) {
    std::lock_guard lock(mu_);
    ids_ = std::move(ids);
  }
  bool Fails(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }

 private:
  std::mutex mu_;  // guards ids_
  std::set<std::uint32_t> ids_;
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
  std::string download_base;
  int llm_port = 0;     // 0: the product's
  int llm_timeout = 0;  // seconds; 0: the product's
  std::string update_manifest;
  std::string update_key;
  std::filesystem::path update_app;
};

int Usage(const char* why) {
  std::fprintf(stderr, "velto-web-harness: %s\nusage: velto-web-harness [--home DIR] [--port N] [--audio FILE] [--download-base URL] [--llm-port N]\n"
               "                         [--llm-timeout SECONDS] [--update-manifest URL --update-key KEY --update-app DIR]\n", why);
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
    } else if (a == "--llm-port") {
      try {
        opt.llm_port = std::stoi(v);
      } catch (...) {
        return Usage("--llm-port needs a number");
      }
      if (opt.llm_port <= 0 || opt.llm_port > 65535) return Usage("--llm-port out of range");
    } else if (a == "--llm-timeout") {
      try {
        opt.llm_timeout = std::stoi(v);
      } catch (...) {
        return Usage("--llm-timeout needs a number of seconds");
      }
      if (opt.llm_timeout <= 0) return Usage("--llm-timeout out of range");
    } else if (a == "--audio") {
      opt.audio = v;
    } else if (a == "--download-base") {
      if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
        return Usage("--download-base needs an http(s) address");
      }
      while (!v.empty() && v.back() == '/') v.pop_back();
      opt.download_base = v;
    } else if (a == "--update-manifest") {
      if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
        return Usage("--update-manifest needs an http(s) address");
      }
      opt.update_manifest = v;
    } else if (a == "--update-key") {
      opt.update_key = v;
    } else if (a == "--update-app") {
      opt.update_app = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (opt.update_manifest.empty() != opt.update_key.empty() || opt.update_key.empty() != opt.update_app.empty()) {
    return Usage("--update-manifest, --update-key and --update-app go together");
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

  FailingCalls failing;
  server.Post("/__bridge/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin(req) || !SameToken(req.get_header_value("X-Velto-Token"), token)) return forbid(res);
    auto body = ParseJson(req.body);
    Result<shell::PageCall> call = body ? shell::ParseCallBody(*body) : std::unexpected(body.error());
    if (!call) {
      res.status = 400;
      res.set_content(DumpJson(Json{{"error", call.error().message()}}, -1), "application/json");
      return;
    }
    if (failing.Fails(call->id)) {
      res.set_content(R"({"error":"injected fault"})", "application/json");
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

  // The fake desktop edges, for the tests: one action per call, answered {"ok": true} or 409
  // with the reason it could not be done.
  auto hotkeys = std::make_shared<FakeHotkeys>();
  auto input = std::make_shared<SwitchableInput>();
  auto microphone = std::make_shared<audio::ScriptedCaptureBackend>();
  auto opens = std::make_shared<std::atomic<bool>>(true);
  server.Post("/__harness/control", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin(req) || !SameToken(req.get_header_value("X-Velto-Token"), token)) return forbid(res);
    auto body = ParseJson(req.body);
    auto answer = [&res](int status, const std::string& error) {
      res.status = status;
      res.set_content(error.empty() ? std::string(R"({"ok":true})") : DumpJson(Json{{"error", error}}, -1),
                      "application/json");
    };
    if (!body || !body->is_object()) return answer(400, body ? "a JSON object is expected" : body.error().message());
    const Json& b = *body;
    if (b.contains("hotkey") && b["hotkey"].is_string()) {
      const std::string what = b["hotkey"].get<std::string>();
      bool done = false;
      if (what == "press" || what == "release") {
        done = hotkeys->Press(what == "press");
      } else if (what == "hands-free") {
        done = hotkeys->PressHandsFree();
      } else {
        return answer(400, "hotkey: press, release or hands-free");
      }
      return answer(done ? 200 : 409, done ? "" : "no hotkeys are registered");
    }
    if (b.contains("microphone") && b["microphone"] == "fail-next-start") {
      microphone->FailNextStart("the device is in use by another program");
      return answer(200, "");
    }
    if (b.contains("accessibility") && b["accessibility"].is_boolean()) {
      input->Set(b["accessibility"].get<bool>());
      return answer(200, "");
    }
    if (b.contains("opener") && b["opener"].is_boolean()) {
      opens->store(b["opener"].get<bool>());
      return answer(200, "");
    }
    if (b.contains("microphone") && b["microphone"].is_boolean()) {
      microphone->SetCaptureSource(b["microphone"].get<bool>());
      return answer(200, "");
    }
    if (b.contains("recorder") && b["recorder"].is_array()) {
      bool done = hotkeys->Record(b["recorder"]);
      return answer(done ? 200 : 409, done ? "" : "the key recorder is not recording");
    }
    if (b.contains("taken") && b["taken"].is_array()) {
      std::set<std::string> taken;
      for (const auto& k : b["taken"]) {
        if (!k.is_string()) return answer(400, "taken: a list of hotkeys");
        taken.insert(k.get<std::string>());
      }
      hotkeys->SetTaken(std::move(taken));
      return answer(200, "");
    }
    if (b.contains("registration") && b["registration"].is_string()) {
      const std::string what = b["registration"].get<std::string>();
      if (what != "fail" && what != "succeed") return answer(400, "registration: fail or succeed");
      hotkeys->SetFailRegistration(what == "fail");
      return answer(200, "");
    }
    if (b.contains("failCalls") && b["failCalls"].is_array()) {
      std::set<std::uint32_t> ids;
      for (const auto& name : b["failCalls"]) {
        if (!name.is_string()) return answer(400, "failCalls: a list of operation names");
        ids.insert(OperationId(name.get<std::string>()));
      }
      failing.Set(std::move(ids));
      return answer(200, "");
    }
    if (b.contains("query") && b["query"] == "hotkeys") {
      res.set_content(DumpJson(hotkeys->State(), -1), "application/json");
      return;
    }
    if (b.contains("query") && b["query"] == "mainWindow") {
      const shell::WindowOptions o = app::MainWindowOptions();
      Json j = Json::object();
      j["width"] = o.width;
      j["height"] = o.height;
      j["minWidth"] = o.min_width;
      j["minHeight"] = o.min_height;
      j["frameless"] = o.frameless;
      res.set_content(DumpJson(j, -1), "application/json");
      return;
    }
    return answer(400, "unknown control");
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
  WavFeeder feeder(microphone, std::move(speech));

  app::EntryOptions entry;
  entry.make_app = [microphone, hotkeys, input, opens, download_base = opt.download_base, opt] {
    app::AppDeps deps;
    deps.audio = app::NewAudioPort(microphone);
    deps.recognition = download_base.empty() ? app::NewRecognitionPort() : app::NewRecognitionPort(download_base);
    llm::LlmConfig llm_config;
    if (!download_base.empty()) llm_config.model_url = download_base + "/llm/" + llm::kModelFileName;
    if (opt.llm_port != 0) llm_config.port = opt.llm_port;
    if (opt.llm_timeout != 0) llm_config.health_timeout = llm_config.request_timeout = std::chrono::seconds(opt.llm_timeout);
    deps.llm = app::NewLlmPort(std::move(llm_config));
    deps.applications = app::NewApplicationsPort();
    deps.hotkeys = std::make_unique<FakeHotkeyPort>(hotkeys);
    std::shared_ptr<permissions::MicrophoneProbe> heard = app::NewMicrophoneProbe(microphone);
    deps.make_permissions = [input, heard]() -> Result<std::unique_ptr<app::PermissionsPort>> {
      auto service = permissions::PermissionsService::Create(input.get(), heard.get());
      if (!service) return std::unexpected(service.error());
      return app::NewPermissionsPort(std::move(*service));
    };
    deps.launcher = std::make_unique<LoggingLauncher>(opens);
    if (!opt.update_manifest.empty()) {
      updater::Config config;
      config.manifest_url = opt.update_manifest;
      config.public_key = opt.update_key;
      config.executable = opt.update_app / "bin" / "velto";
      deps.updater = std::make_unique<app::UpdaterServicePort>(std::make_unique<updater::UpdaterService>(config));
    }
    // A restart would start this harness again without its options.
    deps.relaunch = [](const std::filesystem::path& exe) -> Status {
      logging::Info("harness: relaunch", {{"path", exe}});
      return Ok();
    };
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
