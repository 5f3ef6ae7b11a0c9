// The real velto executable's main window as a user drives it with the keyboard (see
// real_windows.h): Ctrl+Q quits Velto wherever the focus is in the page, a text field too, with
// the ordinary shut-down; a page's confirmation is a dialog of the desktop titled "Velto", modal
// to the main window, drawn whole with or without a compositing manager, and answered with
// Escape (cancel) and Return (OK).
#include <signal.h>

#include <thread>

#include "support/test_support.h"

// Xlib last, through the fixture's header.
#include "shell/real_windows.h"

#include <X11/Xatom.h>

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Places in the 1126 x 768 main window, in the page's pixels.
constexpr int kTranscriptionsItem[] = {90, 160};
constexpr int kDictionaryItem[] = {90, 204};
constexpr int kDictionaryField[] = {600, 302};
constexpr int kClearAll[] = {1019, 135};

// The atoms of a window property of 32-bit items (atoms, windows).
std::vector<unsigned long> Property(Display* d, ::Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

class MainWindowKeys : public RealWindows {
 protected:
  // Keys as a keyboard sends them (XTEST), to the window that has the focus.
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    Xdotool(x_->Env(), dir_.path(), args);
  }
  void Type(const std::string& text) { Xdotool(x_->Env(), dir_.path(), {"type", "--delay", "60", text}); }
  // Clicks at `at` until Velto logs `logged` once more.
  void ClickUntil(::Window w, const int (&at)[2], const std::string& logged) {
    const int before = Count(logged);
    ASSERT_TRUE(WaitFor([&] {
      ClickAt(w, at[0], at[1]);
      return WaitFor([&] { return Count(logged) > before; }, 10s);
    }, kPageWait)) << logged << "\n" << Output();
  }
};

