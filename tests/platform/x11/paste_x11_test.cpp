// A real paste: the clipboard is filled by xclip, the injector sends the keystroke through
// XTest, and a GTK entry in a test window shows the text, which the test reads back.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "permissions/permissions.h"
#include "platform/x11/paste.h"
#include "support/foreign_grab.h"
#include "support/test_support.h"
#include "support/x11_env.h"
#include "textinject/injector.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::x11env::Child;
using testing::x11env::Run;
using testing::x11env::WaitUntil;
using testing::x11env::X11Env;

// The GTK test program, started and activated.
class EntryWindow {
 public:
  explicit EntryWindow(const char* cls)
      : child_({VELTO_GTK_ENTRY_WINDOW, "--class", cls}, {.pipe_stdout = true}) {
    auto line = child_.ReadLine(60s);
    if (!line || !line->starts_with("ready ")) return;
    std::string xid = line->substr(6);
    ok_ = Run({"xdotool", "windowactivate", "--sync", xid}).exit_code == 0;
  }
  bool ok() const { return ok_; }
  // Reads the program's reports until one equals `want`.
  bool WaitForLine(const std::string& want) {
    while (auto line = child_.ReadLine(60s)) {
      lines_.push_back(*line);
      if (*line == want) return true;
    }
    return false;
  }
  std::string Seen() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  Child child_;
  bool ok_ = false;
  std::vector<std::string> lines_;
};

// Owns a selection (the clipboard by default) with a text for as long as it lives.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& text, const std::string& selection = "clipboard")
      : xclip_({"xclip", "-quiet", "-selection", selection, "-i"}, {.pipe_stdin = true, .quiet = true}) {
    xclip_.WriteStdin(text);
    xclip_.CloseStdin();
    ok_ = WaitUntil([&] { return Run({"xclip", "-o", "-selection", selection}).output == text; });
  }
  bool ok() const { return ok_; }

 private:
  Child xclip_;
  bool ok_ = false;
};

// The injector's clipboard as xclip owners, as the shell would own the selections.
class XclipSelections : public textinject::Clipboard {
 public:
  Status SetText(std::string_view text) override { return Own(clipboard_, text, "clipboard"); }
  Status SetPrimaryText(std::string_view text) override { return Own(primary_, text, "primary"); }
  int primary_sets = 0;

 private:
  Status Own(std::unique_ptr<ClipboardOwner>& owner, std::string_view text, const char* selection) {
    owner.reset();
    owner = std::make_unique<ClipboardOwner>(std::string(text), selection);
    if (std::string_view(selection) == "primary") ++primary_sets;
    return owner->ok() ? Ok() : Fail(std::string("xclip could not own the ") + selection);
  }
  std::unique_ptr<ClipboardOwner> clipboard_, primary_;
};

const std::string kText = "Grüße, \"quoted\" and 'single' — 日本語 ✓ <b>&amp;</b> $HOME `x`";

TEST(X11PasteTest, PastesIntoAGtkEntry) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  EntryWindow window("VeltoEntryTest");
  ASSERT_TRUE(window.ok());
  ClipboardOwner clip(kText);
  ASSERT_TRUE(clip.ok());

  platform::x11::X11PasteKeystroke paste;
  textinject::TextInjector injector(&paste, nullptr, nullptr, {.paste_time_limit = 30s});
  ASSERT_TRUE(injector.Insert(kText));
  EXPECT_TRUE(window.WaitForLine("text " + kText)) << window.Seen();
}

