// The frontmost application of a real window, named through a desktop entry in a temporary
// XDG tree.
#include <gtest/gtest.h>

#include "context/context.h"
#include "platform/x11/frontmost.h"
#include "support/test_support.h"
#include "support/x11_env.h"
#include "test_window.h"

namespace velto {
namespace context {
void PrintTo(const AppContext& c, std::ostream* os) {
  *os << "{" << c.name << ", " << c.bundle_id << ", " << c.category << "}";
}
}  // namespace context
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestWindow;
using testing::WriteAll;
using testing::x11env::X11Env;

class X11FrontmostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.path() / "home/applications/tools");
    std::filesystem::create_directories(data_.path() / "system/applications");
    WriteAll(data_.path() / "home/applications/org.example.VeltoProbe.desktop",
             "[Desktop Entry]\nType=Application\nName=Velto Probe Notes\nName[de]=Notizen\n"
             "Exec=true\nStartupWMClass=VeltoProbe\n\n[Desktop Action new]\nName=Other\n");
    // In a subdirectory: tools/mailer.desktop has the id tools-mailer.
    WriteAll(data_.path() / "home/applications/tools/mailer.desktop",
             "[Desktop Entry]\nName=Quick Mailer\nExec=true\nStartupWMClass=mailer\n");
    // Found by the last part of its id alone (no StartupWMClass).
    WriteAll(data_.path() / "home/applications/org.example.Jotter.desktop",
             "[Desktop Entry]\nName=Jotter\nExec=true\n");
    // The user's directory wins over the system's for the same id.
    WriteAll(data_.path() / "system/applications/org.example.VeltoProbe.desktop",
             "[Desktop Entry]\nName=System Copy\nStartupWMClass=VeltoProbe\n");
  }

  TempDir data_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (data_.path() / "home").c_str()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (data_.path() / "system").c_str()};
};

TEST_F(X11FrontmostTest, NamesTheActiveWindowFromItsDesktopEntry) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  platform::x11::X11FrontmostApp source;
  context::ContextDetector detector(&source);

  TestWindow probe("veltoprobe", "VeltoProbe");
  ASSERT_TRUE(probe.ok() && probe.Activate());
  EXPECT_EQ(detector.DetectActiveApp(),
            (context::AppContext{"Velto Probe Notes", "org.example.VeltoProbe", "notes"}));

  TestWindow mailer("mailer", "Mailer");
  ASSERT_TRUE(mailer.ok() && mailer.Activate());
  EXPECT_EQ(detector.DetectActiveApp(),
            (context::AppContext{"Quick Mailer", "tools-mailer", "email"}));

  TestWindow jotter("jotter", "Jotter");
  ASSERT_TRUE(jotter.ok() && jotter.Activate());
  EXPECT_EQ(detector.DetectActiveApp(),
            (context::AppContext{"Jotter", "org.example.Jotter", "general"}));

  // No desktop entry: the window class is name and identifier.
  TestWindow plain("plainapp", "PlainApp");
  ASSERT_TRUE(plain.ok() && plain.Activate());
  auto info = source.GetActiveApp();
  EXPECT_EQ(info.name, "PlainApp");
  EXPECT_EQ(info.bundle_id, "PlainApp");

  // A class that is no valid identifier names the application but gives no identifier.
  TestWindow odd("odd", "../Odd App");
  ASSERT_TRUE(odd.ok() && odd.Activate());
  info = source.GetActiveApp();
  EXPECT_EQ(info.name, "../Odd App");
  EXPECT_EQ(info.bundle_id, std::nullopt);
  EXPECT_EQ(detector.DetectActiveApp(), (context::AppContext{"../Odd App", "", "general"}));
}

TEST_F(X11FrontmostTest, FallsBackToTheInputFocusWithoutAWindowManager) {
  X11Env env({.window_manager = false});
  ASSERT_TRUE(env.ok()) << env.error();
  platform::x11::X11FrontmostApp source;
  EXPECT_EQ(source.GetActiveApp().name, std::nullopt);  // nothing has the focus yet

  TestWindow probe("veltoprobe", "VeltoProbe");
  ASSERT_TRUE(probe.ok());
  // The focus on a child window still finds the application's top-level window.
  ASSERT_TRUE(probe.FocusDirectly(probe.child()));
  auto info = source.GetActiveApp();
  EXPECT_EQ(info.name, "Velto Probe Notes");
  EXPECT_EQ(info.bundle_id, "org.example.VeltoProbe");
}

TEST_F(X11FrontmostTest, NoDisplayMeansNothingInFront) {
  ScopedEnv display("DISPLAY", ":9999");
  platform::x11::X11FrontmostApp source;
  context::ContextDetector detector(&source);
  EXPECT_EQ(detector.DetectActiveApp(), (context::AppContext{"", "", "general"}));
}

}  // namespace
}  // namespace velto
