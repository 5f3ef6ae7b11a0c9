// Downloads against real HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/test_cert.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "util/download.h"

namespace velto {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A point where server handlers wait until the test lets them go on.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitArrived(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

using Running = testing::LoopbackServer;

// Serves `size` bytes of `body` without a declared length, in pieces.
void ServeChunked(httplib::Response& res, std::shared_ptr<std::string> body) {
  res.set_chunked_content_provider("application/octet-stream",
                                   [body](size_t offset, httplib::DataSink& sink) {
                                     if (offset >= body->size()) {
                                       sink.done();
                                       return true;
                                     }
                                     size_t n = std::min<size_t>(10000, body->size() - offset);
                                     return sink.write(body->data() + offset, n);
                                   });
}

class DownloadTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 2 * 1024 * 1024 + 123;

  DownloadTest() : body_(std::make_shared<std::string>(Body(kSize))) {
    cert_ = testing::MakeTestCert(certs_.path());
    http_ = std::make_unique<Running>(std::make_unique<httplib::Server>());
    https_ = std::make_unique<Running>(std::make_unique<httplib::SSLServer>(
        cert_.cert_file.c_str(), cert_.key_file.c_str()));
    Routes(http_->server());
    Routes(https_->server());
    options_.ca_file = cert_.cert_file;
  }
  ~DownloadTest() override {
    gate_.Open();
    https_.reset();
    http_.reset();
  }

  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_->port()) + path;
  }

  void Routes(httplib::Server& s) {
    auto body = body_;
    s.Get("/file", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(*body, "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    // No length on GET; HEAD declares the length given by ?head=N, or none.
    // (HEAD requests reach the GET handlers.)
    s.Get("/chunked", [body](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "HEAD" || !req.has_param("head")) return ServeChunked(res, body);
      size_t length = std::stoul(req.get_param_value("head"));
      res.set_content_provider(length, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    // Declares the full length, sends half, then drops the connection.
    s.Get("/drop", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t half = body->size() / 2;
                                 if (offset >= half) return false;
                                 return sink.write(body->data() + offset, std::min(length, half - offset));
                               });
    });
    // Sends half the body, waits at the gate, then sends the rest.
    s.Get("/slow", [this, body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t half = body->size() / 2;
                                 if (offset == half) gate_.Arrive();
                                 size_t end = offset < half ? half : body->size();
                                 return sink.write(body->data() + offset, std::min(length, end - offset));
                               });
    });
    // Sends the headers, then waits at the gate before the first byte of the body.
    s.Get("/headers-only", [this, body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset == 0) gate_.Arrive();
                                 return sink.write(body->data() + offset, length);
                               });
    });
    // Waits at the gate before answering at all.
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Arrive();
      res.set_content("late", "text/plain");
    });
    // /redirect/N answers with N+1 redirects in a row.
    s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? "/file" : "/redirect/" + std::to_string(n - 1), 302);
    });
    // Redirects the way most servers send them: with a short page as the body, here with a
    // relative target ("file" next to "/page-redirect" is "/file").
    s.Get("/page-redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file");
      res.set_content("<html><body>Found. Redirecting to file</body></html>", "text/html");
    });
    // An absolute target with a space in it, as some servers send it.
    s.Get("/page-redirect-spaced", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", Http("/spaced name"));
      res.set_content("See Other", "text/plain");
    });
    s.Get("/spaced name", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(*body, "application/octet-stream");
    });
    s.Get("/page-redirect-to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "file:///etc/hostname");
      res.set_content("Moved", "text/plain");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname", 302);
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Http("/file"), 301);
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Https("/file"), 307);
    });
    s.Get("/to-https-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Https("/to-http"), 302);
    });
  }

  // Nothing but `keep` is left in the destination's directory.
  void ExpectOnly(const std::vector<std::string>& keep) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, keep);
  }

  TempDir certs_;
  TempDir dir_;
  testing::TestCert cert_;
  std::shared_ptr<std::string> body_;
  Gate gate_;
  DownloadOptions options_;
  std::unique_ptr<Running> http_;
  std::unique_ptr<Running> https_;
};

