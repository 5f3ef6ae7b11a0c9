// An httplib server on a free port of 127.0.0.1, running on a thread of its own until destroyed.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace velto::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  httplib::Server& server() { return *server_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velto::testing
