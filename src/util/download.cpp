/*
 * Downloads a URL over http or https with libcurl into "<dest>.downloading", then syncs it and
 * renames it onto the destination; CheckDownloadable asks with HEAD only. Client sends one request
 * per hop and follows redirects itself, checking scheme and hop count each time. Its callbacks
 * record the status line and Location header, refuse the body of any non-200 answer, pass 200
 * bodies to a BodySink, and abort on cancellation or a stall. FileSink writes the temporary file
 * and reports progress, TempFile removes that file unless kept, and Claim stops two downloads in
 * this process from sharing one destination. Failures carry an ErrorKind that
 * DownloadFailureSentence turns into a sentence for the user.
 */
#include "util/download.h"
#include "util/fs.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <stdexcept>
#include <utility>

namespace velto {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The first request plus nine redirects.
constexpr int kMaxRequests = 10;
// Passed as CURLOPT_BUFFERSIZE, so OnWrite receives at most this many bytes per call.
constexpr long kChunkSize = 32 * 1024;

void GlobalInit() {
  static std::once_flag once;
  // Function-local once_flag: the first Client built, on any thread, initialises libcurl for the
  // whole process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string DurationText(std::chrono::milliseconds d) {
  // Example: 30000 ms gives "30s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Destinations with a download running in this process: two downloads to one destination
// would share the temporary file.
class ActiveDestinations {
 public:
  static bool Claim(const std::string& key) {
    std::lock_guard lock(mu());
    // insert reports false for a key already present, so only the first claimant of a destination
    // gets true.
    return set().insert(key).second;
  }
  static void Release(const std::string& key) {
    std::lock_guard lock(mu());
    set().erase(key);
  }

 private:
  static std::mutex& mu() {
    // Built on first use; C++ makes that initialisation thread-safe.
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& set() {
    static std::set<std::string> s;
    return s;
  }
};

class Claim {
 public:
  // key_ is declared before held_, so it is already set when the claim is made; a claim that was
  // not held releases nothing and so cannot drop another download's key.
  explicit Claim(std::string key) : key_(std::move(key)), held_(ActiveDestinations::Claim(key_)) {}
  ~Claim() {
    if (held_) ActiveDestinations::Release(key_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_;
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  // A URL that libcurl cannot parse leaves `out` empty, and Send reports it as an invalid address.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      // Addresses such as file:///x have no host.
      UrlParts parts{scheme, curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK ? host : ""};
      // Lowercased so the comparisons with "http", "https" and "localhost" ignore case.
      for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out = std::move(parts);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// `ref` (absolute or relative, as a Location header gives it) resolved against `base`.
std::optional<std::string> ResolveUrl(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Setting a second URL on a handle that already holds one resolves it against the first, and an
  // absolute `ref` replaces it. The flags accept any scheme (Send checks it afterwards), allow
  // spaces and percent-encode what needs it.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is folded, so `prefix` must be given in lowercase: "Location:" matches
    // "location:".
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return (ntohl(addr.s_addr) >> 24) == 127;
  return false;
}

bool IsRedirect(long code) {
  // 300 and 304 are not followed; Send returns them as answers and the callers fail them as a bad
  // status.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The text a server gives for a status when its status line carries none (HTTP/2).
std::string ReasonFor(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unknown codes give "", so the status shows the number alone.
    default: return "";
  }
}

// Receives the body of a 200 answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False stops the transfer; the sink keeps the reason.
  virtual bool Write(CURL* handle, const char* data, size_t size) = 0;
  // Write threw (the progress callback, for example).
  virtual void Fault(const std::string& what) = 0;
};

struct Answer {
  long code = 0;
  std::string status;           // "404 Not Found"
  curl_off_t length = -1;       // declared length, -1 when none
};

// What went wrong in a request.
enum class FailureKind { kRequest, kBody, kSink, kCancelled };

// The callers read `cause` and `error_kind` for kRequest and kBody; for kSink the sink keeps the
// reason, and kCancelled carries neither.
struct RequestFailure {
  FailureKind kind;
  std::string cause;
  ErrorKind error_kind = ErrorKind::kOther;  // what the cause means for the user
};

// What a failed transfer means for the user: no way to the server, or a transfer that broke off.
// `answered`: the server's status line had arrived.
ErrorKind TransferErrorKind(CURLcode rc, bool answered) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:  // only the connection has a time limit here
      // A timeout before any status line means the server was never reached; after one, the
      // transfer broke off.
      return answered ? ErrorKind::kInterrupted : ErrorKind::kUnreachable;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::kInterrupted;
    default:
      return ErrorKind::kOther;
  }
}

// What an HTTP status other than 200 means for the user.
ErrorKind StatusErrorKind(long code) {
  // Example: 404 gives kRefused, 503 gives kUnavailable, and 304 falls through to kOther.
  if (code >= 400 && code < 500) return ErrorKind::kRefused;
  if (code >= 500 && code < 600) return ErrorKind::kUnavailable;
  return ErrorKind::kOther;
}

// What a failed file operation means for the user: a full disk, or a file that cannot be
// written.
ErrorKind FileErrorKind(int err) { return err == ENOSPC || err == EDQUOT ? ErrorKind::kNoSpace : ErrorKind::kIo; }

std::unexpected<Error> FailFile(const std::string& context, int err) {
  return std::unexpected(Error(context + ": " + ErrnoText(err), FileErrorKind(err)));
}

// One client: a curl handle that sends GET or HEAD and follows redirects itself, so that
// each step can be checked (http and https only, never from https down to http, at most
// nine redirects).
class Client {
 public:
  explicit Client(const DownloadOptions& options)
      : stall_timeout_(options.stall_timeout), ca_file_(options.ca_file), cancelled_(options.cancelled) {
    GlobalInit();
    handle_ = curl_easy_init();
  }
  ~Client() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each loop pass is one request: the first answer plus up to nine redirects, each redirect
  // checked before it is followed. A non-redirect answer, or a redirect without a target, is
  // returned as it is.
  std::expected<Answer, RequestFailure> Send(const std::string& url, bool head, BodySink* sink) {
    if (handle_ == nullptr) return std::unexpected(RequestFailure{FailureKind::kRequest, "cannot start a client"});
    auto first = ParseUrl(url);
    if (!first) return std::unexpected(RequestFailure{FailureKind::kRequest, "invalid address"});
    if (first->scheme != "http" && first->scheme != "https") {
      return std::unexpected(
          RequestFailure{FailureKind::kRequest, "unsupported protocol \"" + first->scheme + "\""});
    }
    std::string current = url;
    UrlParts parts = *first;
    sink_ = head ? nullptr : sink;
    for (int request = 1;; ++request) {
      // Reconfigured on each hop because the URL changes and the host decides whether a proxy may
      // be used.
      Configure(current, head, IsLoopbackHost(parts.host));
      auto answer = PerformOnce();
      if (!answer) return std::unexpected(answer.error());
      if (!IsRedirect(answer->code)) return answer;
      char* location = nullptr;
      // libcurl fills this with the target it would follow, even though following is turned off.
      curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location);
      std::string next = location != nullptr ? location : "";
      // The library leaves the target unset when the answer's body was refused (most servers
      // send a short page with a redirect); then the Location header is resolved here.
      if (next.empty() && !location_.empty()) {
        auto resolved = ResolveUrl(current, location_);
        if (!resolved) {
          return std::unexpected(RequestFailure{FailureKind::kRequest, "invalid redirect address"});
        }
        next = std::move(*resolved);
      }
      if (next.empty()) return answer;  // a 3xx without a target
      // With kMaxRequests at 10, a tenth answer that is again a redirect fails.
      if (request >= kMaxRequests) {
        return std::unexpected(RequestFailure{FailureKind::kRequest, "too many redirects"});
      }
      auto next_parts = ParseUrl(next);
      if (!next_parts) {
        return std::unexpected(RequestFailure{FailureKind::kRequest, "invalid redirect address"});
      }
      if (next_parts->scheme != "http" && next_parts->scheme != "https") {
        return std::unexpected(RequestFailure{
            FailureKind::kRequest, "redirect to unsupported protocol \"" + next_parts->scheme + "\""});
      }
      // Compares with the hop just made, so https to http fails at any point in a chain.
      if (parts.scheme == "https" && next_parts->scheme == "http") {
        return std::unexpected(
            RequestFailure{FailureKind::kRequest, "redirect from https to http refused"});
      }
      current = std::move(next);
      parts = std::move(*next_parts);
    }
  }

 private:
  void Configure(const std::string& url, bool head, bool loopback) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Turned off so that each hop goes through the checks in Send.
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals, which a multithreaded process needs.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kChunkSize);
    // Loopback addresses never go through a proxy; other hosts follow the environment.
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, loopback ? "*" : nullptr);
    if (head) {
      curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    // With no file given, libcurl's default CA bundle is used.
    if (!ca_file_.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file_.c_str());
    // libcurl writes a detailed message here on failure; PerformOnce empties it before each
    // request so an old message is never reported.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::OnWrite);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    // The transfer callback only runs with progress turned on; it drives the cancel and stall
    // checks.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Client::OnTick);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
  }

