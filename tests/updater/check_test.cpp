// Version comparison, the manifest check against a loopback server, and which installs may
// start.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "updater/updater.h"

namespace velto::updater {
namespace {
using namespace std::chrono_literals;

// The rules this table fixes: a single leading lower-case v is dropped, so "vv1" reads as 0.
// Missing components count as 0, so "1.2" equals "1.2.0". A '-' suffix is ignored. Components
// compare as numbers, so "1.10" beats "1.9". An unreadable component counts as 0, so "x.1" equals
// "0.1". A sign is read, so "-1" is below "0".
TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.0.18", "0.0.17", 1},
      {"0.0.17", "0.0.17", 0},
      {"v0.0.17", "0.0.17", 0},
      {"0.0.16", "0.0.17", -1},
      {"1.2", "1.2.0", 0},
      {"0.0.17-beta", "0.0.17", 0},
      {"0.1", "0.0.99", 1},
      {"x.1", "0.1", 0},
      {"V1", "0", 0},  // only a lower-case v is removed
      {"1.10", "1.9", 1},
      {"-1", "0", -1},
      {"+2", "1", 1},
      {"", "0.0.0", 0},
      {"vv1", "0", 0},
      {"99999999999999999999", "0", 0},  // too large to read counts as 0
  };
  for (const Case& c : cases) {
    // Each case is also checked reversed, which requires the comparison to be antisymmetric.
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateRecordsTest, JsonKeysAsPagesReadThem) {
  // The keys are the camel-case names the pages read, and the -1 indent gives the compact
  // single-line form shown.
  EXPECT_EQ(DumpJson(ToJson(UpdateInfo{true, "0.0.18", "http://x/a.tar.gz", "2025-01-02"}), -1),
            R"({"available":true,"version":"0.0.18","downloadUrl":"http://x/a.tar.gz","pubDate":"2025-01-02"})");
  EXPECT_EQ(DumpJson(ToJson(UpdateProgress{42.5, "Downloading update...", ""}), -1),
            R"({"progress":42.5,"status":"Downloading update...","error":""})");
}

// A manifest server whose answer the test sets.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server thread: it counts the request and keeps its t query, optionally stalls,
    // and answers with whatever status and body the test set before the call. requests_ is atomic
    // because the test thread reads it.
    server_.server().Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      query_t_ = req.has_param("t") ? req.get_param_value("t") : "";
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }

  // Both the manifest address and the public key are non-empty, so the service actually fetches;
  // the unconfigured test shows that either one empty stops all requests.
  UpdaterService Service(std::chrono::milliseconds timeout = 30s) {
    Config config;
    config.manifest_url = server_.Url("/latest.json");
    config.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    config.manifest_timeout = timeout;
    return UpdaterService(config);
  }

  testing::LoopbackServer server_;
  std::atomic<int> requests_{0};
  std::string query_t_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
};