TEST_F(DownloadTest, DeclaredLengthReportsEachWholePercentOnceAndEndsAtHundred) {
  fs::path dest = dir_.path() / "new" / "deeper" / "model.bin";
  std::vector<double> seen;
  ASSERT_TRUE(DownloadFile(Http("/file"), dest, [&](double p) { seen.push_back(p); }, options_));
  EXPECT_EQ(ReadAll(dest), *body_);
  EXPECT_FALSE(fs::exists(dest.string() + ".downloading"));
  struct stat st{};
  ASSERT_EQ(::stat(dest.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 101u);
  EXPECT_EQ(seen.back(), 100.0);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GT(seen[i], 0.0);
    EXPECT_LE(seen[i], 100.0);
    if (i > 0) {
      EXPECT_GT(std::floor(seen[i]), std::floor(seen[i - 1])) << "value " << i;
    }
  }
}

TEST_F(DownloadTest, LoopbackBypassesAProxyAndAThrowingCallbackFailsCleanly) {
  testing::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  fs::path dest = dir_.path() / "p";
  ASSERT_TRUE(DownloadFile(Http("/file"), dest, {}, options_));
  ASSERT_TRUE(DownloadFile(Https("/file"), dest, {}, options_));
  EXPECT_EQ(ReadAll(dest), *body_);

  auto r = DownloadFile(Http("/file"), dir_.path() / "q", [](double) { throw std::runtime_error("boom"); },
                        options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write file: boom");
  ExpectOnly({"p"});
}

TEST_F(DownloadTest, HttpsWorksAndReplacesAnOlderFile) {
  fs::path dest = dir_.path() / "model.bin";
  WriteAll(dest, "old");
  ASSERT_TRUE(DownloadFile(Https("/file"), dest, {}, options_));
  EXPECT_EQ(ReadAll(dest), *body_);
  ExpectOnly({"model.bin"});
}

TEST_F(DownloadTest, MissingLengthFallsBackToHead) {
  fs::path dest = dir_.path() / "f";
  std::string size = std::to_string(kSize);

  // HEAD declares the right length: progress against it.
  std::vector<double> seen;
  ASSERT_TRUE(DownloadFile(Http("/chunked?head=" + size), dest, [&](double p) { seen.push_back(p); },
                           options_));
  EXPECT_EQ(ReadAll(dest), *body_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100.0);

  // HEAD declares another length: the size check fails and nothing is left.
  fs::path other = dir_.path() / "g";
  auto r = DownloadFile(Http("/chunked?head=" + std::to_string(kSize + 10)), other, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "incomplete download: got " + size + " bytes, expected " + std::to_string(kSize + 10));

  // Neither GET nor HEAD declares a length: no progress, no size check, success.
  seen.clear();
  fs::path third = dir_.path() / "h";
  ASSERT_TRUE(DownloadFile(Http("/chunked"), third, [&](double p) { seen.push_back(p); }, options_));
  EXPECT_EQ(ReadAll(third), *body_);
  EXPECT_TRUE(seen.empty());
  ExpectOnly({"f", "h"});
}

TEST_F(DownloadTest, EmptyBodyWithDeclaredZeroLength) {
  fs::path dest = dir_.path() / "empty";
  ASSERT_TRUE(DownloadFile(Http("/empty"), dest, {}, options_));
  EXPECT_EQ(ReadAll(dest), "");
}

// Each failure says what happened (for the log) and is of the kind that tells the user what to
// do: no way to the server, a transfer that broke off, a server that refused or cannot serve now.
TEST_F(DownloadTest, FailuresLeaveNoFileAndKeepAnOlderOne) {
  struct Case {
    std::string url;
    std::string message;  // exact, or the start when prefix is set
    bool prefix;
    ErrorKind kind;
  };
  using enum ErrorKind;
  const std::vector<Case> cases = {
      {Http("/missing"), "bad status: 404 Not Found", false, kRefused},
      {Http("/forbidden"), "bad status: 403 Forbidden", false, kRefused},
      {Http("/broken"), "bad status: 500 Internal Server Error", false, kUnavailable},
      {Http("/busy"), "bad status: 503 Service Unavailable", false, kUnavailable},
      {Http("/drop"), "failed to download from " + Http("/drop") + ": ", true, kInterrupted},
      {Http("/redirect/9"), "failed to download from " + Http("/redirect/9") + ": too many redirects", false, kOther},
      {Https("/to-http"), "failed to download from " + Https("/to-http") + ": redirect from https to http refused",
       false, kOther},
      {Http("/to-https-to-http"),
       "failed to download from " + Http("/to-https-to-http") + ": redirect from https to http refused", false, kOther},
      {Http("/to-file"), "failed to download from " + Http("/to-file") + ": redirect to unsupported protocol \"file\"",
       false, kOther},
      {Http("/page-redirect-to-file"),
       "failed to download from " + Http("/page-redirect-to-file") + ": redirect to unsupported protocol \"file\"",
       false, kOther},
      {"ftp://127.0.0.1/x", "failed to download from ftp://127.0.0.1/x: unsupported protocol \"ftp\"", false, kOther},
      {"file:///etc/hostname", "failed to download from file:///etc/hostname: unsupported protocol \"file\"", false,
       kOther},
      // Nothing listens there: the connection is refused.
      {"http://127.0.0.1:1/x", "failed to download from http://127.0.0.1:1/x: ", true, kUnreachable},
  };
  fs::path dest = dir_.path() / "model.bin";
  WriteAll(dest, "older");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = DownloadFile(c.url, dest, {}, options_);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(ReadAll(dest), "older");
    // Without an older file, nothing appears under the final name either.
    EXPECT_FALSE(DownloadFile(c.url, dir_.path() / "fresh.bin", {}, options_));
    ExpectOnly({"model.bin"});
  }
}

