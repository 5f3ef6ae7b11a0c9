// A desktop shell without a desktop: records every call in order, keeps windows, the tray menu
// and emitted events as data, and runs a main-thread queue of its own. For tests and for the
// loopback test bridge.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/lifecycle.h"
#include "shell/shell.h"

namespace velto::shell {

class FakeShell;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeShell* shell, WindowOptions options);
  const WindowOptions& Options() const override { return options_; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Minimise() override;
  void ToggleMaximise() override;
  bool IsVisible() override;
  void SetSize(int width, int height) override;
  Rect Bounds() override;
  void SetPosition(int x, int y) override;
  void SetAlwaysOnTop(bool on_top) override;
  std::optional<Screen> CurrentScreen() override;
  void OnClosing(std::function<bool()> hook) override;
  void OnQuitShortcut(std::function<bool()> hook) override;

  // Test side: the user presses Ctrl+Q in the window; true when the hook took the key.
  bool PressQuitShortcut();
  // Test side: the user asks to close the window (the hook runs on the main thread when the
  // shell runs, else at once). True when the window was closed (hidden for good here).
  bool RequestClose();
  bool AlwaysOnTop();
  void SetCurrentScreen(std::optional<Screen> screen);

 private:
  // Records `what`, then runs `hook` on the main thread and `then` with its answer; the answer.
  bool RunHook(std::function<bool()> FakeWindow::*hook, const std::string& what,
               const std::function<void(bool)>& then = nullptr);

  FakeShell* shell_;
  WindowOptions options_;
  std::mutex mu_;
  bool visible_ = false;
  bool always_on_top_ = false;
  Rect bounds_;
  std::optional<Screen> screen_;
  std::function<bool()> closing_;
  std::function<bool()> quit_shortcut_;
};

class FakeTray : public Tray {
 public:
  explicit FakeTray(FakeShell* shell) : shell_(shell) {}
  void SetIcon(std::string png) override;
  void SetMenu(Menu menu) override;
  void Remove() override;

  Menu CurrentMenu();
  std::string Icon();
  bool Removed();
  int MenuSets();

 private:
  FakeShell* shell_;
  std::mutex mu_;
  Menu menu_;
  std::string icon_;
  bool removed_ = false;
  int menu_sets_ = 0;
};

struct EmittedEvent {
  std::string name;
  Json data;
};

class FakeShell : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  Window* CreateWindow(const WindowOptions& options) override;
  Tray* CreateTray() override;
  std::vector<Screen> Screens() override;
  void RunOnMain(std::function<void()> fn) override;
  void RunOnMainAndWait(std::function<void()> fn) override;
  Status SetClipboardText(const std::string& text) override;
  void Emit(const std::string& name, const Json& data) override;
  Status OpenUrl(const std::string& url) override;
  void SetCallHandler(CallHandler handler) override;
  void Subscribe(AppEvent event, std::function<void()> fn) override;
  void OnSecondInstance(std::function<void()> fn) override;
  Status Run(ServiceHooks hooks) override;
  void Quit() override;
  CancelToken Token() const override { return token_; }

  // Test side.
  std::vector<std::string> Calls();  // "window main: show", "tray: set menu", "emit overlay:show"
  void Record(std::string call);
  std::vector<EmittedEvent> Events();
  FakeWindow* WindowNamed(const std::string& name);
  FakeTray* TrayItem();
  std::string Clipboard();
  void SetScreens(std::vector<Screen> screens);
  void SetClipboardFailure(bool fail);
  void SetEmitListener(std::function<void(const std::string&, const Json&)> fn);
  // Off: calls and events are no longer kept (a long-running host such as the test bridge).
  void SetJournaling(bool on);
  // Fires a shell event for the subscribers present now.
  void FireEvent(AppEvent event);
  void LaunchSecondInstance();
  CallReply Call(std::uint32_t id, const Json& args);
  bool Running();
  bool OnMainThread();
  // Waits until pred holds or the deadline passes; true when it holds.
  static bool WaitUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool quit_ = false;
  std::thread::id main_thread_;
  CancelToken token_;
  Lifecycle lifecycle_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::unique_ptr<FakeTray> tray_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::vector<Screen> screens_;
  std::string clipboard_;
  bool clipboard_fails_ = false;
  bool journaling_ = true;
  CallHandler handler_;
  std::multimap<AppEvent, std::function<void()>> subscribers_;
  std::function<void()> second_instance_;
  std::function<void(const std::string&, const Json&)> emit_listener_;
};

}  // namespace velto::shell
