// The GTK shell in this process under Xvfb: the native page bridge end to end (a call, its
// reply, an event), window operations from a worker thread, the screens, start-up and
// shut-down order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/gtk_shell.h"
#include "shell/x11_session.h"
#include "support/test_support.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

constexpr char kPage[] = R"(<!doctype html>
<html><body style="background:#204060">
<script>
const post = (m) => window.webkit.messageHandlers.velto.postMessage(JSON.stringify(m));
window.__veltoBridge = {
  receive(message) {
    const m = JSON.parse(message);
    if (m.callId === 1) post({callId: 2, id: 2, args: [m.result ?? null, m.error ?? null]});
    if (m.callId === 4) post({callId: 5, id: 5, args: [m.result ?? null, m.error ?? null]});
    if (m.callId === 6) post({callId: 7, id: 7, args: [m.error ?? null]});
    if (m.callId === 8) post({callId: 9, id: 9, args: [m.error ?? null]});
    if (m.callId === 10) post({callId: 11, id: 11, args: [m.error ?? null]});
    if (m.event) post({callId: 3, id: 3, args: [m.event, m.data]});
  },
};
// Over the limits of page input: 100,000 nested arrays, a message over 8 MiB. Both are
// rejected; the calls after them are answered as usual.
const raw = (m) => window.webkit.messageHandlers.velto.postMessage(m);
raw('{"callId": 8, "id": 1, "args": [' + '['.repeat(100000) + ']'.repeat(100000) + ']}');
raw('{"callId": 10, "id": 1, "args": ["' + 'a'.repeat(9 * 1024 * 1024) + '"]}');
post({callId: 1, id: 1, args: ["<\/script>\u2028'\""]});
post({callId: 4, id: 4, args: []});
post({callId: 6, id: "not a number"});
</script></body></html>)";