// Ctrl+Q with the focus on the page, and in a text field that has just taken a word (so the
// keys went to it): Velto quits with its ordinary shut-down and exit status 0.
TEST_P(MainWindowKeys, CtrlQQuitsVeltoWhereverTheFocusIsInThePage) {
  const struct {
    const char* where;
    bool in_field;
  } cases[] = {{"page", false}, {"text-field", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::path home = Home(std::string("keys-") + c.where, true);
    ::Window main = Start(home, EnvFor(home));
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(WaitLogged("velto: view history shown"));
    std::this_thread::sleep_for(kEntrance);
    if (c.in_field) {
      ClickUntil(main, kDictionaryItem, "velto: view dictionary shown");
      std::this_thread::sleep_for(kEntrance);
      ClickAt(main, kDictionaryField[0], kDictionaryField[1]);
      Type("Zyxquorbit");
      Keys({"Return"});
      const fs::path settings = home / ".velto" / "settings.json";
      ASSERT_TRUE(WaitFor([&] { return ReadAll(settings).find("Zyxquorbit") != std::string::npos; }, 30s))
          << "the word never reached the dictionary: the field did not have the keys\n"
          << Output();
      Type("half typ");
      Capture("text-field-before-ctrl-q", PlacementOf(d_, main).value_or(Placement{}));
    }
    Keys({"ctrl+q"});
    Child& velto = children_.back();
    EXPECT_EQ(WaitExit(velto, 60s), 0) << "Ctrl+Q did not quit Velto\n" << Output();
    EXPECT_EQ(Count("quit requested with Ctrl+Q"), 1) << Output();
    EXPECT_EQ(Count("msg=\"services stopped\""), 1) << Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Plain, MainWindowKeys, ::testing::Values(Desk{false, 1}), DeskName);

class PageDialogs : public MainWindowKeys {};

// "Clear All" asks first: a dialog titled "Velto" (not WebKit's "JavaScript - velto://app/"),
// transient for and modal to the main window, drawn whole with the page's question; Escape
// keeps the history, Return clears it.
TEST_P(PageDialogs, ClearAllAsksInADialogOfTheDesktop) {
  fs::path home = Home("dialogs", true);
  WriteAll(home / ".velto" / "history.json", R"({"version": 1, "entries": [
    {"id": "a", "timestamp": "2026-01-02T10:00:00Z", "original": "first words kept here", "polished": "",
     "wordCount": 4, "language": "en", "appContext": "", "appBundleID": "", "duration": 2, "audioPath": ""},
    {"id": "b", "timestamp": "2026-01-02T11:00:00Z", "original": "second words kept here", "polished": "",
     "wordCount": 4, "language": "en", "appContext": "", "appBundleID": "", "duration": 2, "audioPath": ""}]})");
  const fs::path history = home / ".velto" / "history.json";
  auto entries = [&] {
    const std::string text = ReadAll(history);
    int n = 0;
    for (auto at = text.find("\"id\""); at != std::string::npos; at = text.find("\"id\"", at + 1)) ++n;
    return n;
  };
  ::Window main = Start(home, EnvFor(home));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitLogged("velto: view history shown"));
  std::this_thread::sleep_for(kEntrance);
  ClickUntil(main, kTranscriptionsItem, "velto: view transcriptions shown");
  std::this_thread::sleep_for(kEntrance);

  // Each answer: the dialog asked, looked at, answered by a key.
  const struct {
    const char* key;
    int entries_after;
  } answers[] = {{"Escape", 2}, {"Return", 0}};
  int asked = 0;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.key);
    std::optional<::Window> dialog;
    ASSERT_TRUE(WaitFor([&] {
      ClickAt(main, kClearAll[0], kClearAll[1]);
      return WaitFor([&] {
        dialog = FindWindow(d_, DefaultRootWindow(d_), "Velto", true);
        return dialog.has_value();
      }, 10s);
    }, kPageWait)) << "no dialog titled Velto\n" << Output();
    ++asked;
    EXPECT_FALSE(FindWindow(d_, DefaultRootWindow(d_), "JavaScript - velto://app/").has_value());
    EXPECT_EQ(Property(d_, *dialog, "WM_TRANSIENT_FOR", XA_WINDOW), std::vector<unsigned long>{main});
    const auto state = Property(d_, *dialog, "_NET_WM_STATE", XA_ATOM);
    EXPECT_NE(std::find(state.begin(), state.end(), XInternAtom(d_, "_NET_WM_STATE_MODAL", False)), state.end());
    EXPECT_EQ(Count("page dialog shown"), asked) << Output();

    // Drawn whole over the main window: a light dialog with its text and buttons.
    std::this_thread::sleep_for(1s);
    auto p = PlacementOf(d_, *dialog);
    ASSERT_TRUE(p.has_value());
    EXPECT_GE(p->width, 200);
    EXPECT_GE(p->height, 80);
    // The picture keeps the window manager's title bar above the dialog.
    const int title = 28;
    const ScreenImage img = Capture(std::string("clear-all-dialog-") + a.key, {p->x, p->y - title, p->width, p->height + title});
    ASSERT_GT(img.width, 0);
    EXPECT_TRUE(InsideScreen(*p, img));
    const Tally t = TallyOf(img, p->x + 4, p->y + 4, p->x + p->width - 4, p->y + p->height - 4);
    EXPECT_LE(t.root, 0.001) << Describe(t);
    EXPECT_LE(t.black, 0.03) << Describe(t);
    EXPECT_GE(t.light, 0.4) << Describe(t);
    EXPECT_GE(t.dark, 0.003) << "no text: " << Describe(t);

    Keys({a.key});
    EXPECT_TRUE(WaitFor([&] { return !FindWindow(d_, DefaultRootWindow(d_), "Velto", true).has_value(); }, 30s));
    EXPECT_TRUE(WaitFor([&] { return entries() == a.entries_after; }, 30s))
        << a.key << ": " << ReadAll(history);
    // Nothing else changes meanwhile.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(entries(), a.entries_after) << ReadAll(history);
  }
  std::this_thread::sleep_for(kEntrance);
  ExpectPageDrawn(main, "transcriptions-cleared");
}

INSTANTIATE_TEST_SUITE_P(Desks, PageDialogs, ::testing::Values(Desk{false, 1}, Desk{true, 1}), DeskName);

}  // namespace
}  // namespace velto::testing
