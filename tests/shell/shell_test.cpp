// The shell's portable parts: asset paths, the bridge's messages, the worker pool, the token.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "testing/fake_shell.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// One byte is enough content for every entry, since the resolution tests only look at which entry
// comes back and its status.
const unsigned char kData[] = {'x'};
// The table must hold "/404.html": every path that does not resolve still returns that entry, with
// status 404. "/images/my logo.png" holds a space, so a percent-escaped request can be checked
// against it.
const Asset kTable[] = {
    {"/index.html", "text/html; charset=utf-8", kData},
    {"/overlay/index.html", "text/html; charset=utf-8", kData},
    {"/404.html", "text/html; charset=utf-8", kData},
    {"/_next/static/app.js", "text/javascript; charset=utf-8", kData},
    {"/images/my logo.png", "image/png", kData},
};

TEST(Assets, PagePathsResolveAndEscapesStayInside) {
  struct Case {
    const char* path;
    const char* file;  // nullptr: the not-found page
  };
  // Queries and fragments are cut off before the lookup, and a directory path finds its index.html
  // with or without the trailing slash. Any ".." segment, even an escaped one like "%2e%2e", gives
  // 404, as do an escaped NUL, a malformed escape and a path without a leading slash.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/overlay/", "/overlay/index.html"},
      {"/overlay", "/overlay/index.html"},
      {"/overlay/?token=1#x", "/overlay/index.html"},
      {"/_next/static/app.js?v=3", "/_next/static/app.js"},
      {"/images/my%20logo.png", "/images/my logo.png"},
      {"/missing.js", nullptr},
      {"/../index.html", nullptr},
      {"/overlay/../index.html", nullptr},
      {"/%2e%2e/index.html", nullptr},
      {"/index.html%00", nullptr},
      {"/bad%zz", nullptr},
      {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    ResolvedAsset r = ResolveAsset(kTable, c.path);
    // A null file means the case expects 404, yet the result still carries the not-found page
    // rather than a null asset.
    if (c.file) {
      ASSERT_NE(r.asset, nullptr) << c.path;
      EXPECT_EQ(r.asset->path, c.file) << c.path;
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 404) << c.path;
      ASSERT_NE(r.asset, nullptr);
      EXPECT_EQ(r.asset->path, "/404.html");
    }
  }
  // The extension is matched regardless of case. A dot in a directory name is not an extension, so
  // "/a.b/c" falls back to the generic binary type.
  EXPECT_EQ(MimeTypeFor("/a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(MimeTypeFor("/a.b/c"), "application/octet-stream");
}

TEST(Bridge, CallMessagesAreCheckedBeforeAnyOperationRuns) {
  // The id is above 2^31 but fits in 32 unsigned bits, so it is accepted.
  auto ok = ParsePageCall(R"({"callId": 7, "id": 2554697378, "args": ["a", 1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->call_id, 7u);
  EXPECT_EQ(ok->id, 0x984596A2u);
  EXPECT_EQ(ok->args, Json::array({"a", 1}));
  // "args" is optional and becomes an empty array when absent.
  auto no_args = ParsePageCall(R"({"callId": 1, "id": 5})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::array());
  // Rejected inputs include a missing callId or id, and a negative id. So is 4294967296, which is
  // 2^32 and one past the largest 32-bit id, along with an id given as a string and "args" given
  // as an object.
  for (const char* bad : {"", "[]", R"({"id": 1, "args": []})", R"({"callId": 1, "args": []})",
                          R"({"callId": 1, "id": -1})", R"({"callId": 1, "id": 4294967296})",
                          R"({"callId": 1, "id": "1"})", R"({"callId": 1, "id": 1, "args": {}})",
                          R"({"callId": -3, "id": 1})"}) {
    EXPECT_FALSE(ParsePageCall(bad)) << bad;
  }
}

TEST(Bridge, RepliesAndEventsAreJsonTexts) {
  // A successful reply carries "result" and a rejection carries "error", with quotes inside the
  // text escaped.
  EXPECT_EQ(ReplyMessage(3, CallReply::Value("0.0.17")), R"({"callId":3,"result":"0.0.17"})");
  EXPECT_EQ(ReplyMessage(4, CallReply::Reject("x: \"bad\"")), R"({"callId":4,"error":"x: \"bad\""})");
  EXPECT_EQ(EventMessage("overlay:hide", nullptr), R"({"event":"overlay:hide","data":null})");
  // Text that would end a script stays inside the JSON string.
  std::string m = EventMessage("e", "</script><script>alert(1)</script>\u2028");
  // The check parses the message back rather than comparing exact text, so any valid escaping of
  // "</script>" and U+2028 passes as long as the string comes back unchanged.
  auto parsed = ParseJson(m);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["data"], "</script><script>alert(1)</script>\u2028");
}

TEST(Bridge, ThrowingOperationBecomesARejection) {
  // RunCall catches the exception and turns it into a rejection prefixed "internal error: ". A
  // null handler is also turned into a rejection, not a crash.
  CallHandler h = [](std::uint32_t, const Json&) -> CallReply { throw std::runtime_error("boom"); };
  CallReply r = RunCall(h, 1, Json::array());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "internal error: boom");
  EXPECT_FALSE(RunCall(nullptr, 1, Json::array()).ok);
}

