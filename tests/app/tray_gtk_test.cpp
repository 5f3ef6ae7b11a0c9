// The tray menu on the real AppIndicator tray of the GTK shell, under Xvfb with a session bus but
// no tray host: the menu App builds becomes GTK menu items, a click on an override item runs on
// the main thread and replaces the menu it belongs to, replaced menus are destroyed, and a click
// on a recent dictation puts its full text on the clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/fakes.h"
#include "shell/gtk_shell.h"
#include "support/app_access.h"
#include "support/x11_env.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using velto::testing::x11env::WaitUntil;
using velto::testing::x11env::X11Env;

struct GtkItem {
  std::string label;  // "---" for a separator
  bool sensitive = true;
  std::vector<GtkItem> submenu;
  GtkMenuItem* widget = nullptr;
};

std::vector<GtkItem> Items(GtkMenu* menu) {
  std::vector<GtkItem> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkItem item;
    item.widget = GTK_MENU_ITEM(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
      item.label = "---";
    } else {
      const gchar* label = gtk_menu_item_get_label(item.widget);
      item.label = label != nullptr ? label : "";
      item.sensitive = gtk_widget_get_sensitive(GTK_WIDGET(c->data));
      if (GtkWidget* sub = gtk_menu_item_get_submenu(item.widget)) item.submenu = Items(GTK_MENU(sub));
    }
    out.push_back(std::move(item));
  }
  g_list_free(children);
  return out;
}

std::vector<std::string> Labels(const std::vector<GtkItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

// Every tray menu alive (its first item is "Show Velto"); main thread only.
std::vector<std::vector<GtkItem>> TrayMenus() {
  std::vector<std::vector<GtkItem>> menus;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    auto items = Items(GTK_MENU(child));
    if (!items.empty() && items[0].label == "Show Velto") menus.push_back(std::move(items));
  }
  g_list_free(tops);
  return menus;
}

TEST(TrayOnAppIndicator, MenuBuildsWithoutATrayHostAndItsClicksWork) {
  X11Env env({.window_manager = false, .dbus = true});
  ASSERT_TRUE(env.ok()) << env.error();
  velto::testing::ScopedHome home;
  testing::LogCapture log;
  shell::GtkShellOptions options;
  options.application_id = "app.velto.TrayTest";
  options.data_dir = (home.path() / "webview").string();
  auto made = shell::GtkShell::Create(options);
  ASSERT_TRUE(made) << made.error().message();
  shell::GtkShell& shell = **made;

  testing::Fakes fakes;
  App app(fakes.Deps());
  app.SetApp(&shell);
  app.SetSystemTray(shell.CreateTray(), "png");

  std::vector<std::vector<GtkItem>> after_rebuild, after_click;
  std::string clipboard;
  auto on_main = [&](auto fn) { shell.RunOnMainAndWait(fn); };
  auto status = shell.Run(
      {[&](const shell::CancelToken& ctx) {
         struct QuitAtEnd {
           shell::GtkShell& s;
           ~QuitAtEnd() { s.Quit(); }
         } quit{shell};
         app.ServiceStartup(ctx);
         auto history = testing::AppAccess::History(app);
         ASSERT_NE(history, nullptr);
         // The start-up rebuild comes first; wait for it so that it cannot land after ours.
         ASSERT_TRUE(WaitUntil([&] { return log.Text().find("rebuildTrayMenu: menu set successfully") != std::string::npos; }));
         for (const char* text : {"oldest", "second", "third words", "newest\nof all"}) {
           history::TranscriptionEntry e;
           e.Original = text;
           ASSERT_TRUE(history->Add(e));
         }
         ASSERT_TRUE(testing::AppAccess::Settings(app)->SetActiveOverridePersonality("formal"));
         app.tray_menu().RebuildTrayMenu();
         // Replaced menus go once the main loop is idle.
         ASSERT_TRUE(WaitUntil([&] {
           std::size_t n = 0;
           on_main([&] { n = TrayMenus().size(); });
           return n == 1;
         }));
         on_main([&] { after_rebuild = TrayMenus(); });
         ASSERT_EQ(after_rebuild.size(), 1u);
         // A click on "Casual", on the main thread as GTK delivers it, rebuilds the menu it is in.
         on_main([&] { gtk_menu_item_activate(after_rebuild[0][2].submenu[1].widget); });
         ASSERT_TRUE(WaitUntil([&] {
           on_main([&] { after_click = TrayMenus(); });
           return after_click.size() == 1 && after_click[0][2].submenu[1].label == "\u2713 Casual";
         }));
         on_main([&] { gtk_menu_item_activate(after_click[0][4].widget); });
         auto read = velto::testing::x11env::Run({"xclip", "-o", "-selection", "clipboard"});
         if (read.exit_code == 0) clipboard = read.output;
       },
       [&] { app.ServiceShutdown(); }});
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(after_rebuild.size(), 1u);
  const auto& menu = after_rebuild[0];
  EXPECT_EQ(Labels(menu), (std::vector<std::string>{"Show Velto", "---", "Override Personality", "---",
                                                    "newest of all", "third words", "second", "---",
                                                    "Quit Velto"}));
  EXPECT_EQ(Labels(menu[2].submenu),
            (std::vector<std::string>{"Auto (detected)", "Casual", "Excited", "\u2713 Formal", "Custom"}));
  EXPECT_EQ(testing::AppAccess::Settings(app)->GetActiveOverridePersonality(), "casual");
  EXPECT_EQ(clipboard, "newest\nof all");
}

}  // namespace
}  // namespace velto::app