  std::expected<Answer, RequestFailure> PerformOnce() {
    // Reset before each hop so that flags and headers of an earlier answer do not leak into this
    // one.
    status_.clear();
    location_.clear();
    error_buffer_[0] = '\0';
    refused_status_ = false;
    sink_failed_ = false;
    body_started_ = false;
    stalled_ = false;
    cancelled_now_ = false;
    // The stall clock starts with the request, so connecting counts against stall_timeout_.
    Touch();
    CURLcode rc = curl_easy_perform(handle_);
    Answer answer;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.code);
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer.length);
    answer.status = status_;
    // HTTP/2 status lines carry only the code, leaving "404" here; this turns it into "404 Not
    // Found".
    if (answer.status.empty() || answer.status.find(' ') == std::string::npos) {
      answer.status = std::to_string(answer.code);
      std::string reason = ReasonFor(answer.code);
      if (!reason.empty()) answer.status += " " + reason;
    }
    // Cancellation is checked first. A refused body shows up as a write error from libcurl, so it
    // is tested before rc, and a 404 comes back as an answer rather than a failure.
    if (cancelled_now_) return std::unexpected(RequestFailure{FailureKind::kCancelled, {}});
    if (refused_status_) return answer;  // not a 200: its body is not wanted
    // Tested before rc because rc is then a write error whose text says nothing about the sink's
    // reason.
    if (sink_failed_) return std::unexpected(RequestFailure{FailureKind::kSink, {}});
    if (rc != CURLE_OK) {
      std::string cause;
      // A stall aborts through the callback, so libcurl's code would not say why; the flag does.
      ErrorKind kind = stalled_ ? ErrorKind::kInterrupted : TransferErrorKind(rc, !status_.empty());
      if (stalled_) {
        cause = "no data received for " + DurationText(stall_timeout_);
      } else if (error_buffer_[0] != '\0') {
        cause = CauseText(error_buffer_);
      } else {
        cause = CauseText(curl_easy_strerror(rc));
      }
      // Once a 200 answer's headers are in, what fails is reading its body.
      bool in_body = body_started_ || (sink_ != nullptr && answer.code == 200);
      return std::unexpected(RequestFailure{in_body ? FailureKind::kBody : FailureKind::kRequest, cause, kind});
    }
    return answer;
  }

  void Touch() { last_activity_ = Clock::now(); }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Client*>(user);
    size_t n = size * count;
    // Each header counts as activity for the stall check.
    self->Touch();
    std::string_view line(data, n);
    // Each answer of a hop starts with a status line, interim ones included, so Location is
    // cleared here and belongs to the latest answer only.
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"
      size_t space = line.find(' ');
      // A status line without a space leaves the status empty, and PerformOnce then builds it from
      // the code.
      std::string status(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
      while (!status.empty() && (status.back() == '\r' || status.back() == '\n' || status.back() == ' ')) {
        status.pop_back();
      }
      self->status_ = std::move(status);
      self->location_.clear();
    } else if (line.size() > 9 && StartsWithNoCase(line, "location:")) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                value.back() == '\t')) {
        value.remove_suffix(1);
      }
      self->location_ = std::string(value);
    }
    return n;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Client*>(user);
    size_t n = size * count;
    self->Touch();
    long code = 0;
    // The response code is known once the headers are in, before the first body byte.
    curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      self->refused_status_ = true;
      // Aborts the transfer; PerformOnce sees refused_status_ and returns the answer rather than a
      // failure.
      return CURL_WRITEFUNC_ERROR;
    }
    // A HEAD request has no sink, so any data is dropped.
    if (self->sink_ == nullptr) return n;
    self->body_started_ = true;
    bool ok = false;
    try {
      ok = self->sink_->Write(self->handle_, data, n);
    } catch (const std::exception& e) {
      // Nothing may unwind through the library's frames.
      self->sink_->Fault(e.what());
    } catch (...) {
      self->sink_->Fault("unknown error");
    }
    self->Touch();  // the sink may have waited (for the HEAD request) without reading
    if (!ok) {
      self->sink_failed_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Client*>(user);
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (self->cancelled_ && self->cancelled_()) {
      self->cancelled_now_ = true;
      return 1;
    }
    // Called periodically even when no data flows, so a silent connection still trips it.
    if (Clock::now() - self->last_activity_ > self->stall_timeout_) {
      self->stalled_ = true;
      return 1;
    }
    return 0;
  }

  CURL* handle_ = nullptr;
  std::chrono::milliseconds stall_timeout_;
  std::filesystem::path ca_file_;
  std::function<bool()> cancelled_;
  BodySink* sink_ = nullptr;
  // libcurl requires a buffer of CURL_ERROR_SIZE bytes for CURLOPT_ERRORBUFFER.
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string status_;
  std::string location_;  // the Location header of the latest answer
  Clock::time_point last_activity_;
  bool refused_status_ = false;
  bool sink_failed_ = false;
  bool body_started_ = false;
  bool stalled_ = false;
  bool cancelled_now_ = false;
};

