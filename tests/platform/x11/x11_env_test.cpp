// The desktop test harness itself: a private display, the window manager and a session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/x11_env.h"

namespace velto {
namespace {

using testing::x11env::X11Env;

TEST(X11EnvTest, StartsAndStopsAPrivateDesktop) {
  const char* before = std::getenv("DISPLAY");
  const std::string old_display = before != nullptr ? before : "";
  std::string display;
  {
    X11Env env({.dbus = true});
    ASSERT_TRUE(env.ok()) << env.error();
    display = env.display();
    EXPECT_EQ(std::getenv("DISPLAY"), display);
    auto wm = testing::x11env::Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    EXPECT_NE(wm.output.find("window id"), std::string::npos) << wm.output;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    auto bus = testing::x11env::Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    EXPECT_EQ(bus.exit_code, 0);
    EXPECT_NE(bus.output.find("org.freedesktop.DBus"), std::string::npos) << bus.output;
  }
  const char* after = std::getenv("DISPLAY");
  EXPECT_EQ(after != nullptr ? after : "", old_display);
  // The server is gone with the object.
  EXPECT_NE(testing::x11env::Run({"xprop", "-display", display, "-root"}).exit_code, 0);
}

}  // namespace
}  // namespace velto