TEST_F(DownloadTest, FollowsNineRedirectsAndSafeSchemeChanges) {
  for (const std::string& url :
       {Http("/redirect/8"), Http("/to-https"), Https("/redirect/3"), Http("/page-redirect"), Https("/page-redirect"),
        Http("/page-redirect-spaced")}) {
    SCOPED_TRACE(url);
    fs::path dest = dir_.path() / "r";
    auto r = DownloadFile(url, dest, {}, options_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(dest), *body_);
  }
}

// Whether a file could be downloaded is asked without fetching it (a body that would never come
// is not waited for), over the same redirects, and fails as its download would.
TEST_F(DownloadTest, CheckAsksWithoutFetchingAndFailsAsADownloadWould) {
  options_.stall_timeout = 2s;
  struct Case {
    std::string url;
    std::optional<ErrorKind> kind;  // none: it could be downloaded
  };
  using enum ErrorKind;
  const std::vector<Case> cases = {
      {Http("/file"), std::nullopt},
      {Http("/headers-only"), std::nullopt},
      {Http("/redirect/3"), std::nullopt},
      {Http("/to-https"), std::nullopt},
      {Http("/page-redirect"), std::nullopt},
      {Http("/missing"), kRefused},
      {Http("/busy"), kUnavailable},
      {Https("/to-http"), kOther},
      {"http://127.0.0.1:1/x", kUnreachable},
      {Http("/silent"), kInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckDownloadable(c.url, options_);
    if (!c.kind) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error().message();
    }
  }
  ExpectOnly({});
}

