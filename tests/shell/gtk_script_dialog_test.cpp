// A page's script dialogs in the GTK shell, in this process under Xvfb: alert, confirm and
// prompt each come up as a dialog of the desktop titled "Velto", transient for the page's
// window and modal, and the keys a user presses give the page its answer (Return: the default
// button, Escape: cancel; a prompt's text typed over its default). Then the page asks its window
// to quit, as Settings' "Quit Velto" does, and the shell ends.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/gtk_shell.h"
#include "shell/x11_session.h"
#include "support/test_support.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>

#include "shell/x11_windows.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// The page runs five dialogs in order, and each one blocks its script until answered. The two
// confirms share the same text, and so do the two prompts, so that Return and Escape are tried on
// identical dialogs. An alert yields undefined, which the page records as "closed".
constexpr char kPage[] = R"(<!doctype html>
<html><body style="background:#f0f0f0"><input id="field" autofocus>
<script>
window.__veltoBridge = { receive() {} };
// Each dialog waits for the test to see it; the answers go back in one call.
const answers = [];
answers.push(confirm("Remove all 2 transcriptions? <b>This</b> cannot be undone."));
answers.push(confirm("Remove all 2 transcriptions? <b>This</b> cannot be undone."));
answers.push(alert("The model was removed.") === undefined ? "closed" : "?");
answers.push(prompt("Name this context:", "Ada"));
answers.push(prompt("Name this context:", "Ada"));
window.webkit.messageHandlers.velto.postMessage(JSON.stringify({callId: 1, id: 1, args: answers}));
window.webkit.messageHandlers.velto.postMessage(JSON.stringify({window: "quit"}));
</script></body></html>)";

