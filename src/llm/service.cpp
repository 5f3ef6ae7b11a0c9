#include "llm/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <format>
#include <sstream>
#include <string>

#include "llm/http.h"
#include "llm/process.h"
#include "llm/text.h"
#include "logging/log.h"
#include "util/fs.h"

namespace velto::llm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Whether something already listens on 127.0.0.1:port (a connection is accepted).
bool PortInUse(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc == 0;
}

}  // namespace

std::string SizeText(std::uintmax_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const double mib = static_cast<double>(bytes) / kMiB;
  if (std::round(mib) >= 1024.0) return std::format("{:.1f} GB", mib / 1024.0);
  return std::format("{:.0f} MB", std::round(mib));
}

Json ToJson(const LLMStatus& status) {
  Json j = Json::object();
  j["modelInstalled"] = status.ModelInstalled;
  j["serverInstalled"] = status.ServerInstalled;
  j["serverRunning"] = status.ServerRunning;
  j["modelName"] = status.ModelName;
  j["modelSize"] = status.ModelSize;
  j["modelPath"] = status.ModelPath;
  return j;
}

LLMService::LLMService(LlmConfig config) : config_(std::move(config)) {
  idle_thread_ = std::jthread([this](std::stop_token stop) { IdleLoop(stop); });
}

LLMService::~LLMService() {
  shutting_down_ = true;
  {
    std::lock_guard lock(mu_);
    (void)StopInternalLocked();
  }
  idle_thread_.request_stop();
  idle_cv_.notify_all();
  if (idle_thread_.joinable()) idle_thread_.join();
  tasks_.JoinAll();
  // A process started by a pre-warm that was still waiting is killed as well.
  std::shared_ptr<ServerProcess> left;
  {
    std::lock_guard lock(mu_);
    left = server_;
  }
  if (left) {
    (void)left->Kill();
  }
}

void LLMService::SetEventSink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void LLMService::SetSettingsProvider(std::shared_ptr<SettingsProvider> provider) {
  std::lock_guard lock(mu_);
  settings_ = std::move(provider);
}

void LLMService::Emit(const std::string& name, const Json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink->Emit(name, payload);
}

void LLMService::EmitStatus(bool running) {
  Json payload = Json::object();
  payload["status"] = running ? "running" : "stopped";
  if (running) payload["port"] = config_.port;
  Emit("llm:status", payload);
}

Result<fs::path> LLMService::LlmDir() const {
  if (!config_.llm_dir.empty()) return config_.llm_dir;
  auto base = ModelDataDir();
  if (!base) return std::unexpected(base.error());
  return *base / "llm";
}

Result<fs::path> LLMService::ServerDir() const {
  auto dir = LlmDir();
  if (!dir) return dir;
  return *dir / kServerDirName;
}

Result<fs::path> LLMService::ModelPath() const {
  auto dir = LlmDir();
  if (!dir) return dir;
  return *dir / kModelFileName;
}

Result<fs::path> LLMService::ServerExePath() const {
  auto dir = ServerDir();
  if (!dir) return dir;
  return *dir / kServerExeName;
}

std::vector<std::string> LLMService::ServerArgs(const fs::path& exe, const fs::path& model_path) {
  std::vector<std::string> args = {"-m", model_path.string(), "--port", std::to_string(config_.port),
                                   "--ctx-size", "2048", "--parallel", "1", "-ngl", "99", "--flash-attn", "on"};
  std::vector<std::string> lock = MemoryLockArgs(exe);
  args.insert(args.end(), lock.begin(), lock.end());
  args.insert(args.end(), {"--cache-reuse", "64", "-ctk", "q8_0", "-ctv", "q8_0"});
  return args;
}

