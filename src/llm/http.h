// The small HTTP client that talks to the local language-model server on 127.0.0.1.
#pragma once

#include <chrono>
#include <string>

namespace velto::llm {

struct HttpAnswer {
  bool got_status = false;  // a status line arrived
  long code = 0;
  std::string status_text;  // code and reason phrase, as in "503 Service Unavailable"
  std::string body;         // read only when the status is 200
  std::string error;        // the transfer's failure, empty when it completed
};

// One exchange with `limit` for all of it (connecting, sending, receiving, reading). A body
// is sent with POST as application/json; without one the request is a GET. The body of an
// answer whose status is not 200 is not read; a body over 8 MiB is not read past that, and the
// exchange fails with "answer larger than <n> bytes".
HttpAnswer HttpExchange(const std::string& url, const std::string* json_body,
                        std::chrono::milliseconds limit);

}  // namespace velto::llm
