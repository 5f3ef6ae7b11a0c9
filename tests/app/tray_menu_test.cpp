// The tray menu as App builds it from its state, on the recording fake shell: the recent
// dictations, the override's check mark, the clicks, and the cases without stores or tray.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/entry.h"
#include "app/fakes.h"
#include "app/operations_generated.h"
#include "app/ops_fixture.h"
#include "support/app_access.h"
#include "testing/fake_shell.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using testing::AppAccess;

std::vector<std::string> Labels(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu) out.push_back(i.kind == shell::MenuItem::Kind::kSeparator ? "---" : i.label);
  return out;
}

class TrayMenuTest : public testing::AppFixture {
 protected:
  void Make(bool start) {
    app_ = std::make_unique<App>(fakes_.Deps());
    app_->SetApp(&shell_);
    app_->RegisterWindows(shell_.CreateWindow(MainWindowOptions()), shell_.CreateWindow(OverlayWindowOptions()));
    app_->SetSystemTray(shell_.CreateTray(), "png");
    if (start) {
      app_->ServiceStartup(token_);
      ASSERT_TRUE(FakeShell::WaitUntil([&] { return shell_.TrayItem()->MenuSets() >= 1; }));
    }
  }
  shell::Menu Rebuilt() {
    app_->tray_menu().Rebuild();
    return shell_.TrayItem()->CurrentMenu();
  }
};

TEST_F(TrayMenuTest, MenuFollowsTheStores) {
  Make(true);
  auto history = AppAccess::History(*app_);
  auto settings = AppAccess::Settings(*app_);
  struct Entry {
    std::string original, polished;
  };
  for (const Entry& e : {Entry{"first", ""}, Entry{"second raw", "Second polished."}, Entry{"third", ""},
                         Entry{"fourth  \r\n text", ""}}) {
    history::TranscriptionEntry t;
    t.Original = e.original;
    t.Polished = e.polished;
    ASSERT_TRUE(history->Add(t));
  }
  struct Case {
    std::string override_id;
    std::string marked;  // the label that carries the check mark; empty: none
  };
  const Case cases[] = {{"", "Auto (detected)"}, {"formal", "Formal"}, {"custom", "Custom"}, {"original", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_id);
    ASSERT_TRUE(settings->SetActiveOverridePersonality(c.override_id));
    auto menu = Rebuilt();
    // The three newest, newest first, polished text preferred, on one line.
    EXPECT_EQ(Labels(menu), (std::vector<std::string>{"Show Velto", "---", "Override Personality", "---",
                                                      "fourth    text", "third", "Second polished.", "---",
                                                      "Quit Velto"}));
    std::vector<std::string> want = {"Auto (detected)", "Casual", "Excited", "Formal", "Custom"};
    for (auto& w : want) {
      if (w == c.marked) w = "\u2713 " + w;
    }
    EXPECT_EQ(Labels(menu[2].submenu), want);
  }
  // The recent items copy their full texts.
  auto menu = Rebuilt();
  menu[4].on_click();
  EXPECT_EQ(shell_.Clipboard(), "fourth  \r\n text");
  shell_.SetClipboardFailure(true);
  menu[5].on_click();
  EXPECT_NE(log_.Text().find("failed to copy to clipboard"), std::string::npos);
  // "Show Velto" shows the main window and gives it the focus; "Quit Velto" quits.
  menu[0].on_click();
  auto calls = shell_.Calls();
  auto show = std::find(calls.begin(), calls.end(), "window main: show");
  ASSERT_NE(show, calls.end());
  EXPECT_NE(std::find(show, calls.end(), "window main: focus"), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit requested"), 0);
  menu[8].on_click();
  calls = shell_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit requested"), 1);
}

TEST_F(TrayMenuTest, WithoutStoresTheMenuStillBuilds) {
  Make(false);  // no settings or history store yet
  auto menu = Rebuilt();
  EXPECT_EQ(Labels(menu), (std::vector<std::string>{"Show Velto", "---", "Override Personality", "---",
                                                    "No transcriptions yet", "---", "Quit Velto"}));
  EXPECT_FALSE(menu[4].enabled);
  EXPECT_EQ(menu[2].submenu[0].label, "\u2713 Auto (detected)");
  // Choosing an override needs the store: nothing is emitted and nothing rebuilt.
  int sets = shell_.TrayItem()->MenuSets();
  menu[2].submenu[1].on_click();
  EXPECT_EQ(shell_.TrayItem()->MenuSets(), sets);
  for (const auto& e : shell_.Events()) EXPECT_NE(e.name, "override:changed");
}

TEST_F(TrayMenuTest, EmitOverrideChangedOnlyAnnounces) {
  Make(true);
  auto r = app_->Dispatch(op::kEmitOverrideChanged, Json::array({"excited"}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(shell_.Events().back().name, "override:changed");
  EXPECT_EQ(shell_.Events().back().data, (Json{{"personality", "excited"}}));
  EXPECT_EQ(AppAccess::Settings(*app_)->GetActiveOverridePersonality(), "");
}

TEST(TrayMenuSkipped, WithoutTrayOrShellNothingIsBuilt) {
  velto::testing::ScopedHome home;
  testing::LogCapture log;
  testing::Fakes fakes;
  App app(fakes.Deps());
  FakeShell shell;
  app.SetApp(&shell);  // a shell but no tray
  app.tray_menu().RebuildTrayMenu();
  EXPECT_NE(log.Text().find("msg=\"rebuildTrayMenu: skipped - systray or app is nil\" systray=false app=true"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(shell.TrayItem(), nullptr);
}

}  // namespace
}  // namespace velto::app
