// The desktop shell on GTK 3, WebKitGTK 4.1 and an AppIndicator tray item.
//
// Pages are served from the "velto" URI scheme (velto://app/...) out of the embedded web
// interface. A page calls an operation by posting {"callId", "id", "args"} to the script
// message handler "velto"; the call runs on a worker thread and its reply, like every event,
// reaches the page as a JSON text handed to window.__veltoBridge.receive(message) as an
// argument, never spliced into script text. Only pages of the app's own origin may call, and
// navigation away from it is refused (http and https links open in the default browser).
#pragma once

#include <memory>
#include <string>

#include "shell/assets.h"
#include "shell/shell.h"

namespace velto::shell {

struct GtkShellOptions {
  std::string application_id = "app.velto.Velto";
  AssetTable assets;
  // Where the web views keep their storage (created 0700); empty: no persistent storage.
  std::string data_dir;
};

class GtkShell : public Shell {
 public:
  // Opens the display (an error when there is none) and claims the application id on the
  // session bus. When another instance already holds it, that instance is asked to show its
  // main window and IsRemote() is true: the caller then exits.
  static Result<std::unique_ptr<GtkShell>> Create(GtkShellOptions options);
  ~GtkShell() override;

  bool IsRemote() const;

  Window* CreateWindow(const WindowOptions& options) override;
  Tray* CreateTray() override;
  std::vector<Screen> Screens() override;
  void RunOnMain(std::function<void()> fn) override;
  void RunOnMainAndWait(std::function<void()> fn) override;
  Status SetClipboardText(const std::string& text) override;
  Status SetPrimarySelectionText(const std::string& text) override;
  void Emit(const std::string& name, const Json& data) override;
  Status OpenUrl(const std::string& url) override;
  void SetCallHandler(CallHandler handler) override;
  void Subscribe(AppEvent event, std::function<void()> fn) override;
  void OnSecondInstance(std::function<void()> fn) override;
  Status Run(ServiceHooks hooks) override;
  void Quit() override;
  CancelToken Token() const override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::shell