TEST(GtkShell, BridgeWindowsScreensAndLifecycle) {
  velto::testing::TempDir dir;
  velto::testing::X11Session x(dir.path());
  ASSERT_TRUE(x.ok());
  velto::testing::ScopedEnv display("DISPLAY", x.display().c_str());
  velto::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", x.bus().c_str());

  static const Asset assets[] = {
      {"/index.html", "text/html; charset=utf-8",
       {reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1}},
  };
  GtkShellOptions options;
  options.application_id = "app.velto.ShellTest";
  options.assets = assets;
  options.data_dir = (dir.path() / "webview").string();
  auto made = GtkShell::Create(options);
  ASSERT_TRUE(made) << made.error().message();
  GtkShell& shell = **made;
  ASSERT_FALSE(shell.IsRemote());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> seen;  // what the page sent back, in order
  auto saw = [&](std::uint32_t id) {
    for (const auto& j : seen) {
      if (j["id"] == id) return true;
    }
    return false;
  };
  shell.SetCallHandler([&](std::uint32_t id, const Json& args) -> CallReply {
    switch (id) {
      case 1:
        return CallReply::Value(args.at(0).get<std::string>() + " pong");
      case 4: {
        // A long call: it can only end once the other calls and the event went through.
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return saw(3); });
        return CallReply::Reject("slow \"failure\"");
      }
      case 2:
      case 3:
      case 5:
      case 7:
      case 9:
      case 11: {
        bool done;
        {
          std::lock_guard lock(mu);
          seen.push_back(Json{{"id", id}, {"args", args}});
          done = saw(5) && saw(7) && saw(9) && saw(11);
        }
        cv.notify_all();
        if (id == 2) shell.Emit("test:event", Json{{"text", "a'b\"c</script>"}});
        if (done) shell.Quit();
        return CallReply::Value(nullptr);
      }
      default:
        return CallReply::Reject("unknown");
    }
  });

  WindowOptions wo;
  wo.name = "main";
  wo.title = "shell test";
  wo.width = 640;
  wo.height = 480;
  Window* window = shell.CreateWindow(wo);
  WindowOptions hidden = wo;
  hidden.name = "overlay";
  hidden.visible = false;
  hidden.focusable = false;
  hidden.route = "/missing/";
  Window* overlay = shell.CreateWindow(hidden);

  std::vector<std::string> order;
  std::vector<Screen> screens;
  std::string pasted;
  std::string primary;
  Rect moved;
  bool overlay_visible = true;
  bool overlay_shown = false;
  // A page that never answers must not hang the suite.
  CancelToken token = shell.Token();
  std::thread watchdog([&shell, token] {
    if (!token.WaitFor(120s)) {
      ADD_FAILURE() << "the page did not finish its calls";
      shell.Quit();
    }
  });
  auto status = shell.Run(
      {[&](const CancelToken&) {
         order.push_back("startup");
         screens = shell.Screens();  // from the start-up thread, through the main thread
         overlay_visible = overlay->IsVisible();
         overlay->Show();
         overlay_shown = overlay->IsVisible();
         overlay->Hide();
         // The clipboard, read back by another X client.
         if (shell.SetClipboardText("velto \u2713 clipboard")) {
           velto::testing::Child xclip =
               velto::testing::Spawn({"xclip", "-o", "-selection", "clipboard"}, x.Env(), dir.path() / "xclip.out");
           if (velto::testing::WaitExit(xclip, 60s) == 0) pasted = velto::testing::ReadAll(xclip.output);
         }
         // The primary selection (what X terminals paste with Shift+Insert) beside it.
         if (shell.SetPrimarySelectionText("velto primary")) {
           velto::testing::Child xclip =
               velto::testing::Spawn({"xclip", "-o", "-selection", "primary"}, x.Env(), dir.path() / "primary.out");
           if (velto::testing::WaitExit(xclip, 60s) == 0) primary = velto::testing::ReadAll(xclip.output);
         }
         window->SetPosition(20, 30);
         window->SetSize(700, 500);
         // The window manager applies the size a moment later.
         auto end = std::chrono::steady_clock::now() + 60s;
         do {
           moved = window->Bounds();
         } while (moved.width != 700 && std::chrono::steady_clock::now() < end &&
                  (std::this_thread::sleep_for(20ms), true));
       },
       [&] {
         order.push_back("shutdown");
         window->Hide();  // the main thread still serves shut-down
       }});
  watchdog.join();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "shutdown"}));

  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].bounds, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(screens[0].primary);
  EXPECT_GE(screens[0].scale, 1.0);
  EXPECT_FALSE(overlay_visible);
  EXPECT_TRUE(overlay_shown);
  EXPECT_EQ(moved.width, 700);
  EXPECT_EQ(moved.height, 500);

  std::lock_guard lock(mu);
  EXPECT_EQ(pasted, "velto \u2713 clipboard");
  EXPECT_EQ(primary, "velto primary");
  ASSERT_EQ(seen.size(), 6u);
  auto find = [&](int id) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const Json& j) { return j["id"] == id; });
    return it == seen.end() ? -1 : static_cast<int>(it - seen.begin());
  };
  // The reply reached the page as data: quotes, a script end tag and U+2028 intact.
  ASSERT_GE(find(2), 0);
  EXPECT_EQ(seen[find(2)]["args"], Json::array({"</script>\u2028'\" pong", nullptr}));
  // The event came while the long call was still running, and its rejection after.
  ASSERT_GE(find(3), 0);
  EXPECT_EQ(seen[find(3)]["args"], Json::array({"test:event", Json{{"text", "a'b\"c</script>"}}}));
  ASSERT_GE(find(5), 0);
  EXPECT_EQ(seen[find(5)]["args"], Json::array({nullptr, "slow \"failure\""}));
  EXPECT_LT(find(3), find(5));
  // A malformed call is rejected, not left waiting.
  ASSERT_GE(find(7), 0);
  EXPECT_EQ(seen[find(7)]["args"], Json::array({"call: missing operation id"}));
  // Messages over the limits are rejected before anything runs (operation 1 never saw them:
  // its only answer went to call 1), and the bridge goes on answering.
  ASSERT_GE(find(9), 0);
  EXPECT_EQ(seen[find(9)]["args"], Json::array({"JSON nests deeper than 64 levels"}));
  ASSERT_GE(find(11), 0);
  EXPECT_EQ(seen[find(11)]["args"], Json::array({"JSON text of 9437221 bytes exceeds the limit of 8388608 bytes"}));
}

}  // namespace
}  // namespace velto::shell
