#include "shell/lifecycle.h"

#include <exception>

#include "logging/log.h"

namespace velto::shell {

Lifecycle::~Lifecycle() { Finish(); }

void Lifecycle::Start(ServiceHooks hooks, CancelToken token) {
  hooks_ = std::move(hooks);
  token_ = token;
  if (!hooks_.startup) return;
  startup_ = std::thread([fn = hooks_.startup, token] {
    try {
      fn(token);
    } catch (const std::exception& e) {
      logging::Error("service start-up failed", {{"error", e.what()}});
    }
  });
}

void Lifecycle::Finish() {
  if (finished_.exchange(true)) return;
  token_.Cancel();
  if (startup_.joinable()) startup_.join();
  if (hooks_.shutdown) {
    try {
      hooks_.shutdown();
    } catch (const std::exception& e) {
      logging::Error("service shut-down failed", {{"error", e.what()}});
    }
  }
}

}  // namespace velto::shell