namespace {

// Whether a help text lists `option` as an option of its own (not merely a longer name that
// begins with it, nor a word of a description).
bool ListsOption(std::string_view help, std::string_view option) {
  for (size_t at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const bool starts = at == 0 || help[at - 1] == ' ' || help[at - 1] == ',' || help[at - 1] == '\n';
    const size_t end = at + option.size();
    const bool ends = end == help.size() || help[end] == ' ' || help[end] == ',' || help[end] == '\n' ||
                      help[end] == '=' || help[end] == '\t';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

// Builds of llama-server spell the memory lock differently: the older ones take --mlock, newer
// ones dropped it (they refuse to start with it) for a load mode. The program says which in its
// help; a program that cannot tell is started without the lock, which only costs the model
// being paged out under memory pressure.
std::vector<std::string> LLMService::MemoryLockArgs(const fs::path& exe) {
  std::error_code ec;
  fs::path program = fs::canonical(exe, ec);
  if (ec) program = exe;
  auto mtime = fs::last_write_time(program, ec);
  const std::string key =
      program.string() + " " + (ec ? std::string("?") : std::to_string(mtime.time_since_epoch().count()));
  {
    std::lock_guard lock(help_mu_);
    if (auto it = lock_args_.find(key); it != lock_args_.end()) return it->second;
  }
  fs::path cwd = exe.parent_path();
  if (cwd.empty()) cwd = "/";
  auto help = ProgramOutput(exe, {"--help"}, cwd, config_.help_timeout);
  if (!help) {
    // Not remembered: the program may be installed or mended before the next start.
    logging::Warn("cannot ask the LLM server program for its options", {{"path", exe}, {"error", help.error()}});
    return {};
  }
  std::vector<std::string> args;
  if (ListsOption(*help, "--load-mode") && help->find("mmap+mlock") != std::string::npos) {
    args = {"--load-mode", "mmap+mlock"};
  } else if (ListsOption(*help, "--mlock")) {
    args = {"--mlock"};
  }
  logging::Info("LLM server memory lock", {{"path", program}, {"args", args.empty() ? "none" : args.front()}});
  std::lock_guard lock(help_mu_);
  lock_args_[key] = args;
  return args;
}

// The server program counts when it is large enough, or when it is a link to a packaged server
// program (what the installation makes without a release archive), whose size says nothing
// about completeness.
bool LLMService::ServerFileOk(const fs::path& exe, bool strictly_larger) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(exe, ec))) return fs::is_regular_file(exe, ec);
  auto size = fs::file_size(exe, ec);
  if (ec) return false;
  return strictly_larger ? size > config_.min_server_bytes : size >= config_.min_server_bytes;
}

bool LLMService::IsInstalled() {
  std::lock_guard lock(mu_);
  auto model = ModelPath();
  auto exe = ServerExePath();
  if (!model || !exe) return false;
  std::error_code ec;
  // A file that exists but cannot be inspected counts as present.
  auto check = [&](const fs::path& path, std::uintmax_t min_bytes) {
    auto st = fs::status(path, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    if (!fs::exists(st)) return false;
    auto size = fs::file_size(path, ec);
    if (ec) return true;
    return size >= min_bytes;
  };
  if (!check(*model, config_.min_model_bytes)) return false;
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(*exe, link_ec))) return ServerFileOk(*exe, false);
  return check(*exe, config_.min_server_bytes);
}

LLMStatus LLMService::GetStatus() {
  std::lock_guard lock(mu_);
  LLMStatus status;
  status.ModelName = kModelDisplayName;
  // The size of the file the download is pinned to; without a pinned size, that of the file
  // on disk (nothing while there is none).
  if (config_.model_bytes > 0) status.ModelSize = SizeText(config_.model_bytes);
  auto model = ModelPath();
  auto exe = ServerExePath();
  if (!model || !exe) return status;
  status.ModelPath = model->string();
  std::error_code ec;
  auto size = fs::file_size(*model, ec);
  if (config_.model_bytes == 0 && !ec) status.ModelSize = SizeText(size);
  status.ModelInstalled = !ec && size > config_.min_model_bytes;
  status.ServerInstalled = ServerFileOk(*exe, true);
  status.ServerRunning = is_running_;
  return status;
}

bool LLMService::IsRunning() {
  std::lock_guard lock(mu_);
  return is_running_;
}

Status LLMService::CheckDependencies() {
  (void)IsInstalled();
  return Ok();
}

Result<fs::path> LLMService::PidFilePath() const {
  if (!config_.pid_file.empty()) return config_.pid_file;
  auto data = DataDir();
  if (!data) return std::unexpected(data.error());
  return *data / "llm-server.pid";
}

// "<pid> <start time>": the start time tells the process from a later one that got its id.
void LLMService::WritePidFile(pid_t pid) {
  auto path = PidFilePath();
  auto start = ProcessStartTime(pid);
  if (!path || !start) return;
  if (auto made = MakePrivateDirs(path->parent_path()); !made) return;
  if (auto written = WriteFileAtomic(*path, std::to_string(pid) + " " + std::to_string(*start) + "\n"); !written) {
    logging::Warn("cannot record the LLM server's process id", {{"error", written.error()}});
  }
}

