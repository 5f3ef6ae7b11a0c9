// Deleting history entries with their recordings and the tray rebuild; revealing the log file
// through the launcher.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/store_ops_fixture.h"
#include "history/history.h"
#include "logging/log.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::AppAccess;
using testing::Call;
using testing::OpsApp;

// Each test starts an App over a scoped home, holds the App's own history store, and keeps one
// recording inside `.velto/recordings` and one outside it, so that deletes can be checked against
// both places.
class HistoryDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `home_` is declared before `ops_`, so the scoped home is already in force when the App
    // starts and its history file lands there. A null store ends SetUp through the ASSERT.
    app_ = &ops_.Start();
    store_ = AppAccess::History(*app_);
    ASSERT_TRUE(store_);
    recordings_ = home_.path() / ".velto" / "recordings";
    fs::create_directories(recordings_);
    outside_ = home_.path() / "outside.wav";
    velto::testing::WriteAll(outside_, "voice kept elsewhere");
  }
  // Parents are created first, so a nested name such as "nested/2.wav" also works.
  fs::path Recording(const std::string& name) {
    fs::path p = recordings_ / name;
    fs::create_directories(p.parent_path());
    velto::testing::WriteAll(p, "RIFF voice");
    return p;
  }
  // The new entry's id is read from the front of `GetAll()`, which relies on the store listing the
  // newest entry first.
  std::string AddEntry(const std::string& text, const fs::path& audio) {
    EXPECT_TRUE(store_->Add(testing::Entry(text, audio.string())));
    return store_->GetAll().front().ID;
  }
  // The fifth tray item is the recent-entry label. A menu of four items or fewer yields "" and
  // fails the comparison rather than indexing past the end.
  std::string TrayRecent() {
    auto menu = ops_.shell().TrayItem()->CurrentMenu();
    return menu.size() > 4 ? menu[4].label : "";
  }

  velto::testing::ScopedHome home_;
  OpsApp ops_;
  App* app_ = nullptr;
  std::shared_ptr<history::HistoryService> store_;
  fs::path recordings_;
  fs::path outside_;
};

TEST_F(HistoryDeleteTest, DeleteRemovesOnlyTheEntrysRecordingInsideTheRecordingsDirectory) {
  fs::path own = Recording("a.wav");
  fs::path other = Recording("b.wav");
  std::string a = AddEntry("first", own);
  AddEntry("second", other);
  std::string away = AddEntry("away", outside_);
  // This path starts at home/.velto/recordings and climbs two levels to home/outside.wav, the same
  // file as `outside_`, so only a check on the resolved path keeps it.
  std::string sneaky = AddEntry("sneaky", recordings_ / ".." / ".." / "outside.wav");

  EXPECT_EQ(Call(*app_, op::kDeleteHistoryEntry, {a}), "null");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
  // The tray is rebuilt once per successful delete. "sneaky" was added last, so it is now the most
  // recent entry.
  EXPECT_EQ(ops_.TraySets(), 1);
  EXPECT_EQ(TrayRecent(), "sneaky");

  // Paths outside the directory, also through "..", are never touched.
  EXPECT_EQ(Call(*app_, op::kDeleteHistoryEntry, {away}), "null");
  EXPECT_EQ(Call(*app_, op::kDeleteHistoryEntry, {sneaky}), "null");
  EXPECT_TRUE(fs::exists(outside_));
  // Both deletes succeed without removing a file, and each still rebuilds the tray: 1 + 2 = 3.
  EXPECT_EQ(ops_.TraySets(), 3);

  // An unknown id: the store's error, no file removed, no rebuild.
  EXPECT_EQ(Call(*app_, op::kDeleteHistoryEntry, {"nope"}), "error: entry not found: nope");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(ops_.TraySets(), 3);
}

// The seven entries cover a plain file, a nested file, a link to a file outside the directory, a
// directory, an outside path, a file that was never written, and an empty path. None of them may
// stop the clear.
TEST_F(HistoryDeleteTest, ClearRemovesTheRecordingsAndFollowsNoLink) {
  fs::path one = Recording("1.wav");
  fs::path two = Recording("nested/2.wav");
  fs::path link = recordings_ / "link.wav";
  fs::create_symlink(outside_, link);
  fs::path dir = recordings_ / "dir.wav";
  fs::create_directory(dir);
  AddEntry("one", one);
  AddEntry("two", two);
  AddEntry("link", link);
  AddEntry("dir", dir);
  AddEntry("away", outside_);
  AddEntry("gone", recordings_ / "never-written.wav");
  AddEntry("none", "");

  EXPECT_EQ(Call(*app_, op::kClearHistory), "null");
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  // `symlink_status` looks at the link itself. Plain `exists(link)` would follow it to the
  // surviving target and pass.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));  // the link went, its target stays
  EXPECT_TRUE(fs::exists(outside_));
  EXPECT_EQ(velto::testing::ReadAll(outside_), "voice kept elsewhere");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ops_.TraySets(), 1);
  EXPECT_EQ(TrayRecent(), "No transcriptions yet");
}

