// The message format between pages and the shell, shared by the web view bridge and the
// loopback bridge, and the worker pool on which calls run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "util/error.h"
#include "util/json.h"

namespace velto::shell {

// A call from a page: {"callId": <number>, "id": <operation identifier>, "args": [...]}.
struct PageCall {
  std::uint64_t call_id = 0;
  std::uint32_t id = 0;
  Json args = Json::array();
};

// Reads a call message; anything malformed is an error and never reaches an operation. The
// text is bounded like all JSON from outside (util/json.h: 8 MiB, 64 levels of nesting), which
// leaves room for the largest arguments a page sends (the settings record, word lists).
Result<PageCall> ParsePageCall(std::string_view text);
Result<PageCall> ParsePageCallJson(const Json& message);
// The call id of a message that could not be read (over a limit, or malformed), when its top
// level still names one: the page's call can then be answered with the rejection instead of
// waiting for ever. Reads only the top level, so depth costs nothing but time.
std::optional<std::uint64_t> PeekCallId(std::string_view text);
// Reads the identifier and arguments of {"id": ..., "args": [...]} (no call id).
Result<PageCall> ParseCallBody(const Json& body);

// {"callId": n, "result": v} or {"callId": n, "error": "text"}.
std::string ReplyMessage(std::uint64_t call_id, const CallReply& reply);
// {"event": name, "data": data}.
std::string EventMessage(const std::string& name, const Json& data);

// Runs tasks on worker threads; a task that takes long never holds up the others (a new
// worker starts when none is idle). The destructor waits for running tasks.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers = 64);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t max_workers_;
  bool stopping_ = false;
};

// Runs a call handler and turns an escaping exception into a rejection.
CallReply RunCall(const CallHandler& handler, std::uint32_t id, const Json& args);

}  // namespace velto::shell
