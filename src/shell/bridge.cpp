#include "shell/bridge.h"

#include <exception>
#include <limits>

#include "logging/log.h"

namespace velto::shell {

Result<PageCall> ParseCallBody(const Json& body) {
  if (!body.is_object()) return Fail("call: not an object");
  auto id = body.find("id");
  if (id == body.end() || !id->is_number_integer()) return Fail("call: missing operation id");
  std::int64_t value = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>())
                                                : id->get<std::int64_t>();
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("call: operation id out of range");
  }
  PageCall call;
  call.id = static_cast<std::uint32_t>(value);
  auto args = body.find("args");
  if (args != body.end() && !args->is_null()) {
    if (!args->is_array()) return Fail("call: arguments are not a list");
    call.args = *args;
  }
  return call;
}

Result<PageCall> ParsePageCallJson(const Json& message) {
  auto call = ParseCallBody(message);
  if (!call) return call;
  auto cid = message.find("callId");
  if (cid == message.end() || !cid->is_number_unsigned()) return Fail("call: missing call id");
  call->call_id = cid->get<std::uint64_t>();
  return call;
}

Result<PageCall> ParsePageCall(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return std::unexpected(json.error());
  return ParsePageCallJson(*json);
}

std::optional<std::uint64_t> PeekCallId(std::string_view text) {
  // Keeps the top-level object and its scalar members; every nested array or object is skipped
  // without being built.
  Json::parser_callback_t top_level_only = [](int depth, Json::parse_event_t event, Json&) {
    if (depth == 0) return true;
    if (depth > 1) return false;
    return event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start;
  };
  Json top = Json::parse(text, top_level_only, /*allow_exceptions=*/false);
  if (!top.is_object()) return std::nullopt;
  auto cid = top.find("callId");
  if (cid == top.end() || !cid->is_number_unsigned()) return std::nullopt;
  return cid->get<std::uint64_t>();
}

std::string ReplyMessage(std::uint64_t call_id, const CallReply& reply) {
  Json msg = Json::object();
  msg["callId"] = call_id;
  if (reply.ok) {
    msg["result"] = reply.value;
  } else {
    msg["error"] = reply.error;
  }
  return DumpJson(msg, -1);
}

std::string EventMessage(const std::string& name, const Json& data) {
  Json msg = Json::object();
  msg["event"] = name;
  msg["data"] = data;
  return DumpJson(msg, -1);
}

CallReply RunCall(const CallHandler& handler, std::uint32_t id, const Json& args) {
  if (!handler) return CallReply::Reject("no operations are available");
  try {
    return handler(id, args);
  } catch (const std::exception& e) {
    logging::Error("bound operation failed", {{"id", id}, {"error", e.what()}});
    return CallReply::Reject(std::string("internal error: ") + e.what());
  } catch (...) {
    logging::Error("bound operation failed", {{"id", id}});
    return CallReply::Reject("internal error");
  }
}

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && workers_.size() < max_workers_) {
      spawn = true;
      ++idle_;  // the new worker counts as idle until it picks up work
      workers_.emplace_back([this] { Loop(); });
    }
  }
  if (!spawn) cv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      logging::Error("worker task failed");
    }
    lock.lock();
    ++idle_;
  }
}

}  // namespace velto::shell