// The recording is removed only when no remaining entry still refers to it.
TEST_F(HistoryDeleteTest, ARecordingAnotherEntryStillNamesStays) {
  fs::path shared = Recording("shared.wav");
  std::string a = AddEntry("first", shared);
  AddEntry("retold", shared);
  EXPECT_EQ(Call(*app_, op::kDeleteHistoryEntry, {a}), "null");
  EXPECT_TRUE(fs::exists(shared));
}

TEST_F(HistoryDeleteTest, AFailedSaveKeepsTheRecordingAndTheTray) {
  fs::path own = Recording("a.wav");
  std::string a = AddEntry("first", own);
  fs::path file = store_->file_path();
  fs::remove(file);
  // With a directory in place of the history file, the store's save fails. The expectations then
  // show that the recording is kept and the tray is not rebuilt.
  fs::create_directory(file);  // the rename over it fails
  auto reply = app_->Dispatch(op::kDeleteHistoryEntry, Json::array({a}));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error.rfind("failed to rename history file: ", 0), 0u) << reply.error;
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(ops_.TraySets(), 0);
  reply = app_->Dispatch(op::kClearHistory, Json::array());
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(fs::exists(own));
}

class OpenLogFileTest : public ::testing::Test {
 protected:
  velto::testing::ScopedHome home_;
};

TEST_F(OpenLogFileTest, AsksTheFileManagerThenTheOpenerAndSaysWhenNeitherOpenedIt) {
  fs::path spaced = home_.path() / "it's a home";
  fs::create_directories(spaced);
  // The home holds an apostrophe and a space, so the URI must encode them as %27 and %20.
  // `LogCapture` comes after the environment change, so logging is set up under this home.
  velto::testing::ScopedEnv env("HOME", spaced.c_str());
  testing::LogCapture log;
  OpsApp ops;
  App& app = ops.Start();
  std::string path = logging::LogFilePath();
  ASSERT_EQ(path, (spaced / ".velto/logs/velto.log").string());
  std::string uri = "file://" + home_.path().string() + "/it%27s%20a%20home/.velto/logs/velto.log";
  // The file manager is asked over the session bus to show one item: an array holding the URI,
  // then an empty string.
  const std::vector<std::string> show = {
      "gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
      "--object-path", "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
      "['" + uri + "']", "''"};

  EXPECT_EQ(Call(app, op::kOpenLogFile), "null");
  EXPECT_EQ(ops.launcher().Runs(), std::vector<std::vector<std::string>>{show});
  EXPECT_TRUE(ops.launcher().Watched().empty());

  // No file manager on the bus: the desktop's opener opens the file itself, and it is watched
  // for its answer rather than started blindly.
  ops.launcher().Answer(Fail("gdbus: exit status 1"), Ok());
  EXPECT_EQ(Call(app, op::kOpenLogFile), "null");
  const std::vector<std::string> open_file = {"xdg-open", uri};
  EXPECT_EQ(ops.launcher().Watched(), std::vector<std::vector<std::string>>{open_file});

  // Nothing opened it: the failure reaches the page as a plain sentence, never a success; the
  // opener's own words go to the log.
  for (const char* opener : {"xdg-open: exit status 3", "cannot start xdg-open: program not found"}) {
    ops.launcher().Answer(Fail("gdbus: exit status 1"), Ok(), Fail(opener));
    EXPECT_EQ(Call(app, op::kOpenLogFile), "error: no application on this desktop could open the log file");
    EXPECT_NE(log.Text().find("level=WARN msg=\"nothing on this desktop opened the log file\" error=\"" +
                              std::string(opener) + "\""),
              std::string::npos)
        << log.Text();
  }
  // Over all three calls, nothing was started without being run or watched.
  EXPECT_TRUE(ops.launcher().Starts().empty());
}

TEST_F(OpenLogFileTest, NoLogPathIsRefusedWithoutRunningAnything) {
  // A plain file where the logs directory would go: the log set-up finds no place for the file.
  fs::create_directories(home_.path() / ".velto");
  // A plain file named "logs" leaves the log set-up no directory, so the path is empty, the getter
  // answers the JSON string "", and opening runs nothing.
  velto::testing::WriteAll(home_.path() / ".velto" / "logs", "not a directory");
  testing::LogCapture log;
  ASSERT_EQ(logging::LogFilePath(), "");
  OpsApp ops;
  App& app = ops.Start();
  EXPECT_EQ(Call(app, op::kGetLogFilePath), R"("")");
  EXPECT_EQ(Call(app, op::kOpenLogFile), "error: log file path not available");
  EXPECT_TRUE(ops.launcher().Runs().empty());
  EXPECT_TRUE(ops.launcher().Starts().empty());
  EXPECT_TRUE(ops.launcher().Watched().empty());
}

}  // namespace
}  // namespace velto::app
