// Dictations pasted one after another through the real desktop path: App with the X11 hotkeys
// (pressed by xdotool), the XTest paste keystroke and the XInput2 watch of the user's presses,
// into a GTK entry or text view under Xvfb; the clipboard is owned by xclip as the shell would own
// it. Capture and recognition are scripted: what is tested is where the words land.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation_fixture.h"
#include "app/wiring.h"
#include "support/x11_env.h"

namespace velto::app::testing {
namespace {

using namespace std::chrono_literals;
using shell::FakeShell;
using velto::testing::x11env::Child;
using velto::testing::x11env::Run;
using velto::testing::x11env::WaitUntil;
using velto::testing::x11env::X11Env;

// Runs xdotool with `args`; its exit status.
int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return Run(args).exit_code;
}

// The real text injector, with the clipboard owned by xclip before each paste.
class XclipInjector : public TextInjectorPort {
 public:
  XclipInjector() : real_(NewTextInjectorPort()) {}
  void SetShell(shell::Shell* shell) override { real_->SetShell(shell); }
  Status Insert(const std::string& text) override {
    owner_ = Child({"xclip", "-quiet", "-selection", "clipboard", "-i"}, {.pipe_stdin = true, .quiet = true});
    owner_.WriteStdin(text);
    owner_.CloseStdin();
    if (!WaitUntil([&] { return Run({"xclip", "-o", "-selection", "clipboard"}).output == text; }, 10s)) {
      return Fail("xclip did not take the clipboard");
    }
    pasted.push_back(text);
    return real_->Insert(text);
  }
  std::string SpacedText(const std::string& text, std::chrono::steady_clock::time_point pressed) override {
    return real_->SpacedText(text, pressed);
  }
  void NoteOwnPress(std::chrono::steady_clock::time_point at) override { real_->NoteOwnPress(at); }
  std::vector<std::string> pasted;  // what went to the clipboard, in order

 private:
  std::unique_ptr<TextInjectorPort> real_;
  Child owner_;
};

// The GTK test window, shown and reporting its text.
class TextWindow {
 public:
  explicit TextWindow(bool text_view) {
    std::vector<std::string> argv{VELTO_GTK_ENTRY_WINDOW};
    if (text_view) argv.push_back("--text-view");
    child_ = Child(argv, {.pipe_stdout = true});
    auto line = child_.ReadLine(60s);
    if (line && line->starts_with("ready ")) id_ = line->substr(6);
  }
  bool Activate() { return !id_.empty() && Run({"xdotool", "windowactivate", "--sync", id_}).exit_code == 0; }
  // Reads the reports until the text is `want` (a line break written \n); false after a minute.
  bool WaitForText(const std::string& want) {
    if (text_ == want) return true;
    while (auto line = child_.ReadLine(60s)) {
      if (line->starts_with("text ")) text_ = line->substr(5);
      if (text_ == want) return true;
    }
    return false;
  }
  const std::string& text() const { return text_; }

