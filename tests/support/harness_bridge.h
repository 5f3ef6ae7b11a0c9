// A velto-web-harness started by a test, and its loopback bridge: page calls by operation id and
// actions on its fake desktop edges.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"

namespace velto::testing {

class Bridge {
 public:
  // From the harness's "VELTO_HARNESS_URL=..." address.
  explicit Bridge(const std::string& url);
  bool ok() const { return !token_.empty(); }
  // The result of one call, or null when it failed.
  Json Call(std::uint32_t id, Json args = Json::array());
  // The status of one action on the harness's fake desktop edges.
  int Control(const Json& action);

 private:
  std::string base_;
  std::string token_;
};

// A harness process, a child of the test, with its output in a file. A harness still running
// when the object goes (a test that failed half-way) is killed.
struct Harness {
  Harness() = default;
  Harness(Harness&& other) noexcept;
  Harness& operator=(Harness&&) = delete;
  ~Harness();

  pid_t pid = -1;
  std::filesystem::path output;
  std::string url;  // empty until it serves
};

// Starts the harness `exe` with `args` (--port 0 is added) and waits up to `limit` until it
// serves; the url stays empty when it does not.
Harness StartHarness(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& output,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace velto::testing