TEST(GtkScriptDialog, AlertConfirmAndPromptAreDialogsOfTheDesktopAnsweredByKeysThenThePageQuits) {
  velto::testing::TempDir dir;
  velto::testing::X11Session x(dir.path());
  ASSERT_TRUE(x.ok());
  velto::testing::ScopedEnv display("DISPLAY", x.display().c_str());
  velto::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", x.bus().c_str());

  // The option holds a pointer into this array, and static keeps the array alive for as long as
  // the shell can read it. Using sizeof kPage - 1 leaves the terminating NUL out of the served
  // page.
  static const Asset assets[] = {
      {"/index.html", "text/html; charset=utf-8", {reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1}},
  };
  GtkShellOptions options;
  options.application_id = "app.velto.ScriptDialogTest";
  options.assets = assets;
  auto made = GtkShell::Create(options);
  ASSERT_TRUE(made) << made.error().message();
  GtkShell& shell = **made;

  std::mutex mu;
  Json answers;
  // The handler can run on a thread other than the test's, so answers is written under mu and read
  // under the same lock at the end. Only call 1 is recorded, and every call is answered with null.
  shell.SetCallHandler([&](std::uint32_t id, const Json& args) -> CallReply {
    if (id == 1) {
      std::lock_guard lock(mu);
      answers = args;
    }
    return CallReply::Value(nullptr);
  });
  WindowOptions wo;
  wo.name = "main";
  wo.title = "dialog test";
  wo.width = 800;
  wo.height = 600;
  shell.CreateWindow(wo);

  // The keys for each dialog in turn, and what the X server showed of it.
  const std::vector<std::vector<std::string>> keys = {
      {"Return"}, {"Escape"}, {"Return"}, {"type:Bob Smith", "Return"}, {"type:ignored", "Escape"}};
  struct Seen {
    std::string title;
    bool transient = false;
    bool modal = false;
  };
  std::vector<Seen> seen;
  // Run gets the start-up function, which drives the dialogs, and nullptr as its second entry, so
  // there is no shut-down step.
  auto status = shell.Run({[&](const CancelToken& token) {
                             // The start-up thread opens its own X connection. If that fails, it
                             // quits the shell so that Run returns, and the size check below then
                             // fails.
                             Display* d = XOpenDisplay(x.display().c_str());
                             if (d == nullptr) return shell.Quit();
                             // A dialog can vanish between FindWindow and the property reads.
                             // Ignoring X errors keeps Xlib's default handler from ending the test
                             // process.
                             XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
                             const ::Window root = DefaultRootWindow(d);
                             // The page's window is looked up once. If it is not found, transient
                             // stays false for every dialog.
                             auto page = velto::testing::FindWindow(d, root, "dialog test");
                             for (const auto& step : keys) {
                               std::optional<::Window> dialog;
                               // The poll also stops when the token is cancelled. A break here
                               // leaves seen shorter than keys, and the size assertion after Run
                               // reports it.
                               if (!velto::testing::WaitFor([&] {
                                     dialog = velto::testing::FindWindow(d, root, "Velto", true);
                                     return dialog.has_value() || token.Cancelled();
                                   }, 120s) || !dialog) {
                                 break;
                               }
                               Seen s;
                               s.title = velto::testing::WindowName(d, *dialog);
                               ::Window parent = 0;
                               // A dialog counts as transient only when the hint exists and names
                               // the page's window, not just any parent.
                               s.transient = XGetTransientForHint(d, *dialog, &parent) && page && parent == *page;
                               Atom type = 0;
                               int format = 0;
                               unsigned long n = 0, after = 0;
                               unsigned char* data = nullptr;
                               const Atom modal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
                               // This reads up to 32 atoms of _NET_WM_STATE. Xlib returns
                               // format-32 properties as arrays of long, hence the unsigned long
                               // cast that follows.
                               if (XGetWindowProperty(d, *dialog, XInternAtom(d, "_NET_WM_STATE", False), 0, 32, False,
                                                      XA_ATOM, &type, &format, &n, &after, &data) == Success &&
                                   data != nullptr) {
                                 const auto* atoms = reinterpret_cast<const unsigned long*>(data);
                                 for (unsigned long i = 0; i < n; ++i) s.modal = s.modal || atoms[i] == modal;
                                 XFree(data);
                               }
                               seen.push_back(s);
                               std::this_thread::sleep_for(300ms);
                               for (const auto& k : step) {
                                 // A "type:" entry types the rest of the string, for example
                                 // "type:Bob Smith" types "Bob Smith" with 40 ms between keys. Any
                                 // other entry is pressed as a single key name.
                                 if (k.rfind("type:", 0) == 0) {
                                   velto::testing::Xdotool(x.Env(), dir.path(), {"type", "--delay", "40", k.substr(5)});
                                 } else {
                                   velto::testing::Xdotool(x.Env(), dir.path(), {"key", k});
                                 }
                               }
                               // This dialog goes; the page's next one may already be up.
                               velto::testing::WaitFor([&] {
                                 // The result is ignored. If the dialog stays viewable for 30 s,
                                 // the next round finds it again and its checks repeat on the same
                                 // window.
                                 return velto::testing::MapState(d, *dialog) != IsViewable;
                               }, 30s);
                             }
                             XCloseDisplay(d);
                             // After the last answer the page posts its quit request, which is
                             // expected to cancel the token before 120 s pass. Otherwise the test
                             // quits the shell itself so that Run still returns.
                             if (!token.WaitFor(120s)) {
                               ADD_FAILURE() << "the page's quit request did not end the shell";
                               shell.Quit();
                             }
                           },
                           nullptr});
  ASSERT_TRUE(status) << status.error().message();

  ASSERT_EQ(seen.size(), keys.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].title, "Velto");
    EXPECT_TRUE(seen[i].transient);
    EXPECT_TRUE(seen[i].modal);
  }
  std::lock_guard lock(mu);
  // Here is how each answer comes about. Return on the first confirm gives true and Escape on the
  // second gives false. Return on the alert gives "closed". The typed "Bob Smith" replaces the
  // default "Ada" before Return, and Escape on the last prompt gives null.
  EXPECT_EQ(answers, Json::array({true, false, "closed", "Bob Smith", nullptr}));
}

}  // namespace
}  // namespace velto::shell