TEST(WorkerPool, ALongCallDoesNotHoldUpOthers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> quick{0};
  {
    WorkerPool pool;
    // This task blocks on the shared future. The five quick tasks can only all finish if the pool
    // keeps running other work while one task is stuck.
    pool.Post([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) pool.Post([&] { ++quick; });
    EXPECT_TRUE(FakeShell::WaitUntil([&] { return quick == 5; }));
    // The release must come before the pool leaves scope. The destructor waits for the blocked
    // task, which would otherwise never end.
    release.set_value();
  }  // the destructor waits for the long call
  EXPECT_EQ(quick, 5);
}

TEST(CancelToken, WaitEndsEarlyOnCancel) {
  CancelToken token;
  // With no cancel, WaitFor returns false once the timeout passes.
  EXPECT_FALSE(token.WaitFor(1ms));
  // The thread cancels a copy of the token, and the original sees it, so copies share one
  // cancellation state.
  std::thread t([token] { token.Cancel(); });
  // The 60s timeout is only an upper bound; WaitFor returns true as soon as the cancel lands.
  EXPECT_TRUE(token.WaitFor(60s));
  t.join();
  EXPECT_TRUE(token.Cancelled());
}

TEST(Shell, OnlyHttpAddressesGoToTheBrowser) {
  // The scheme is matched regardless of case. A missing host, whitespace, a newline or any leading
  // character before the scheme makes a URL unfit for the browser.
  for (const char* good : {"https://example.org/x", "HTTP://example.org"}) EXPECT_TRUE(IsBrowserUrl(good)) << good;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "velto://app/", "https://",
                          "https://a b", "https://a\nb", "-https://a"}) {
    EXPECT_FALSE(IsBrowserUrl(bad)) << bad;
  }
  FakeShell shell;
  EXPECT_FALSE(shell.OpenUrl("file:///etc/passwd"));
  EXPECT_TRUE(shell.OpenUrl("https://example.org"));
  EXPECT_EQ(PageUrl("/overlay/"), "velto://app/overlay/");
}

TEST(Shell, NavigationStaysOnTheAppsOwnPages) {
  struct Case {
    const char* url;
    bool new_window;
    bool gesture;
    Navigation want;
  };
  // Only the exact host "app" loads, so a lookalike host or user-info before "@" is refused. An
  // http(s) address opens in the browser only after a user gesture. Any new window of an app page
  // is refused.
  const Case cases[] = {
      {"velto://app/", false, false, Navigation::kLoad},
      {"velto://app/overlay/?x=1", false, false, Navigation::kLoad},
      {"velto://app", false, false, Navigation::kLoad},
      {"velto://app.evil/", false, false, Navigation::kRefuse},
      {"velto://app@evil/", false, false, Navigation::kRefuse},
      {"velto://other/", false, true, Navigation::kRefuse},
      {"https://example.org/", false, true, Navigation::kOpenInBrowser},
      {"https://example.org/", true, true, Navigation::kOpenInBrowser},
      {"https://example.org/", false, false, Navigation::kRefuse},  // script-driven redirect
      {"file:///etc/passwd", false, true, Navigation::kRefuse},
      {"about:blank", false, false, Navigation::kRefuse},
      {"velto://app/", true, true, Navigation::kRefuse},  // no second window of the app
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.url, c.new_window, c.gesture), c.want) << c.url;
  }
}

TEST(FakeShell, MainThreadWorkFromWorkersAndOrderedShutdown) {
  FakeShell shell;
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  std::thread runner([&] {
    // Run takes a start-up callback, which gets a CancelToken, and a shut-down callback; its
    // result is deliberately ignored.
    static_cast<void>(shell.Run({[&](const CancelToken& ctx) {
                                   note("startup");
                                   // Start-up may still run when quit comes; shut-down waits.
                                   ctx.WaitFor(200ms);
                                   note("startup done");
                                 },
                                 [&] {
                                   note("shutdown");
                                   shell.RunOnMainAndWait([&] { note("main during shutdown"); });
                                 }}));
  });
  // The main loop must be up before work is posted to it or Quit is called.
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return shell.Running(); }));
  bool on_main = false;
  // The test thread blocks until the lambda has run on the main thread, so on_main is read only
  // after it was written.
  shell.RunOnMainAndWait([&] { on_main = shell.OnMainThread(); });
  EXPECT_TRUE(on_main);
  shell.Quit();
  runner.join();
  std::lock_guard lock(mu);
  // Shut-down's own main-thread work still runs, which shows the main loop keeps serving requests
  // until shut-down ends.
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "startup done", "shutdown", "main during shutdown"}));
}

}  // namespace
}  // namespace velto::shell