// Writes the body into the temporary file, learns the expected size when the body starts
// and reports progress whenever the whole percent changes.
class FileSink : public BodySink {
 public:
  FileSink(int fd, std::string url, const ProgressCallback& on_progress, const DownloadOptions& options)
      : fd_(fd), url_(std::move(url)), on_progress_(on_progress), options_(options) {}

  bool Write(CURL* handle, const char* data, size_t size) override {
    if (!started_) {
      curl_off_t length = -1;
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // At the first body byte the headers are complete, so the declared length is known if the
      // server sent one.
      Start(length);
    }
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = ErrnoText(errno);
        error_kind_ = FileErrorKind(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      // Partial writes loop until all of `size` is written; EINTR retries the same bytes.
      written_ += n;
    }
    Report();
    return true;
  }

  // Takes the declared length as the expected size; without one, asks with HEAD.
  void Start(curl_off_t declared) {
    started_ = true;
    total_ = declared;
    // A length of 0 or -1 counts as unknown. The HEAD request runs on a Client of its own, inside
    // the GET's write callback.
    if (total_ > 0) return;
    Client head(options_);
    auto answer = head.Send(url_, /*head=*/true, nullptr);
    // If HEAD fails, total_ stays unknown: progress is not reported and completeness is not
    // checked.
    if (answer && answer->code == 200) total_ = answer->length;
  }