TEST_F(CheckTest, ManifestAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // expected result, or the error's text (prefix)
    bool ok;
    UpdateInfo want;
    std::string error;
  };
  const std::string linux_entry =
      R"("platforms":{"darwin-arm64":{"url":"http://h/mac.dmg"},"linux-x64":{"url":"http://h/linux.tar.gz","signature":"c2ln"}})";
  // The cases show that an offer needs a newer version and a linux-x64 entry with a non-empty
  // address and signature. The offered address is the platform's, not the top-level one. Without
  // an offer the running version is reported with an empty address and date. Trailing text after
  // the object is ignored.
  const Case cases[] = {
      {"newer with a linux-x64 entry", 200,
       R"({"version":"0.0.18","url":"http://h/any","pub_date":"2025-06-01T00:00:00Z",)" + linux_entry + "}", true,
       {true, "0.0.18", "http://h/linux.tar.gz", "2025-06-01T00:00:00Z"}, ""},
      // Without a signed archive for this platform nothing could be installed: no offer.
      {"newer without a linux-x64 entry", 200,
       R"({"version":"v0.1.0","url":"http://h/any","pub_date":"d","platforms":{"darwin-arm64":{"url":"http://h/mac.dmg"}}})",
       true, {false, "0.0.17", "", ""}, ""},
      {"newer without platforms", 200, R"({"version":"0.0.18","url":"http://h/any"})", true,
       {false, "0.0.17", "", ""}, ""},
      {"linux-x64 entry without a signature", 200,
       R"({"version":"0.0.18","platforms":{"linux-x64":{"url":"http://h/linux.tar.gz"}}})", true,
       {false, "0.0.17", "", ""}, ""},
      {"linux-x64 entry with an empty signature", 200,
       R"({"version":"0.0.18","platforms":{"linux-x64":{"url":"http://h/linux.tar.gz","signature":""}}})", true,
       {false, "0.0.17", "", ""}, ""},
      {"linux-x64 entry with an empty address", 200,
       R"({"version":"0.0.18","url":"http://h/any","platforms":{"linux-x64":{"url":"","signature":"c2ln"}}})", true,
       {false, "0.0.17", "", ""}, ""},
      {"equal", 200, R"({"version":"0.0.17","url":"http://h/any","pub_date":"d"})", true,
       {false, "0.0.17", "", ""}, ""},
      {"equal with a v", 200, R"({"version":"v0.0.17","url":"http://h/any"})", true, {false, "0.0.17", "", ""}, ""},
      {"older", 200, R"({"version":"0.0.9","url":"http://h/any"})", true, {false, "0.0.17", "", ""}, ""},
      {"unknown keys and trailing text", 200,
       R"({"version":"0.0.18","extra":[1,2],"platforms":{"linux-x64":{"url":"u","signature":"c2ln","x":1}}} trailing)",
       true, {true, "0.0.18", "u", ""}, ""},
      {"status 500", 500, "oops", false, {}, "failed to fetch update manifest: status 500"},
      {"status 404", 404, "", false, {}, "failed to fetch update manifest: status 404"},
      {"bad JSON", 200, "{\"version\": ", false, {}, "failed to decode update manifest: "},
      {"version of the wrong type", 200, R"({"version": 18})", false, {},
       "failed to decode update manifest: field \"version\" is not a string"},
      {"not an object", 200, "[1]", false, {}, "failed to decode update manifest: the manifest is not a JSON object"},
      {"nested 100,000 deep", 200,
       R"({"version":"0.0.18","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false, {},
       "failed to decode update manifest: JSON nests deeper than 64 levels"},
      {"over 1 MiB", 200, R"({"version":"0.0.18","extra":")" + std::string(1 << 20, 'x') + "\"}", false, {},
       "failed to fetch update manifest: answer larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    // A fresh service per case, so no offer from an earlier case carries over.
    auto service = Service();
    auto got = service.CheckForUpdates();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->available, c.want.available);
      EXPECT_EQ(got->version, c.want.version);
      EXPECT_EQ(got->download_url, c.want.download_url);
      EXPECT_EQ(got->pub_date, c.want.pub_date);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // Every request carried the time as its query.
  long long t = std::stoll(query_t_);
  // query_t_ holds only the last request's value, and std::stoll throws if no request carried t.
  EXPECT_LE(std::llabs(t - static_cast<long long>(std::time(nullptr))), 60);
}

TEST_F(CheckTest, UnconfiguredAnswersNotAvailableWithoutARequestAndLogsOnce) {
  testing::LogCapture log;
  // Each pair leaves one setting empty: the address in the first, the public key in the second.
  for (auto [url, key, missing] : {std::tuple{"", "k", "manifest address"}, {"set", "", "public key"}}) {
    Config config;
    config.manifest_url = *url == '\0' ? "" : server_.Url("/latest.json");
    config.public_key = key;
    UpdaterService service(config);
    // Three checks per service, all answered without a request, while the log line below appears
    // only once per service.
    for (int i = 0; i < 3; ++i) {
      auto got = service.CheckForUpdates();
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->available);
      EXPECT_EQ(got->version, "0.0.17");
      EXPECT_EQ(got->download_url, "");
    }
    EXPECT_NE(log.Text().find(std::string("missing=\"") + missing + "\""), std::string::npos) << log.Text();
  }
  EXPECT_EQ(requests_.load(), 0);
  std::string text = log.Text();
  size_t count = 0;
  for (size_t at = text.find("update checks are not configured"); at != std::string::npos;
       at = text.find("update checks are not configured", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << text;  // once per service
}

TEST_F(CheckTest, ASilentServerTimesOut) {
  delay_ = 2s;
  body_ = R"({"version":"0.0.18"})";
  // The 300 ms timeout expires well before the 2 s stall ends, so the error has to come from the
  // timeout.
  auto got = Service(300ms).CheckForUpdates();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("failed to fetch update manifest: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST_F(CheckTest, ANonHttpAddressIsRefused) {
  Config config;
  config.manifest_url = "file:///etc/passwd";
  config.public_key = "k";
  // Only the address scheme differs here, and it is refused with the same fetch-error prefix.
  auto got = UpdaterService(config).CheckForUpdates();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("failed to fetch update manifest: ")) << got.error().message();
}

TEST_F(CheckTest, OnlyTheCheckedAddressInstallsAndOnlyOneAtATime) {
  const std::string offered = "http://h/linux.tar.gz";
  auto service = Service();
  // Before any successful check there is no offer, so any address is refused.
  auto refused = service.PrepareInstall(offered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update address does not match the last update check");

  const std::string offer = R"({"version":"0.0.18","platforms":{"linux-x64":{"url":")" + offered +
                            R"(","signature":"c2ln"}}})";
  body_ = offer;
  ASSERT_TRUE(service.CheckForUpdates());
  // Only an exact match with the offered address is accepted: an empty address or one with an
  // added query is refused.
  for (const char* other : {"http://h/other.tar.gz", "", "http://h/linux.tar.gz?x"}) {
    auto wrong = service.PrepareInstall(other);
    ASSERT_FALSE(wrong) << other;
    EXPECT_EQ(wrong.error().message(), "update address does not match the last update check");
  }
  {
    auto first = service.PrepareInstall(offered);
    ASSERT_TRUE(first) << first.error().message();
    // The claim taken by first lasts while first is alive, so this second claim is refused.
    auto second = service.PrepareInstall(offered);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "an update is already being installed");
  }
  // The first claim ended without an install: the offer can be taken again.
  EXPECT_TRUE(service.PrepareInstall(offered));

  // A later check that finds no installable update withdraws the offer, whatever it found
  // instead; a check that fails says nothing about the offer and keeps it.
  const std::string withdrawals[] = {
      R"({"version":"0.0.17"})",
      R"({"version":"0.0.18","platforms":{"linux-x64":{"url":")" + offered + R"("}}})",
      R"({"version":"0.0.19","url":")" + offered + R"("})",
  };
  // Each round re-offers the update and shows that a failed check (status 500) keeps the offer.
  // Then a successful check finding nothing installable withdraws it: an equal version, an entry
  // without a signature, or a newer version with only a top-level address.
  for (const std::string& body : withdrawals) {
    SCOPED_TRACE(body);
    body_ = offer;
    ASSERT_TRUE(service.CheckForUpdates()->available);
    status_ = 500;
    EXPECT_FALSE(service.CheckForUpdates());
    status_ = 200;
    // The claim is a temporary, released at the end of this statement, so the next round can claim
    // again.
    EXPECT_TRUE(service.PrepareInstall(offered));
    body_ = body;
    auto check = service.CheckForUpdates();
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->available);
    auto withdrawn = service.PrepareInstall(offered);
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error().message(), "update address does not match the last update check");
  }
}

}  // namespace
}  // namespace velto::updater
