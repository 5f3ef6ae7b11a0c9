#include "support/harness_bridge.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <utility>

#include "support/pulse_env.h"
#include "support/test_support.h"

namespace velto::testing {

Bridge::Bridge(const std::string& url) {
  std::smatch m;
  const std::regex re(R"(^(http://127\.0\.0\.1:\d+)/\?token=(\w+)$)");
  if (std::regex_match(url, m, re)) {
    base_ = m[1];
    token_ = m[2];
  }
}

Json Bridge::Call(std::uint32_t id, Json args) {
  httplib::Client client(base_);
  client.set_read_timeout(120, 0);
  Json body = Json::object();
  body["id"] = id;
  body["args"] = std::move(args);
  auto res = client.Post("/__bridge/call", {{"X-Velto-Token", token_}}, DumpJson(body, -1), "application/json");
  if (!res || res->status != 200) return nullptr;
  auto doc = ParseJson(res->body);
  if (!doc || !doc->contains("result")) return nullptr;
  return (*doc)["result"];
}

int Bridge::Control(const Json& action) {
  httplib::Client client(base_);
  client.set_read_timeout(120, 0);
  auto res = client.Post("/__harness/control", {{"X-Velto-Token", token_}}, DumpJson(action, -1), "application/json");
  return res ? res->status : 0;
}

Harness::Harness(Harness&& other) noexcept
    : pid(std::exchange(other.pid, -1)), output(std::move(other.output)), url(std::move(other.url)) {}

Harness::~Harness() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Harness StartHarness(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& output,
                     std::chrono::milliseconds limit) {
  Harness h;
  h.output = output;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", exe, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  h.pid = SpawnCommand(argv, {{"LOG", output.string()}});
  if (h.pid <= 0) return h;
  WaitFor([&] {
    std::smatch m;
    const std::string out = ReadAll(output);
    static const std::regex re(R"(VELTO_HARNESS_URL=(\S+))");
    if (!std::regex_search(out, m, re)) return false;
    h.url = m[1];
    return true;
  }, limit);
  return h;
}

}  // namespace velto::testing