  void Fault(const std::string& what) override {
    error_ = what;
    error_kind_ = ErrorKind::kOther;
  }

  bool started() const { return started_; }
  curl_off_t total() const { return total_; }
  curl_off_t written() const { return written_; }
  const std::string& error() const { return error_; }
  ErrorKind error_kind() const { return error_kind_; }

 private:
  void Report() {
    if (total_ <= 0 || !on_progress_) return;
    // Example: 5 of 200 bytes gives 2.5 percent, whole part 2; nothing more is reported until it
    // reaches 3.
    double percent = static_cast<double>(written_) / static_cast<double>(total_) * 100.0;
    double whole = std::floor(percent);
    if (whole == last_whole_) return;
    last_whole_ = whole;
    on_progress_(percent);
  }

  int fd_;
  std::string url_;
  const ProgressCallback& on_progress_;
  const DownloadOptions& options_;
  bool started_ = false;
  curl_off_t total_ = -1;
  curl_off_t written_ = 0;
  // -1 so the first write, even at 0 percent, reports.
  double last_whole_ = -1;
  std::string error_;
  ErrorKind error_kind_ = ErrorKind::kOther;
};

// The temporary file: closed exactly once, removed unless the download succeeded.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    Close();
    // Also runs after a failed rename, so a partial file is never left behind.
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  int Close() {
    // Repeated calls return 0 and close nothing, so the destructor after an explicit Close is
    // harmless.
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace

Status DownloadFile(const std::string& url, const fs::path& dest_path, ProgressCallback on_progress,
                    const DownloadOptions& options) {
  // Checked before anything is claimed or created, so a cancelled download leaves no file.
  if (options.cancelled && options.cancelled()) return Fail(ErrorKind::kCancelled, "download cancelled");
  std::error_code ec;
  fs::path absolute = fs::absolute(dest_path, ec);
  // Normalised absolute path, so "a/../f" and "f" claim the same key; if making it absolute fails,
  // the path as given is used.
  Claim claim((ec ? dest_path : absolute).lexically_normal().string());
  if (!claim.held()) {
    return Fail("failed to download to " + dest_path.string() +
                ": another download to this file is already in progress");
  }

  fs::path dir = dest_path.parent_path();
  if (auto made = MakeDirs(dir); !made) {
    return std::unexpected(Error("failed to create directory " + dir.string() + ": " + made.error().message(),
                                 ErrorKind::kIo));
  }

  fs::path temp_path = dest_path;
  // Example: "data/model.bin" downloads into "data/model.bin.downloading".
  temp_path += ".downloading";
  // O_TRUNC discards whatever an earlier aborted download left.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FailFile("failed to create file " + temp_path.string(), errno);
  // From here every early return removes the temporary file.
  TempFile temp(temp_path, fd);

  FileSink sink(temp.fd(), url, on_progress, options);
  Client client(options);
  auto answer = client.Send(url, /*head=*/false, &sink);
  if (!answer) {
    const RequestFailure& failure = answer.error();
    switch (failure.kind) {
      case FailureKind::kCancelled:
        return Fail(ErrorKind::kCancelled, "download cancelled");
      // Reading the answer failed, before or during its body.
      case FailureKind::kRequest:
      case FailureKind::kBody:
        return std::unexpected(Error("failed to download from " + url + ": " + failure.cause, failure.error_kind));
      case FailureKind::kSink:
        return std::unexpected(Error("failed to write file: " + sink.error(), sink.error_kind()));
    }
  }
  // Reached for a status that is not followed, or for a redirect without a target.
  if (answer->code != 200) return Fail(StatusErrorKind(answer->code), "bad status: " + answer->status);
  // An empty body never calls Write, so Start runs here with the declared length, which may send a
  // HEAD.
  if (!sink.started()) sink.Start(answer->length);  // an empty body

  // Only checked when the size is known: 500 bytes of a declared 1000 fails as interrupted.
  if (sink.total() > 0 && sink.written() != sink.total()) {
    return Fail(ErrorKind::kInterrupted, "incomplete download: got " + std::to_string(sink.written()) +
                                             " bytes, expected " + std::to_string(sink.total()));
  }
  // Synced before the rename so that, after a crash, the destination does not name a file whose
  // data never reached the disk.
  if (::fsync(temp.fd()) != 0) return FailFile("failed to sync file", errno);
  if (temp.Close() != 0) return FailFile("failed to close file", errno);
  if (::rename(temp_path.c_str(), dest_path.c_str()) != 0) return FailFile("failed to rename temp file", errno);
  // Kept once renamed, since temp_path no longer names the file.
  temp.Keep();
  return Ok();
}

Status CheckDownloadable(const std::string& url, const DownloadOptions& options) {
  if (options.cancelled && options.cancelled()) return Fail(ErrorKind::kCancelled, "check cancelled");
  Client client(options);
  auto answer = client.Send(url, /*head=*/true, nullptr);
  if (!answer) {
    const RequestFailure& failure = answer.error();
    if (failure.kind == FailureKind::kCancelled) return Fail(ErrorKind::kCancelled, "check cancelled");
    return std::unexpected(Error("failed to reach " + url + ": " + failure.cause, failure.error_kind));
  }
  // Redirects are followed as in DownloadFile, so this checks the final answer.
  if (answer->code != 200) return Fail(StatusErrorKind(answer->code), "bad status: " + answer->status);
  return Ok();
}

std::string DownloadFailureSentence(std::string_view what, const Error& error) {
  std::string subject(what);
  // Capitalised for the sentences that begin with it; the others embed `what` as given.
  if (!subject.empty()) subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
  switch (error.kind()) {
    case ErrorKind::kUnreachable:
      return subject + " could not be downloaded because the download server cannot be reached; check the internet "
                       "connection and try again.";
    case ErrorKind::kInterrupted:
      return "The download of " + std::string(what) + " broke off; check the internet connection and try again.";
    case ErrorKind::kRefused:
      return "The download server refused to send " + std::string(what) +
             "; try again later, and if it keeps refusing, the log file has the address.";
    case ErrorKind::kUnavailable:
      return "The download server is not available at the moment, so " + std::string(what) +
             " could not be downloaded; try again later.";
    case ErrorKind::kNoSpace:
      return subject + " could not be saved because the disk is full; free some space and try again.";
    case ErrorKind::kIo:
      return subject + " could not be saved on this computer; check that its folder can be written to (the log file "
                       "says which) and try again.";
    default:
      return subject + " could not be downloaded; try again, and see the log file if it keeps failing.";
  }
}

}  // namespace velto