 private:
  Child child_;
  std::string id_;
  std::string text_;
};

class DictationX11Test : public DictationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    adjust_ = [this](AppDeps& d) {
      held_ = std::move(d.text_injector);  // the fixture's fake stays alive for its tear-down
      auto injector = std::make_unique<XclipInjector>();
      injector_x11_ = injector.get();
      d.text_injector = std::move(injector);
      d.hotkeys = NewHotkeyPort();
    };
    MakeStarted();
    app_->dictation().SetPolishEnabled(false);
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->hotkey_ops().Registered(); }));
  }

  // One dictation by the hold key: the scripted words, pasted into the focused window.
  void Dictate(const std::string& words) {
    const std::size_t stored = HistoryEntries().size();
    recognition_->Answer({words});
    audio_->Feed(8000);
    ASSERT_EQ(Xdo({"keydown", "ctrl+shift+space"}), 0);
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->dictation().IsTranscribing(); }));
    ASSERT_EQ(Xdo({"keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == stored + 1; })) << log_.Text();
  }

  X11Env env_;
  std::unique_ptr<TextInjectorPort> held_;
  XclipInjector* injector_x11_ = nullptr;
};

// Two dictations one after the other into the same field read as two sentences with one space
// between them; the history keeps each text as it was said.
TEST_F(DictationX11Test, TwoDictationsInARowGetOneSpaceBetweenThem) {
  TextWindow entry(false);
  ASSERT_TRUE(entry.Activate());
  Dictate("one small dog");
  ASSERT_TRUE(entry.WaitForText("One small dog.")) << entry.text();
  Dictate("what joy there is");
  EXPECT_TRUE(entry.WaitForText("One small dog. What joy there is.")) << entry.text() << "\n" << log_.Text();
  EXPECT_EQ(injector_x11_->pasted, (std::vector<std::string>{"One small dog.", " What joy there is."}));
  auto entries = HistoryEntries();
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> originals{entries[0].Original, entries[1].Original};
  std::ranges::sort(originals);
  EXPECT_EQ(originals, (std::vector<std::string>{"One small dog.", "What joy there is."}));
}

// A dictation that pastes nothing (the hold key tapped by accident, hands-free started and
// stopped without a word) changes nothing about the next one: its key presses are Velto's own,
// and the next dictation still goes on from the text before with one space.
TEST_F(DictationX11Test, AnEmptyDictationBetweenTwoLeavesTheSpaceBetweenThem) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> keys;  // xdotool calls that start and stop it
  };
  const Case cases[] = {
      {"a 0.15 s tap of the hold key",
       {{"keydown", "ctrl+shift+space", "sleep", "0.15", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}}},
      {"hands-free started and stopped", {{"key", "ctrl+shift+Return"}, {"sleep", "0.6"}, {"key", "ctrl+shift+Return"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWindow entry(false);
    ASSERT_TRUE(entry.Activate());
    Dictate("one small dog");
    ASSERT_TRUE(entry.WaitForText("One small dog.")) << entry.text();
    const std::size_t stored = HistoryEntries().size();
    const std::size_t pasted = injector_x11_->pasted.size();
    recognition_->Answer({});  // nothing heard
    std::this_thread::sleep_for(400ms);  // the user reads the text, then touches the hotkey
    for (const auto& call : c.keys) ASSERT_EQ(Xdo(call), 0);
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return !app_->dictation().IsTranscribing(); }));
    ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(10)));
    EXPECT_EQ(HistoryEntries().size(), stored);
    EXPECT_EQ(injector_x11_->pasted.size(), pasted) << "the empty dictation pasted nothing";
    std::this_thread::sleep_for(400ms);  // the user's hand goes back to the hotkey
    Dictate("what joy there is");
    EXPECT_TRUE(entry.WaitForText("One small dog. What joy there is.")) << entry.text() << "\n" << log_.Text();
  }
}

// After a line break the user typed, a dictation starts the new line without a space.
TEST_F(DictationX11Test, AfterALineBreakTheDictationStartsWithoutASpace) {
  TextWindow view(true);
  ASSERT_TRUE(view.Activate());
  Dictate("one small dog");
  ASSERT_TRUE(view.WaitForText("One small dog.")) << view.text();
  std::this_thread::sleep_for(300ms);  // the user sees the text, then presses Return
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(view.WaitForText("One small dog.\\n")) << view.text();
  std::this_thread::sleep_for(400ms);  // the user's hand goes from Return to the hotkey
  Dictate("what joy there is");
  EXPECT_TRUE(view.WaitForText("One small dog.\\nWhat joy there is.")) << view.text() << "\n" << log_.Text();
}

// A dictation into another, empty field (another window here) starts without a space.
TEST_F(DictationX11Test, ADictationIntoAnEmptyFieldStartsWithoutASpace) {
  TextWindow first(false);
  ASSERT_TRUE(first.Activate());
  Dictate("one small dog");
  ASSERT_TRUE(first.WaitForText("One small dog.")) << first.text();
  TextWindow second(false);
  ASSERT_TRUE(second.Activate());
  Dictate("what joy there is");
  EXPECT_TRUE(second.WaitForText("What joy there is.")) << second.text() << "\n" << log_.Text();
  EXPECT_EQ(first.text(), "One small dog.");
}

}  // namespace
}  // namespace velto::app::testing
