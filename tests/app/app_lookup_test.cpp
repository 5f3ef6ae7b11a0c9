// Application lookup through App's operations: the real XDG lookup over a temporary tree, the
// icon cache in ~/.velto/icons, identifiers refused before any lookup, and at most three
// conversions at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/app.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/wiring.h"
#include "platform/xdg/xdg_tree.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using velto::testing::XdgTree;

// The real lookup, counting what is asked of it.
class CountingApplications : public ApplicationsPort {
 public:
  std::optional<InstalledApp> FindById(const std::string& id) override {
    ++by_id;
    return real_->FindById(id);
  }
  std::optional<InstalledApp> FindByName(const std::string& name) override {
    ++by_name;
    return real_->FindByName(name);
  }
  Result<std::string> IconPng(const std::string& icon, int size) override {
    ++conversions;
    return real_->IconPng(icon, size);
  }
  std::atomic<int> by_id{0}, by_name{0}, conversions{0};

 private:
  std::unique_ptr<ApplicationsPort> real_ = NewApplicationsPort();
};

class AppLookupTest : public ::testing::Test {
 protected:
  AppLookupTest() {
    AppDeps deps;
    auto apps = std::make_unique<CountingApplications>();
    apps_ = apps.get();
    deps.applications = std::move(apps);
    app_ = std::make_unique<App>(std::move(deps));
  }
  Json Call(std::uint32_t id, const std::string& arg) {
    auto r = app_->Dispatch(id, Json::array({arg}));
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  fs::path Icons() { return tree_.home() / ".velto" / "icons"; }
  std::size_t IconFiles() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(Icons(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  XdgTree tree_;
  testing::LogCapture log_;
  CountingApplications* apps_ = nullptr;
  std::unique_ptr<App> app_;
};

constexpr std::string_view kPrefix = "data:image/png;base64,";

std::optional<velto::testing::Picture> Decode(const Json& url) {
  std::string s = url.get<std::string>();
  if (!s.starts_with(kPrefix)) return std::nullopt;
  return velto::testing::DecodePng(velto::testing::Base64Decode(s.substr(kPrefix.size())));
}

TEST_F(AppLookupTest, IconIsConvertedOnceAndKeptPrivately) {
  Json url = Call(op::kGetAppIcon, "org.example.Editor");
  auto pic = Decode(url);
  ASSERT_TRUE(pic) << url;
  EXPECT_EQ(pic->width, 64);
  EXPECT_EQ(pic->height, 64);
  EXPECT_EQ(pic->Pixel(32, 32), XdgTree::kRed);
  fs::path file = Icons() / "org.example.Editor.png";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(Icons().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(IconFiles(), 1u);  // no temporary file left beside it

  // The second request reads the file and asks nothing of the system.
  int asked = apps_->by_id + apps_->conversions;
  EXPECT_EQ(Call(op::kGetAppIcon, "org.example.Editor"), url);
  EXPECT_EQ(apps_->by_id + apps_->conversions, asked);
  // The SVG of another application, by the same road.
  auto draw = Decode(Call(op::kGetAppIcon, "org.example.Draw"));
  ASSERT_TRUE(draw);
  EXPECT_EQ(draw->Pixel(32, 32), XdgTree::kBlue);
}

TEST_F(AppLookupTest, LookupsByIdAndByName) {
  struct Case {
    std::uint32_t op;
    std::string arg;
    bool found;
    std::string id, name;
    bool icon;
  };
  const Case cases[] = {
      {op::kGetAppInfoByBundleID, "org.example.Draw", true, "org.example.Draw", "Dessin Caf\xC3\xA9", true},
      {op::kGetAppInfoByBundleID, " org.example.Draw ", true, "org.example.Draw", "Dessin Caf\xC3\xA9", true},
      // An identifier reported from a window's class keeps its own spelling.
      {op::kGetAppInfoByBundleID, "texteditor", true, "texteditor", "Texteditor", true},
      {op::kGetAppInfoByBundleID, "org.example.NoIcon", true, "org.example.NoIcon", "No Icon", false},
      {op::kGetAppInfoByBundleID, "org.example.Hidden", false, "", "", false},
      {op::kGetAppInfoByBundleID, "org.example.Nothing", false, "", "", false},
      {op::kFindAppByName, "DESSIN CAFE", true, "org.example.Draw", "Dessin Caf\xC3\xA9", true},
      {op::kFindAppByName, "texteditor", true, "org.example.Editor", "Texteditor", true},
      {op::kFindAppByName, "Tom's Notes", true, "org.example.Quote", "Tom's Notes", false},
      {op::kFindAppByName, "Helper", false, "", "", false},
      {op::kFindAppByName, "Nothing Like It", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Json r = Call(c.op, c.arg);
    ASSERT_TRUE(r.is_array());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], c.found);
    EXPECT_EQ(r[0]["bundleId"], c.id);
    EXPECT_EQ(r[0]["name"], c.name);
    EXPECT_EQ(Decode(r[0]["icon"]).has_value(), c.icon) << r[0]["icon"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bundleId", "name", "icon"}));
  }
  // A name made of quotes and spaces asks nothing.
  int names = apps_->by_name;
  EXPECT_EQ(Call(op::kFindAppByName, " '' ' "), Json::array({Json{{"bundleId", ""}, {"name", ""}, {"icon", ""}}, false}));
  EXPECT_EQ(apps_->by_name, names);
}

TEST_F(AppLookupTest, IdentifiersThatCouldNameAnotherFileAreNeverLookedUp) {
  const std::string refused[] = {
      "../org.example.Editor", "org.example.Editor/../../x", "/etc/passwd", ".hidden", "..",
      "a b", "org.example.\xC3\x89", "x;rm", std::string("org.example.Editor\0x", 20), std::string(256, 'a'),
      "'org.example.Editor'",
  };
  for (const auto& id : refused) {
    EXPECT_EQ(Call(op::kGetAppIcon, id), "") << id;
    EXPECT_EQ(Call(op::kGetAppInfoByBundleID, id)[1], false) << id;
  }
  EXPECT_EQ(apps_->by_id, 0);
  EXPECT_EQ(IconFiles(), 0u);
  EXPECT_EQ(Call(op::kGetAppIcon, ""), "");
  EXPECT_EQ(Call(op::kGetAppIcon, "org.example.Editor\n"), "");
  // The longest identifier allowed is looked up (and not found).
  EXPECT_EQ(Call(op::kGetAppIcon, std::string(255, 'a')), "");
  EXPECT_EQ(apps_->by_id, 1);
}

TEST_F(AppLookupTest, IconsThatCannotBeReadGiveNothingAndKeepNothing) {
  for (const char* id : {"org.example.Relative", "org.example.Device", "org.example.Fifo", "org.example.Huge",
                         "org.example.Text", "org.example.NoIcon"}) {
    EXPECT_EQ(Call(op::kGetAppIcon, id), "") << id;
  }
  EXPECT_EQ(IconFiles(), 0u);
  EXPECT_NE(log_.Text().find("failed to convert icon"), std::string::npos);
}

TEST_F(AppLookupTest, CacheFaultsAreLoggedAndTheIconStillAnswered) {
  // A directory stands where the cached file goes: it can be neither read nor replaced.
  fs::create_directories(Icons() / "org.example.Editor.png" / "x");
  auto pic = Decode(Call(op::kGetAppIcon, "org.example.Editor"));
  ASSERT_TRUE(pic);
  EXPECT_NE(log_.Text().find("failed to read cached icon"), std::string::npos);
  EXPECT_NE(log_.Text().find("failed to save icon file"), std::string::npos);
  // No place for the icon directory at all.
  fs::remove_all(Icons());
  velto::testing::WriteAll(Icons(), "a file");
  EXPECT_EQ(Call(op::kGetAppIcon, "org.example.Draw"), "");
  EXPECT_NE(log_.Text().find("failed to create icon directory"), std::string::npos);
}

// Conversions that wait until the test lets them go.
class HeldApplications : public ApplicationsPort {
 public:
  std::optional<InstalledApp> FindById(const std::string& id) override { return InstalledApp{id, id, "icon"}; }
  std::optional<InstalledApp> FindByName(const std::string&) override { return std::nullopt; }
  Result<std::string> IconPng(const std::string&, int) override {
    std::unique_lock lock(mu);
    ++running;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    return std::string("png bytes");
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool open = false;
};

TEST(AppLookupSlots, AtMostThreeConversionsAndShutDownReleasesTheWaiters) {
  velto::testing::ScopedHome home;
  AppDeps deps;
  auto held = std::make_unique<HeldApplications>();
  HeldApplications* apps = held.get();
  deps.applications = std::move(held);
  App app(std::move(deps));
  std::vector<std::string> answers(6);
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] { answers[i] = app.app_lookup().GetAppIcon("org.example.App" + std::to_string(i)); });
  }
  {
    std::unique_lock lock(apps->mu);
    ASSERT_TRUE(apps->cv.wait_for(lock, std::chrono::seconds(20), [&] { return apps->running == 3; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a fourth would have come by now
  {
    std::lock_guard lock(apps->mu);
    EXPECT_EQ(apps->most, 3);
  }
  // Shutting down: the three waiting callers give up with nothing; the three running finish.
  app.ServiceShutdown();
  {
    std::lock_guard lock(apps->mu);
    apps->open = true;
  }
  apps->cv.notify_all();
  for (auto& t : callers) t.join();
  int empty = 0, made = 0;
  for (const auto& a : answers) {
    if (a.empty()) ++empty;
    if (a == "data:image/png;base64,cG5nIGJ5dGVz") ++made;
  }
  EXPECT_EQ(made, 3);
  EXPECT_EQ(empty, 3);
  EXPECT_EQ(apps->most, 3);
}

}  // namespace
}  // namespace velto::app
