#include "llm/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "util/json.h"

namespace velto::llm {
namespace {

struct Exchange {
  HttpAnswer answer;
  bool in_final_headers = false;
  bool too_large = false;
};

// The largest answer body read: an answer is JSON, and JSON past this size is refused anyway.
constexpr std::size_t kMaxBodyBytes = JsonLimits{}.max_bytes;

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 503 Service Unavailable\r\n": keep what follows the version.
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    ex->answer.status_text = std::string(rest);
    ex->answer.got_status = true;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Only a 200 answer's body is wanted; stop reading any other.
  if (ex->answer.status_text.rfind("200", 0) != 0) return 0;
  if (ex->answer.body.size() + size * count > kMaxBodyBytes) {
    ex->too_large = true;
    return 0;
  }
  ex->answer.body.append(data, size * count);
  return size * count;
}

}  // namespace

HttpAnswer HttpExchange(const std::string& url, const std::string* json_body,
                        std::chrono::milliseconds limit) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Exchange ex;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ex.answer.error = "cannot create HTTP client";
    return ex.answer;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit.count())));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  if (json_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  ex.answer.code = code;
  if (ex.answer.got_status && code != 0 && ex.answer.status_text.empty()) {
    ex.answer.status_text = std::to_string(code);
  }
  if (ex.too_large) {
    ex.answer.error = "answer larger than " + std::to_string(kMaxBodyBytes) + " bytes";
  } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && code != 200)) {
    ex.answer.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ex.answer;
}

}  // namespace velto::llm