namespace {

struct PidRecord {
  pid_t pid = 0;
  unsigned long long start = 0;  // 0 when the file names none
};

// The pid file's record; none when there is no file or it names no process.
std::optional<PidRecord> ReadPidFile(const fs::path& path) {
  auto text = ReadFile(path, 256);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long long pid = 0;
  PidRecord record;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  record.pid = static_cast<pid_t>(pid);
  if (!(in >> record.start)) record.start = 0;
  return record;
}

}  // namespace

void LLMService::RemovePidFile(pid_t pid) {
  auto path = PidFilePath();
  if (!path) return;
  if (auto record = ReadPidFile(*path); record && record->pid == pid) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// A server that an earlier Velto started and did not end (it crashed, or was killed, before the
// server could follow it) still holds the port and the model's memory. It is recognised by the
// pid file: the same process (its start time) running the same server program; anything else
// of that id is left alone.
void LLMService::EndLeftoverServer(const fs::path& exe) {
  auto path = PidFilePath();
  if (!path || !fs::exists(*path)) return;
  auto record = ReadPidFile(*path);
  std::error_code ec;
  const fs::path program = fs::canonical(exe, ec);
  if (record && !ec && ProcessStartTime(record->pid) == record->start && ProcessExecutable(record->pid) == program) {
    const auto pid = static_cast<std::int64_t>(record->pid);
    logging::Warn("ending an LLM server left behind", {{"pid", pid}, {"path", program}});
    if (::kill(record->pid, SIGKILL) != 0 || !WaitProcessGone(record->pid, config_.leftover_wait)) {
      logging::Warn("the LLM server left behind did not end", {{"pid", pid}});
      return;
    }
  }
  fs::remove(*path, ec);
}

int LLMService::ServerPid() {
  std::lock_guard lock(mu_);
  return server_ ? static_cast<int>(server_->pid()) : 0;
}

Status LLMService::Start() { return EnsureServerRunning(); }

Status LLMService::EnsureServerRunning() {
  if (shutting_down_) return Fail("service shutting down");
  std::unique_lock lock(mu_);
  // Already running (or starting: its outcome is awaited); releases the lock when so.
  auto joined = [&]() -> std::optional<Status> {
    if (!is_running_) return std::nullopt;
    last_used_ = Clock::now();
    auto attempt = pending_start_;
    lock.unlock();
    if (attempt) return attempt->Wait();
    return Ok();
  };
  if (auto running = joined()) return *running;
  lock.unlock();

  // The command line is made without the lock: it may ask the program for its options.
  std::vector<std::string> args;
  {
    auto model = ModelPath();
    auto exe = ServerExePath();
    std::error_code ec;
    if (model && exe && fs::exists(*exe, ec)) args = ServerArgs(*exe, *model);
  }
  lock.lock();
  if (auto running = joined()) return *running;

  auto model = ModelPath();
  if (!model) return std::unexpected(model.error());
  auto dir = ServerDir();
  if (!dir) return std::unexpected(dir.error());
  auto exe = *dir / kServerExeName;
  model_path_ = *model;
  server_path_ = exe;

  std::error_code ec;
  if (!fs::exists(*model, ec)) return Fail("model not installed");
  if (!fs::exists(exe, ec)) return Fail("server binary not installed");

  EndLeftoverServer(exe);
  // Another program on the port would answer our health probes; never take it for ours.
  if (PortInUse(config_.port)) {
    return FailWrap("failed to start server", "port " + std::to_string(config_.port) + " is already in use");
  }
  auto spawned = ServerProcess::Spawn(exe, args, *dir);
  if (!spawned) return FailWrap("failed to start server", spawned.error());
  auto process = *spawned;
  WritePidFile(process->pid());

  server_ = process;
  is_running_ = true;
  last_used_ = Clock::now();
  auto attempt = std::make_shared<OneShot<Status>>();
  pending_start_ = attempt;
  tasks_.Start([this, process] { WatchProcess(process); });
  ResetIdleTimerLocked();
  lock.unlock();

  Status waited = WaitForServer(config_.health_timeout, *process);

  lock.lock();
  Status outcome = Ok();
  if (!waited) {
    // Only the process this start launched is killed.
    if (server_ == process) {
      (void)StopInternalLocked();
    } else {
      (void)process->Kill();
    }
    outcome = FailWrap("server failed to start", waited.error());
  }
  if (pending_start_ == attempt) pending_start_.reset();
  lock.unlock();
  attempt->Set(outcome);
  return outcome;
}

Status LLMService::WaitForServer(std::chrono::milliseconds timeout, ServerProcess& process) {
  const auto start = Clock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string(config_.port) + "/health";
  while (true) {
    if (process.exited()) return Fail("server exited with " + process.ExitText());
    if (shutting_down_) return Fail("service shutting down");
    auto elapsed = Clock::now() - start;
    if (elapsed > timeout) return Fail("timeout waiting for server");
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed);
    auto probe_limit = std::clamp(remaining, std::chrono::milliseconds(1), std::chrono::milliseconds(2000));
    HttpAnswer answer = HttpExchange(url, nullptr, probe_limit);
    if (answer.got_status && answer.code == 200) {
      // The answer may come from the process only while it is alive.
      if (process.exited()) return Fail("server exited with " + process.ExitText());
      return Ok();
    }
    // The pause ends early when the process exits.
    process.WaitExit(config_.health_interval);
  }
}