// The text may be ready while the user's fingers are still on the hotkey's modifiers: the
// keystroke waits until they are up, so that the target sees Ctrl+V, not Ctrl+Shift+V.
TEST(X11PasteTest, ThePasteWaitsForTheUsersModifierKeysToBeUp) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  EntryWindow window("VeltoEntryTest");
  ASSERT_TRUE(window.ok());
  ClipboardOwner clip("held keys");
  ASSERT_TRUE(clip.ok());
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keydown", "shift"}).exit_code, 0);
  platform::x11::X11PasteKeystroke paste(30s);
  std::atomic<bool> sent{false};
  std::thread injector([&] {
    EXPECT_TRUE(paste.SendPaste(textinject::PasteKeys::kCtrlV));
    sent = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(sent.load()) << "sent while Shift was down";
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keyup", "shift"}).exit_code, 0);
  injector.join();
  EXPECT_TRUE(window.WaitForLine("text held keys")) << window.Seen();

  // A key held past the wait does not keep the text from being pasted.
  ClipboardOwner again("still held");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keydown", "super"}).exit_code, 0);
  platform::x11::X11PasteKeystroke impatient(100ms);
  EXPECT_TRUE(impatient.SendPaste(textinject::PasteKeys::kCtrlV));
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keyup", "super"}).exit_code, 0);
}

// A held hotkey ends as soon as one of its modifiers goes up, while its key may still be down a
// moment longer: the hotkey's grab holds the keyboard until that key is up too, and a keystroke
// sent meanwhile would go to the grab instead of the focused window. The paste waits for it.
TEST(X11PasteTest, ThePasteWaitsForTheHotkeysKeyToBeUp) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  EntryWindow window("VeltoEntryTest");
  ASSERT_TRUE(window.ok());
  ClipboardOwner clip("after the grab");
  ASSERT_TRUE(clip.ok());
  // The hotkey grabbed on the root window, as the hotkey tap grabs it.
  constexpr unsigned kShift = 1u << 0, kControl = 1u << 2;  // X's ShiftMask and ControlMask
  testing::x11env::ForeignGrab hotkey(XK_space, kControl | kShift);
  ASSERT_TRUE(hotkey.ok());
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keydown", "ctrl", "keydown", "shift", "keydown", "space"}).exit_code, 0);
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keyup", "ctrl", "keyup", "shift"}).exit_code, 0);

  platform::x11::X11PasteKeystroke paste(30s);
  std::atomic<bool> sent{false};
  std::thread injector([&] {
    EXPECT_TRUE(paste.SendPaste(textinject::PasteKeys::kCtrlV));
    sent = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(sent.load()) << "sent while the hotkey's key was down";
  ASSERT_EQ(testing::x11env::Run({"xdotool", "keyup", "space"}).exit_code, 0);
  injector.join();
  EXPECT_TRUE(window.WaitForLine("text after the grab")) << window.Seen();
}

TEST(X11PasteTest, TerminalsGetCtrlShiftV) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  EntryWindow window("kitty");
  ASSERT_TRUE(window.ok());
  platform::x11::X11PasteKeystroke paste;
  ASSERT_EQ(paste.TargetKeys(), textinject::PasteKeys::kCtrlShiftV);
  ASSERT_TRUE(paste.SendPaste(paste.TargetKeys()));
  // Shift (1) and Control (4) held with V.
  EXPECT_TRUE(window.WaitForLine("key v 5")) << window.Seen();
}

// A real xterm, where Ctrl+V and Ctrl+Shift+V paste nothing: the injector sends Shift+Insert
// with the text in the primary selection, which xterm pastes; the clipboard keeps the text.
TEST(X11PasteTest, XtermGetsShiftInsertAndThePrimarySelection) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  testing::TempDir dir;
  const auto out = dir.path() / "line";
  const std::string text = "Dictated \"words\" with $HOME, 'quotes' and a \\ backslash";
  // The terminal writes the text's length in bytes, as they come, to a file: the paste arrives
  // after xterm has fetched the selection, so nothing else is typed that could overtake it.
  Child xterm({"xterm", "-e", "sh", "-c", "stty -icanon -echo min 1; head -c \"$1\" > \"$0\"", out.string(),
               std::to_string(text.size())},
              {.quiet = true});
  ASSERT_TRUE(WaitUntil([&] {
    auto found = testing::x11env::Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, 10s);
    if (found.exit_code != 0 || found.output.empty()) return false;
    std::string xid = found.output.substr(0, found.output.find('\n'));
    return testing::x11env::Run({"xdotool", "windowactivate", "--sync", xid}).exit_code == 0;
  }));
  // Something older in the primary selection: it must not be what is pasted.
  ClipboardOwner stale("stale selection", "primary");
  ASSERT_TRUE(stale.ok());
  XclipSelections selections;
  ASSERT_TRUE(selections.SetText(text));  // as the dictation does before the paste
  platform::x11::X11PasteKeystroke paste;
  textinject::TextInjector injector(&paste, &selections, nullptr, {.paste_time_limit = 30s});
  ASSERT_TRUE(injector.Insert(text));
  EXPECT_EQ(selections.primary_sets, 1);
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(out) && testing::ReadAll(out) == text; }))
      << (std::filesystem::exists(out) ? testing::ReadAll(out) : "(nothing)");
  EXPECT_EQ(testing::x11env::Run({"xclip", "-o", "-selection", "clipboard"}).output, text);
  xterm.Stop();
}

TEST(X11PasteTest, TypesTextKeyByKey) {
  X11Env env;
  ASSERT_TRUE(env.ok()) << env.error();
  EntryWindow window("VeltoEntryTest");
  ASSERT_TRUE(window.ok());
  platform::x11::X11KeyTyper typer;
  textinject::TextInjector injector(nullptr, nullptr, &typer);
  const std::string text = "Hi \"there\" Grüße ✓ 日本 ✓ ü";
  ASSERT_TRUE(injector.TypeText(text));
  EXPECT_TRUE(window.WaitForLine("text " + text)) << window.Seen();
}

TEST(X11PasteTest, FailuresAreReported) {
  ScopedEnv display("DISPLAY", ":9999");
  platform::x11::X11PasteKeystroke paste;
  textinject::TextInjector injector(&paste, nullptr, nullptr, {.paste_delay = 0ms});
  auto st = injector.Insert("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "paste keystroke failed: cannot open display :9999");
}

TEST(X11PasteTest, InputControlIsGrantedWhenTheDisplayOffersIt) {
  testing::ScopedHome home;
  platform::x11::X11InputAccessProbe probe;
  auto svc = permissions::PermissionsService::Create(&probe);
  ASSERT_TRUE(svc);
  {
    ScopedEnv display("DISPLAY", ":9999");
    EXPECT_EQ((*svc)->CheckAccessibility(), "denied");
  }
  {
    X11Env env({.window_manager = false});
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ((*svc)->GetPermissionsState(), (permissions::PermissionsState{"granted", "granted"}));
    EXPECT_TRUE((*svc)->AllPermissionsGranted());
  }
  // A display without XTEST (Xvfb cannot leave out XInput): denied, saying which extension is
  // missing and what it is for.
  X11Env env({.window_manager = false, .disabled_extensions = {"XTEST"}});
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(probe.MissingInputExtensions(), std::vector<std::string>{"XTEST"});
  EXPECT_EQ((*svc)->GetPermissionsState(),
            (permissions::PermissionsState{"denied", "granted", permissions::MissingExtensionsText({"XTEST"})}));
}

}  // namespace
}  // namespace velto
