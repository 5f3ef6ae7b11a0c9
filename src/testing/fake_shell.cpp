#include "testing/fake_shell.h"


#include "shell/bridge.h"

namespace velto::shell {

FakeWindow::FakeWindow(FakeShell* shell, WindowOptions options)
    : shell_(shell), options_(std::move(options)) {
  bounds_ = {0, 0, options_.width, options_.height};
  always_on_top_ = options_.always_on_top;
}

void FakeWindow::Show() {
  shell_->Record("window " + options_.name + ": show");
  std::lock_guard lock(mu_);
  visible_ = true;
}

void FakeWindow::Hide() {
  shell_->Record("window " + options_.name + ": hide");
  std::lock_guard lock(mu_);
  visible_ = false;
}

void FakeWindow::Focus() { shell_->Record("window " + options_.name + ": focus"); }
void FakeWindow::Minimise() { shell_->Record("window " + options_.name + ": minimise"); }
void FakeWindow::ToggleMaximise() { shell_->Record("window " + options_.name + ": maximise"); }

bool FakeWindow::IsVisible() {
  std::lock_guard lock(mu_);
  return visible_;
}

void FakeWindow::SetSize(int width, int height) {
  shell_->Record("window " + options_.name + ": size " + std::to_string(width) + "x" +
                 std::to_string(height));
  std::lock_guard lock(mu_);
  bounds_.width = width;
  bounds_.height = height;
}

Rect FakeWindow::Bounds() {
  std::lock_guard lock(mu_);
  return bounds_;
}

void FakeWindow::SetPosition(int x, int y) {
  shell_->Record("window " + options_.name + ": position " + std::to_string(x) + "," +
                 std::to_string(y));
  std::lock_guard lock(mu_);
  bounds_.x = x;
  bounds_.y = y;
}

void FakeWindow::SetAlwaysOnTop(bool on_top) {
  shell_->Record("window " + options_.name + ": always on top " + (on_top ? "on" : "off"));
  std::lock_guard lock(mu_);
  always_on_top_ = on_top;
}

std::optional<Screen> FakeWindow::CurrentScreen() {
  std::lock_guard lock(mu_);
  return screen_;
}

void FakeWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_ = std::move(hook);
}

bool FakeWindow::RunHook(std::function<bool()> FakeWindow::*hook, const std::string& what,
                         const std::function<void(bool)>& then) {
  bool answer = false;
  shell_->RunOnMainAndWait([&] {
    std::function<bool()> fn;
    {
      std::lock_guard lock(mu_);
      fn = this->*hook;
    }
    shell_->Record("window " + options_.name + ": " + what);
    answer = fn && fn();
    if (then) then(answer);
  });
  return answer;
}

bool FakeWindow::RequestClose() {
  bool closed = false;
  RunHook(&FakeWindow::closing_, "close requested", [&](bool cancel) {
    if (cancel) return;
    std::lock_guard lock(mu_);
    visible_ = false;
    closed = true;
  });
  return closed;
}

void FakeWindow::OnQuitShortcut(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  quit_shortcut_ = std::move(hook);
}

bool FakeWindow::PressQuitShortcut() { return RunHook(&FakeWindow::quit_shortcut_, "Ctrl+Q"); }

bool FakeWindow::AlwaysOnTop() {
  std::lock_guard lock(mu_);
  return always_on_top_;
}

void FakeWindow::SetCurrentScreen(std::optional<Screen> screen) {
  std::lock_guard lock(mu_);
  screen_ = std::move(screen);
}

void FakeTray::SetIcon(std::string png) {
  shell_->Record("tray: set icon");
  std::lock_guard lock(mu_);
  icon_ = std::move(png);
}

void FakeTray::SetMenu(Menu menu) {
  shell_->Record("tray: set menu");
  std::lock_guard lock(mu_);
  menu_ = std::move(menu);
  ++menu_sets_;
}

void FakeTray::Remove() {
  shell_->Record("tray: remove");
  std::lock_guard lock(mu_);
  removed_ = true;
}

Menu FakeTray::CurrentMenu() {
  std::lock_guard lock(mu_);
  return menu_;
}

std::string FakeTray::Icon() {
  std::lock_guard lock(mu_);
  return icon_;
}

bool FakeTray::Removed() {
  std::lock_guard lock(mu_);
  return removed_;
}

int FakeTray::MenuSets() {
  std::lock_guard lock(mu_);
  return menu_sets_;
}

FakeShell::FakeShell() = default;

FakeShell::~FakeShell() { lifecycle_.Finish(); }

Window* FakeShell::CreateWindow(const WindowOptions& options) {
  Record("create window " + options.name);
  auto w = std::make_unique<FakeWindow>(this, options);
  std::lock_guard lock(mu_);
  windows_.push_back(std::move(w));
  return windows_.back().get();
}