void LLMService::WatchProcess(std::shared_ptr<ServerProcess> process) {
  EmitStatus(true);
  process->Watch(
      [](std::string_view chunk) {
        std::string text = TrimSpace(chunk);
        if (!text.empty()) logging::Debug("llama-server", {{"msg", text}});
      },
      [this, &process] {
        // Under mu_, as every write of the pid file: a start meanwhile keeps its own record.
        std::lock_guard lock(mu_);
        RemovePidFile(process->pid());
        if (server_ == process) {
          is_running_ = false;
          server_.reset();
        }
      });
  EmitStatus(false);
}

void LLMService::ResetIdleTimerLocked() {
  idle_deadline_ = Clock::now() + config_.idle_timeout;
  idle_cv_.notify_all();
}

void LLMService::IdleLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!idle_deadline_) {
      idle_cv_.wait(lock, stop, [this] { return idle_deadline_.has_value(); });
      continue;
    }
    auto deadline = *idle_deadline_;
    if (Clock::now() < deadline) {
      idle_cv_.wait_until(lock, stop, deadline, [this, deadline] {
        return !idle_deadline_ || *idle_deadline_ != deadline || Clock::now() >= deadline;
      });
      continue;
    }
    idle_deadline_.reset();
    lock.unlock();
    OnIdleTimer();
    lock.lock();
  }
}

void LLMService::OnIdleTimer() {
  std::unique_lock lock(mu_);
  if (!is_running_) return;
  auto idle_since = Clock::now() - last_used_;
  // A server still starting up or answering a request is in use: it is not cut off.
  if (idle_since >= config_.idle_timeout && !pending_start_ && active_requests_ == 0) {
    lock.unlock();
    logging::Info("LLM server idle timeout, stopping");
    if (auto stopped = Stop(); !stopped) {
      logging::Warn("failed to stop idle LLM server", {{"error", stopped.error()}});
    }
    return;
  }
  // Used since the timer was set without setting a new one, or still in use: check again
  // when the idle time after the last use is over, so an unused server never stays up.
  if (!idle_deadline_) {
    idle_deadline_ = std::max(last_used_ + config_.idle_timeout, Clock::now() + config_.health_interval);
    idle_cv_.notify_all();
  }
}

void LLMService::PrewarmServer() {
  if (!IsInstalled()) {
    logging::Info("LLM not installed, skipping pre-warm");
    return;
  }
  if (IsServerReady()) {
    logging::Info("LLM server already warm");
    return;
  }
  logging::Info("LLM server pre-warming started");
  tasks_.Start([this] {
    if (auto started = EnsureServerRunning(); !started) {
      logging::Error("LLM pre-warm failed", {{"error", started.error()}});
    } else {
      logging::Info("LLM server pre-warmed and ready");
    }
  });
}

bool LLMService::IsServerReady() {
  {
    std::lock_guard lock(mu_);
    if (!is_running_) return false;
  }
  HttpAnswer answer =
      HttpExchange("http://127.0.0.1:" + std::to_string(config_.port) + "/health", nullptr, config_.ready_probe_timeout);
  return answer.got_status && answer.code == 200;
}

Status LLMService::StopInternalLocked() {
  idle_deadline_.reset();
  idle_cv_.notify_all();
  if (!is_running_ || !server_) return Ok();
  if (auto killed = server_->Kill(); !killed) return killed;
  is_running_ = false;
  server_.reset();
  return Ok();
}

Status LLMService::Stop() {
  std::lock_guard lock(mu_);
  return StopInternalLocked();
}

}  // namespace velto::llm