TEST_F(DownloadTest, StalledServerTimesOut) {
  options_.stall_timeout = 300ms;
  fs::path dest = dir_.path() / "m";

  // Before the answer, before its body, in the middle of it: a transfer that broke off.
  for (const char* path : {"/silent", "/headers-only", "/slow"}) {
    auto r = DownloadFile(Http(path), dest, {}, options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to download from " + Http(path) + ": no data received for 300ms") << path;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInterrupted)) << path;
  }
  ExpectOnly({});
}

// A cancel (the application quitting) ends a download wherever it waits (for the answer, for the
// body, in the middle of it), without waiting for the server, and leaves an older file as it was.
TEST_F(DownloadTest, CancelEndsTheDownloadWhereverItWaits) {
  fs::path dest = dir_.path() / "m";
  WriteAll(dest, "older");
  std::atomic<bool> cancelled{false};
  options_.cancelled = [&] { return cancelled.load(); };
  int arrivals = 0;
  for (const char* path : {"/silent", "/headers-only", "/slow"}) {
    SCOPED_TRACE(path);
    cancelled = false;
    auto running = std::async(std::launch::async, [&] { return DownloadFile(Http(path), dest, {}, options_); });
    ASSERT_TRUE(gate_.WaitArrived(++arrivals));
    cancelled = true;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    std::printf("%s: ended %.2f s after the cancel\n", path,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "download cancelled");
    EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(ReadAll(dest), "older");
    ExpectOnly({"m"});
  }
  // Cancelled before it starts: nothing is asked of the server.
  auto r = DownloadFile(Http("/file"), dest, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  ExpectOnly({"m"});
}

TEST_F(DownloadTest, SecondDownloadToTheSameDestinationFailsAtOnce) {
  fs::path dest = dir_.path() / "model.bin";
  auto first = std::async(std::launch::async, [&] { return DownloadFile(Http("/slow"), dest, {}, options_); });
  ASSERT_TRUE(gate_.WaitArrived(1));

  // Same destination, also spelled differently: refused without touching the running one.
  for (const fs::path& same : {dest, dir_.path() / "." / "model.bin"}) {
    auto second = DownloadFile(Http("/file"), same, {}, options_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "failed to download to " + same.string() +
                                            ": another download to this file is already in progress");
  }
  EXPECT_TRUE(fs::exists(dest.string() + ".downloading"));
  // Another destination is not held up.
  ASSERT_TRUE(DownloadFile(Http("/file"), dir_.path() / "other.bin", {}, options_));

  gate_.Open();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(ReadAll(dest), *body_);
  // The destination is free again.
  ASSERT_TRUE(DownloadFile(Http("/file"), dest, {}, options_));
  ExpectOnly({"model.bin", "other.bin"});
}

TEST_F(DownloadTest, LocalFileErrors) {
  // A directory where the temporary file belongs.
  fs::path dest = dir_.path() / "a";
  fs::create_directory(dir_.path() / "a.downloading");
  auto r = DownloadFile(Http("/file"), dest, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create file " + dest.string() + ".downloading: is a directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::kIo));

  // A file where the destination's directory belongs.
  WriteAll(dir_.path() / "plain", "x");
  r = DownloadFile(Http("/file"), dir_.path() / "plain" / "sub" / "f", {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create directory " + (dir_.path() / "plain" / "sub").string() +
                                     ": mkdir " + (dir_.path() / "plain").string() + ": not a directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::kIo));

  // A non-empty directory in the destination's place: the rename fails, the download is gone.
  fs::path busy = dir_.path() / "busy";
  fs::create_directories(busy / "inside");
  r = DownloadFile(Http("/file"), busy, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to rename temp file: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(ErrorKind::kIo));
  EXPECT_FALSE(fs::exists(busy.string() + ".downloading"));

  // A full disk (the temporary file is the system's always-full device): told apart from other
  // write failures.
  fs::path full = dir_.path() / "full";
  fs::create_symlink("/dev/full", full.string() + ".downloading");
  r = DownloadFile(Http("/file"), full, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write file: no space left on device");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNoSpace));
  EXPECT_FALSE(fs::exists(full));
}

// What the user is told of a failed download: one sentence, with one capital at its start, that
// names what failed and what to do, by the kind of the failure; never the address or the detail.
TEST(DownloadFailureSentenceTest, SaysWhatFailedAndWhatToDo) {
  const struct {
    ErrorKind kind;
    std::string sentence;
  } cases[] = {
      {ErrorKind::kUnreachable,
       "The speech model base could not be downloaded because the download server cannot be reached; check the "
       "internet connection and try again."},
      {ErrorKind::kInterrupted,
       "The download of the speech model base broke off; check the internet connection and try again."},
      {ErrorKind::kRefused,
       "The download server refused to send the speech model base; try again later, and if it keeps refusing, the "
       "log file has the address."},
      {ErrorKind::kUnavailable,
       "The download server is not available at the moment, so the speech model base could not be downloaded; try "
       "again later."},
      {ErrorKind::kNoSpace,
       "The speech model base could not be saved because the disk is full; free some space and try again."},
      {ErrorKind::kIo,
       "The speech model base could not be saved on this computer; check that its folder can be written to (the log "
       "file says which) and try again."},
      {ErrorKind::kOther,
       "The speech model base could not be downloaded; try again, and see the log file if it keeps failing."},
  };
  for (const auto& c : cases) {
    const Error error("failed to download from https://models.invalid/ggml-base.bin: detail", c.kind);
    const std::string said = DownloadFailureSentence("the speech model base", error);
    EXPECT_EQ(said, c.sentence);
    EXPECT_EQ(said.find("https://"), std::string::npos) << said;
    EXPECT_EQ(said.find(". "), std::string::npos) << "one sentence: " << said;
  }
}

}  // namespace
}  // namespace velto
