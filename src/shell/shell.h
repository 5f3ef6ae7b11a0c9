// The desktop shell: what Velto's core needs from the desktop (application lifecycle, windows
// hosting the web interface, the tray item, the clipboard, events to pages, opening addresses).
// The GTK implementation is in gtk_shell.h, a recording fake for tests in testing/fake_shell.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/concurrency/one_shot.h"
#include "util/error.h"
#include "util/json.h"

namespace velto::shell {

// Cancelled when the application quits; delayed tasks wait on it instead of sleeping. Copies
// share one signal.
class CancelToken {
 public:
  CancelToken() : signal_(std::make_shared<Signal>()) {}
  bool Cancelled() const { return signal_->IsSet(); }
  void Cancel() const { signal_->Set(); }
  // Waits up to `timeout`; true when the token was cancelled (at once or meanwhile).
  bool WaitFor(std::chrono::milliseconds timeout) const { return signal_->WaitFor(timeout); }

 private:
  std::shared_ptr<Signal> signal_;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  std::string id;
  Rect bounds;
  Rect work_area;
  double scale = 1.0;
  bool primary = false;
};

struct WindowOptions {
  std::string name;   // "main", "overlay"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: none
  int min_height = 0;
  std::string route = "/";  // page of the embedded web interface
  bool frameless = false;
  // Rounded corners around the page, transparent on a composited screen and cut out of the
  // window's shape on one without a compositing manager.
  bool transparent = false;
  int corner_radius = 0;  // pixels; half the height or more makes a pill
  int shape_inset = 0;    // pixels between the window's edge and the rounded shape
  // What the page shows before it draws and where it draws nothing (0xRRGGBB, opaque).
  std::uint32_t background = 0xffffff;
  bool always_on_top = false;
  bool visible = true;     // shown when the application starts running
  bool centered = true;
  bool resizable = true;
  bool focusable = true;     // false: the window never takes keyboard focus
  bool skip_taskbar = false; // not in the taskbar or window cycling, on every desktop
  bool shadow = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const WindowOptions& Options() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual bool IsVisible() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual Rect Bounds() = 0;  // position and size
  virtual void SetPosition(int x, int y) = 0;
  virtual void SetAlwaysOnTop(bool on_top) = 0;
  // The screen that holds the window, when the desktop can tell.
  virtual std::optional<Screen> CurrentScreen() = 0;
  // Called on the main thread when the user asks to close the window; answering true cancels
  // the close.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // Called on the main thread when the user presses Ctrl+Q in the window, whatever has focus in
  // its page; answering true takes the key (the page never sees it), false passes it on.
  virtual void OnQuitShortcut(std::function<bool()> hook) = 0;
};

// A tray menu kept as data: labels, enabled state, click handlers and submenus.
struct MenuItem {
  enum class Kind { kItem, kSeparator, kSubmenu };
  Kind kind = Kind::kItem;
  std::string label;
  bool enabled = true;
  std::function<void()> on_click;
  std::vector<MenuItem> submenu;

  static MenuItem Item(std::string label, std::function<void()> on_click);
  static MenuItem Disabled(std::string label);
  static MenuItem Separator();
  static MenuItem Submenu(std::string label, std::vector<MenuItem> items);
};
using Menu = std::vector<MenuItem>;

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetIcon(std::string png) = 0;
  virtual void SetMenu(Menu menu) = 0;  // replaces the whole menu
  virtual void Remove() = 0;
};

// The answer to a call from a page: a JSON value, or a rejection with its text.
struct CallReply {
  bool ok = true;
  Json value;
  std::string error;

  static CallReply Value(Json v) { return {true, std::move(v), {}}; }
  static CallReply Reject(std::string text) { return {false, nullptr, std::move(text)}; }
};
// Runs one call from a page (operation identifier, positional arguments) on a worker thread.
using CallHandler = std::function<CallReply(std::uint32_t id, const Json& args)>;

// Shell events a service can subscribe to. A subscription made after the event happened is
// not called.
enum class AppEvent { kApplicationStarted, kLaunchFinished };

// The application's two lifecycle hooks.
struct ServiceHooks {
  // Runs once on a thread of its own when the application starts running, while the windows
  // appear.
  std::function<void(const CancelToken&)> startup;
  // Runs once when the application quits, after start-up has finished.
  std::function<void()> shutdown;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows and the tray item live as long as the shell.
  virtual Window* CreateWindow(const WindowOptions& options) = 0;
  virtual Tray* CreateTray() = 0;
  virtual std::vector<Screen> Screens() = 0;

  virtual void RunOnMain(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it (runs it at once on the main thread itself).
  virtual void RunOnMainAndWait(std::function<void()> fn) = 0;

  virtual Status SetClipboardText(const std::string& text) = 0;
  // The primary selection (what X terminals paste with Shift+Insert and the middle button).
  virtual Status SetPrimarySelectionText(const std::string&) { return Fail("no primary selection in this shell"); }
  // Sends an event to every page; never blocks. `data` null: an event without payload.
  virtual void Emit(const std::string& name, const Json& data) = 0;
  // Opens an http(s) address in the default browser; other addresses are refused.
  virtual Status OpenUrl(const std::string& url) = 0;

  // The handler of calls from pages; set before Run.
  virtual void SetCallHandler(CallHandler handler) = 0;
  virtual void Subscribe(AppEvent event, std::function<void()> fn) = 0;
  // Called on the main thread when Velto is launched again while this instance runs.
  virtual void OnSecondInstance(std::function<void()> fn) = 0;

  // Runs the application until Quit: start-up on its own thread, the visible windows shown,
  // the event loop on the calling thread; then the token is cancelled, start-up awaited and
  // shut-down run once.
  virtual Status Run(ServiceHooks hooks) = 0;
  // Asks the application to quit; callable from any thread.
  virtual void Quit() = 0;
  virtual CancelToken Token() const = 0;
};

// The address of a page of the embedded web interface, such as "velto://app/overlay/".
std::string PageUrl(const std::string& route);
inline constexpr const char* kScheme = "velto";
inline constexpr const char* kOrigin = "velto://app";

// Only http and https addresses may be handed to the default browser.
bool IsBrowserUrl(const std::string& url);

// Whether an address belongs to the app's own pages (velto://app/...).
bool IsAppUrl(std::string_view url);

// What a web view does with a navigation: the app's own pages load in place; an http(s) link
// the user followed opens in the default browser; anything else is refused.
enum class Navigation { kLoad, kOpenInBrowser, kRefuse };
Navigation DecideNavigation(const std::string& url, bool new_window, bool user_gesture);

}  // namespace velto::shell