Tray* FakeShell::CreateTray() {
  Record("create tray");
  std::lock_guard lock(mu_);
  tray_ = std::make_unique<FakeTray>(this);
  return tray_.get();
}

std::vector<Screen> FakeShell::Screens() {
  std::lock_guard lock(mu_);
  return screens_;
}

bool FakeShell::OnMainThread() {
  std::lock_guard lock(mu_);
  return !running_ || std::this_thread::get_id() == main_thread_;
}

void FakeShell::RunOnMain(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      queue_.push_back(std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  fn();
}

void FakeShell::RunOnMainAndWait(std::function<void()> fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    if (!running_ || quit_) {
      // The loop is gone; run here rather than wait forever.
    } else {
      queue_.push_back([fn = std::move(fn), done] {
        fn();
        done->Set();
      });
      cv_.notify_all();
      fn = nullptr;
    }
  }
  if (fn) {
    fn();
    return;
  }
  done->Wait();
}

Status FakeShell::SetClipboardText(const std::string& text) {
  Record("clipboard: set");
  std::lock_guard lock(mu_);
  if (clipboard_fails_) return Fail("clipboard unavailable");
  clipboard_ = text;
  return Ok();
}

void FakeShell::Emit(const std::string& name, const Json& data) {
  Record("emit " + name);
  std::function<void(const std::string&, const Json&)> listener;
  {
    std::lock_guard lock(mu_);
    if (journaling_) events_.push_back({name, data});
    listener = emit_listener_;
  }
  if (listener) listener(name, data);
}

Status FakeShell::OpenUrl(const std::string& url) {
  if (!IsBrowserUrl(url)) return Fail("open address: only http and https addresses are opened");
  Record("open " + url);
  return Ok();
}

void FakeShell::SetCallHandler(CallHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeShell::Subscribe(AppEvent event, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  subscribers_.emplace(event, std::move(fn));
}

void FakeShell::OnSecondInstance(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  second_instance_ = std::move(fn);
}

Status FakeShell::Run(ServiceHooks hooks) {
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("run: already running");
    running_ = true;
    main_thread_ = std::this_thread::get_id();
  }
  Record("run");
  lifecycle_.Start(std::move(hooks), token_);
  std::vector<FakeWindow*> shown;
  {
    std::lock_guard lock(mu_);
    for (auto& w : windows_) {
      if (w->Options().visible) shown.push_back(w.get());
    }
  }
  for (auto* w : shown) w->Show();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  Record("quit");
  token_.Cancel();
  // Shut-down may still need the main thread (windows, tray): keep serving it meanwhile.
  bool finished = false;
  std::thread finisher([this, &finished] {
    lifecycle_.Finish();
    std::lock_guard lock(mu_);
    finished = true;
    cv_.notify_all();
  });
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finished || !queue_.empty(); });
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  finisher.join();
  std::lock_guard lock(mu_);
  running_ = false;
  return Ok();
}

void FakeShell::Quit() {
  Record("quit requested");
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeShell::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeShell::Record(std::string call) {
  std::lock_guard lock(mu_);
  if (journaling_) calls_.push_back(std::move(call));
}

void FakeShell::SetJournaling(bool on) {
  std::lock_guard lock(mu_);
  journaling_ = on;
}

std::vector<EmittedEvent> FakeShell::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

FakeWindow* FakeShell::WindowNamed(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_) {
    if (w->Options().name == name) return w.get();
  }
  return nullptr;
}

FakeTray* FakeShell::TrayItem() {
  std::lock_guard lock(mu_);
  return tray_.get();
}

std::string FakeShell::Clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void FakeShell::SetScreens(std::vector<Screen> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}

void FakeShell::SetClipboardFailure(bool fail) {
  std::lock_guard lock(mu_);
  clipboard_fails_ = fail;
}

void FakeShell::SetEmitListener(std::function<void(const std::string&, const Json&)> fn) {
  std::lock_guard lock(mu_);
  emit_listener_ = std::move(fn);
}

void FakeShell::FireEvent(AppEvent event) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    auto [b, e] = subscribers_.equal_range(event);
    for (auto it = b; it != e; ++it) fns.push_back(it->second);
  }
  for (auto& fn : fns) fn();
}

void FakeShell::LaunchSecondInstance() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = second_instance_;
  }
  if (fn) RunOnMainAndWait(fn);
}

CallReply FakeShell::Call(std::uint32_t id, const Json& args) {
  CallHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  return RunCall(handler, id, args);
}

bool FakeShell::Running() {
  std::lock_guard lock(mu_);
  return running_ && !quit_;
}

bool FakeShell::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::shell
