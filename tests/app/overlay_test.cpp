// Hotkey handlers, overlay placement and events, effective context and the text routines.
#include <gtest/gtest.h>

#include "app/dictation_fixture.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using shell::Rect;
using shell::Screen;
using testing::AppAccess;
using testing::DictationFixture;
using testing::InOrder;

// Adds lookups of the fake shell's two windows by name and a search of the recorded shell calls to
// the dictation fixture.
class OverlayTest : public DictationFixture {
 protected:
  void FailedStart(bool hands_free, bool no_microphone = false);
  shell::FakeWindow* Overlay() { return shell_.WindowNamed("overlay"); }
  shell::FakeWindow* Main() { return shell_.WindowNamed("main"); }
  // Keeps the last recorded call that starts with prefix, using the rfind(prefix, 0) == 0
  // starts-with idiom. It returns an empty string when no call matches.
  std::string LastCall(const std::string& prefix) {
    std::string out;
    for (const auto& c : shell_.Calls()) {
      if (c.rfind(prefix, 0) == 0) out = c;
    }
    return out;
  }
};

TEST_F(OverlayTest, PressBeforeStartupOnlyWarns) {
  // The App is made but start-up is not run, so the hotkey handlers have no context. They log the
  // warning and emit no event.
  Make();
  app_->dictation().OnHotkeyPressed();
  app_->dictation().OnHotkeyReleased();
  EXPECT_TRUE(Logged("msg=\"context not available for hotkey handler\""));
  EXPECT_TRUE(shell_.Events().empty());
}

// Without a usable speech model the hold key and the hands-free key start nothing, and the pill
// says why and where to get one for a moment, as without a microphone; the log says why once.
TEST_F(OverlayTest, APressWithoutAUsableModelSaysWhyInThePill) {
  struct Case {
    const char* label;
    bool files;     // the model files are there (and none loads)
    bool loading;   // a load is under way
    std::string message;
    std::string detail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no model file", false, false, "No speech model yet", "Get one in Settings \u2192 AI Models",
       "no speech model installed"},
      {"no file loads", true, false, "Speech model did not load", "See Settings \u2192 AI Models",
       "the speech model large-v3-turbo-q8_0 failed to load: model file not found"},
      {"still loading", false, true, "Speech model loading\u2026", "Try again in a moment",
       "the speech model is still loading"},
  };
  // Three model situations in both key modes make six runs, each on a freshly made App.
  for (const auto& c : cases) {
    for (bool hands_free : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (hands_free ? ", hands-free" : ", hold"));
      // Shuts down the previous run's App so that each run starts from a new one.
      TearDown();
      // A short message time makes the pill's hide arrive quickly enough to wait for.
      timings_.message_shown = std::chrono::milliseconds(50);
      adjust_ = nullptr;
      Make(/*ready=*/false);
      // The model files are set before start-up runs on the next line.
      recognition_->files = c.files;
      app_->ServiceStartup(token_ = shell::CancelToken());
      // Waits until the hotkeys are registered, so the key handlers act instead of only warning.
      ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->hotkey_ops().Registered(); }));
      // Marks a load as under way, which selects the "still loading" wording.
      if (c.loading) AppAccess::Core(*app_).ModelState().BeginLoad("base");
      // Baselines of the log, the events and the hides let each run look only at what it caused
      // itself.
      const std::size_t logged = log_.Text().size();
      const std::size_t events = shell_.Events().size();
      const int hides = CountEvents("overlay:hide");
      auto overlay_shows = [&] {
        auto calls = shell_.Calls();
        return std::count(calls.begin(), calls.end(), "window overlay: show");
      };
      const auto shows = overlay_shows();
      if (hands_free) {
        app_->dictation().ToggleHandsFreeMode();
      } else {
        app_->dictation().OnHotkeyPressed();
      }
      EXPECT_FALSE(app_->dictation().IsTranscribing());
      EXPECT_EQ(journal_->Count("audio: start"), 0);
      auto shown = LastEvent("overlay:show");
      ASSERT_TRUE(shown);
      EXPECT_EQ(*shown, (Json{{"state", "message"}, {"overlayMode", true}, {"message", c.message}, {"detail", c.detail}}));
      // Exactly one more call shows the overlay window, so the pill is shown once per press.
      EXPECT_EQ(overlay_shows(), shows + 1);
      ASSERT_TRUE(WaitEvent("overlay:hide", hides + 1));
      EXPECT_TRUE(FakeShell::WaitUntil([&] { return !Overlay()->IsVisible(); }));
      // Only the log text written during this run is searched.
      const std::string log = log_.Text().substr(logged);
      EXPECT_NE(log.find("level=WARN msg=\"transcription service not ready yet\" reason=\"" + c.reason + "\""),
                std::string::npos)
          << log;
      if (hands_free) {
        // The mode ends, so that the key tries again.
        const std::vector<std::string> names = EventNames();
        // The events after the baseline must contain hands-free:start followed later by
        // hands-free:stop.
        EXPECT_TRUE(InOrder(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(events), names.end()),
                            {"hands-free:start", "hands-free:stop"}));
        EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
      }
    }
  }
}

TEST_F(OverlayTest, PressDetectsShowsThenStartsAndASecondPressDoesNothing) {
  MakeStarted();
  // With Mail as the front application, the detected category is email; the show event below
  // carries that category and its personality.
  front_->Set("Mail", "org.example.Mail");
  app_->dictation().OnHotkeyPressed();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  auto show = LastEvent("overlay:show");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->dump(), Json({{"state", "recording"},
                                {"overlayMode", true},
                                {"appName", "Mail"},
                                {"category", "email"},
                                {"personality", AppAccess::Settings(*app_)->GetSelectedPersonality("email")},
                                {"isOverride", false}})
                              .dump());
  // Before the page has reported the pill's size: the window's own (94 x 36).
  EXPECT_TRUE(InOrder(shell_.Calls(), {"emit overlay:show", "window overlay: position 913,1004",
                                       "window overlay: show", "window overlay: always on top on"}));
  EXPECT_EQ(journal_->Count("audio: start"), 1);
  auto events = shell_.Events().size();
  app_->dictation().OnHotkeyPressed();  // held down again while running: nothing
  EXPECT_EQ(shell_.Events().size(), events);
  EXPECT_EQ(journal_->Count("audio: start"), 1);
  app_->dictation().OnHotkeyReleased();
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  app_->dictation().OnHotkeyReleased();  // not running: nothing
}

TEST_F(OverlayTest, HandsFreeSwitchesStartAndStopADictation) {
  MakeStarted();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->hotkey_ops().Registered(); }));
  app_->dictation().ToggleHandsFreeMode();
  EXPECT_TRUE(app_->dictation().IsHandsFreeMode());
  EXPECT_TRUE(app_->dictation().IsTranscribing());
  auto show = LastEvent("overlay:show");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->dump(), Json({{"state", "recording"},
                                {"overlayMode", true},
                                {"handsFree", true},
                                {"appName", ""},
                                {"category", "general"},
                                {"personality", AppAccess::Settings(*app_)->GetSelectedPersonality("general")},
                                {"isOverride", false}})
                              .dump());
  EXPECT_TRUE(InOrder(EventNames(), {"overlay:show", "hands-free:start"}));
  EXPECT_TRUE(Logged("msg=\"hands-free mode enabled - starting continuous recording\""));
  app_->dictation().ToggleHandsFreeMode();
  EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  // The check accepts either hands-free:stop as the last event or exactly one such event so far.
  EXPECT_EQ(EventNames().back() == "hands-free:stop" || CountEvents("hands-free:stop") == 1, true);
  EXPECT_TRUE(Logged("msg=\"hands-free mode disabled - stopping recording\""));
}

// The microphone cannot be opened (or there is none): the pill says so, then goes; the cause is
// in the log, and hands-free mode ends so that its key tries again.
void OverlayTest::FailedStart(bool hands_free, bool no_microphone) {
  timings_.message_shown = std::chrono::milliseconds(50);
  MakeStarted();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->hotkey_ops().Registered(); }));
  // The two flags are exclusive: a busy device or no device at all, which select different
  // messages and log lines.
  audio_->fail_start = !no_microphone;
  audio_->no_microphone = no_microphone;
  if (hands_free) {
    app_->dictation().ToggleHandsFreeMode();
  } else {
    app_->dictation().OnHotkeyPressed();
  }
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  auto shown = LastEvent("overlay:show");
  ASSERT_TRUE(shown);
  const char* message = no_microphone ? "No microphone found" : "Microphone unavailable";
  EXPECT_EQ(*shown, (Json{{"state", "message"}, {"overlayMode", true}, {"message", message}}));
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  // The page hears the hide just before the window goes.
  EXPECT_TRUE(FakeShell::WaitUntil([&] { return !Overlay()->IsVisible(); }));
  EXPECT_FALSE(app_->windows().OverlayVisible());
  // Expected conditions of the desktop: warnings with their cause, never errors.
  EXPECT_TRUE(Logged(no_microphone ? "level=WARN msg=\"dictation not started\" error=\"no capture device\""
                                   : "level=WARN msg=\"failed to start audio capture\" error=\"device busy\""))
      << log_.Text();
  // The failures must never be logged at error level.
  EXPECT_FALSE(Logged("level=ERROR msg=\"dictation not started\"") ||
               Logged("level=ERROR msg=\"failed to start audio capture\""))
      << log_.Text();
  if (hands_free) {
    EXPECT_TRUE(InOrder(EventNames(), {"hands-free:start", "hands-free:stop"}));
    EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
    // Clearing the failure lets the retry by the key start a dictation.
    audio_->fail_start = false;
    app_->dictation().ToggleHandsFreeMode();  // the key tries again
    EXPECT_TRUE(app_->dictation().IsTranscribing());
  }
}

TEST_F(OverlayTest, AFailedStartSaysTheMicrophoneIsUnavailableAndHidesThePill) { FailedStart(false); }
TEST_F(OverlayTest, AFailedHandsFreeStartSaysSoAndEndsTheMode) { FailedStart(true); }
TEST_F(OverlayTest, WithoutAMicrophoneThePillSaysNoneWasFound) { FailedStart(false, true); }

// The pill's stop in hands-free mode ends the mode the way its key does: the next press of the
// key starts a dictation again.
TEST_F(OverlayTest, ThePillsStopEndsHandsFreeModeAsItsKeyDoes) {
  MakeStarted();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return app_->hotkey_ops().Registered(); }));
  app_->dictation().ToggleHandsFreeMode();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  // The pill's stop returns its sentence and also ends hands-free mode, emitting one
  // hands-free:stop.
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");  // the pill's call
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  EXPECT_FALSE(app_->dictation().IsHandsFreeMode());
  EXPECT_EQ(CountEvents("hands-free:stop"), 1);
  app_->dictation().ToggleHandsFreeMode();
  EXPECT_TRUE(app_->dictation().IsTranscribing()) << "the hands-free key starts again";
  EXPECT_EQ(CountEvents("hands-free:start"), 2);
  // Outside hands-free mode the pill's stop is a plain stop.
  app_->dictation().ToggleHandsFreeMode();
  app_->dictation().OnHotkeyPressed();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  EXPECT_EQ(CountEvents("hands-free:stop"), 2);
}

TEST_F(OverlayTest, HandsFreeWhileNotReadySaysWhyAndReportsTheSwitch) {
  MakeStarted(/*ready=*/false);
  const std::size_t before = shell_.Events().size();
  // While not ready, the switch still reports hands-free:start. Before it come two overlay:show
  // events, the last of which shows the message state, and no audio start is journalled.
  app_->dictation().OnHandsFreeToggle(true);
  const std::vector<std::string> names = EventNames();
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()),
            (std::vector<std::string>{"overlay:show", "overlay:show", "hands-free:start"}));
  EXPECT_EQ(LastEvent("overlay:show").value_or(Json())["state"], "message");
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  EXPECT_EQ(journal_->Count("audio: start"), 0);
}

// The work area and the window's moves are both in the desktop's application pixels: a scaled
// screen moves the overlay nowhere else, and the window always lies wholly inside the area.
TEST_F(OverlayTest, PlacementIsBottomCentreInsideTheWorkAreaAtEveryScale) {
  struct Case {
    Rect area;
    std::optional<double> scale;  // none: the shell cannot name the overlay's screen
    int pill_w, pill_h;
    std::string position;
  };
  // Rects are x, y, width, height. Every expected position fits x = area.x + (area.w − w) / 2 and
  // y = area.y + area.h − h − 40. For the second monitor, 1920 + (2560 − 144) / 2 = 3128 and 30 +
  // 1410 − 36 − 40 = 1364. A width of 1921 gives 910 because integer division drops the half. The
  // scale changes nothing.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, std::nullopt, 100, 40, "910,1000"},
      {{0, 0, 1920, 1080}, 1.0, 100, 40, "910,1000"},
      {{0, 0, 1920, 1080}, 2.0, 100, 40, "910,1000"},
      {{0, 0, 1280, 800}, 2.0, 144, 36, "568,724"},
      {{0, 0, 1920, 1080}, 0.5, 100, 40, "910,1000"},
      {{0, 25, 1440, 875}, 1.0, 90, 32, "675,828"},
      {{0, 0, 1921, 1080}, 1.5, 100, 40, "910,1000"},
      {{1920, 30, 2560, 1410}, 1.0, 144, 36, "3128,1364"},
      // An area too low for the margin, or smaller than the window: its top-left corner.
      {{0, 0, 1280, 60}, 1.0, 144, 36, "568,0"},
      {{100, 50, 80, 30}, 1.0, 100, 40, "100,50"},
  };
  MakeStarted();
  for (const auto& c : cases) {
    // The screen's bounds are large, and only its work area varies. Without a scale, the overlay
    // is told it has no current screen.
    Screen s{"s", {0, 0, 3000, 3000}, c.area, c.scale.value_or(1.0), true};
    shell_.SetScreens({s});
    if (c.scale) {
      Overlay()->SetCurrentScreen(s);
    } else {
      Overlay()->SetCurrentScreen(std::nullopt);
    }
    app_->windows().ResizeOverlay(c.pill_w, c.pill_h);
    EXPECT_EQ(LastCall("window overlay: size"),
              "window overlay: size " + std::to_string(c.pill_w) + "x" + std::to_string(c.pill_h));
    EXPECT_EQ(LastCall("window overlay: position"), "window overlay: position " + c.position);
  }
}

TEST_F(OverlayTest, ShowingAgainPlacesThePillAtTheSizeThePageAskedForLast) {
  MakeStarted();
  app_->windows().ResizeOverlay(144, 36);
  // (1920 − 144) / 2 = 888, and the height of 36 again gives 1004.
  EXPECT_EQ(LastCall("window overlay: position"), "window overlay: position 888,1004");
  app_->windows().HideOverlay();
  app_->windows().ShowOverlay();
  // Showing after a hide places the pill again at the last requested size before the window is
  // shown.
  EXPECT_TRUE(InOrder(shell_.Calls(), {"window overlay: hide", "window overlay: position 888,1004",
                                       "window overlay: show"}));
  // Sizes that are no size are ignored.
  app_->windows().ResizeOverlay(0, 36);
  app_->windows().ResizeOverlay(144, -1);
  // The size is still the last valid request, so a zero or negative width or height is ignored.
  EXPECT_EQ(LastCall("window overlay: size"), "window overlay: size 144x36");
}

TEST_F(OverlayTest, WorkAreaRules) {
  Screen left{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
  Screen right{"right", {1920, 0, 2560, 1440}, {1920, 30, 2560, 1410}, 1.0, false};
  Make();
  // No screens known: the fallback.
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), (Rect{0, 0, 1920, 1080}));
  shell_.SetScreens({left, right});
  // The main window's centre picks the screen (here the second one).
  Main()->SetPosition(2500, 400);
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), right.work_area);
  Main()->SetPosition(100, 100);
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), left.work_area);
  // Centre on no screen: the main window's screen, else the primary, else the first.
  Main()->SetPosition(-5000, -5000);
  Main()->SetCurrentScreen(right);
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), right.work_area);
  Main()->SetCurrentScreen(std::nullopt);
  // Without a current screen, the primary screen wins even though it is listed second.
  shell_.SetScreens({right, left});
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), left.work_area);
  right.primary = false;
  left.primary = false;
  // With no primary screen, the first screen listed is used.
  shell_.SetScreens({right, left});
  EXPECT_EQ(app_->windows().GetScreenWorkArea(), right.work_area);

  // A default-constructed App has no shell and therefore no screens to ask.
  App bare;  // no shell: the fallback
  EXPECT_EQ(bare.windows().GetScreenWorkArea(), (Rect{0, 0, 1920, 1080}));
}

TEST_F(OverlayTest, HideWithoutOverlayWindowDoesNothing) {
  // Without an overlay window, hiding and showing have no effect and the overlay never counts as
  // visible.
  App bare;
  bare.windows().HideOverlay();
  bare.windows().ShowOverlay();
  EXPECT_FALSE(bare.windows().OverlayVisible());
  MakeStarted();
  // The baseline skips the events emitted during start-up.
  const std::size_t before = shell_.Events().size();  // start-up's
  app_->windows().ShowOverlay();
  EXPECT_TRUE(app_->windows().OverlayVisible());
  app_->windows().HideOverlay();
  EXPECT_FALSE(app_->windows().OverlayVisible());
  const std::vector<std::string> names = EventNames();
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()),
            (std::vector<std::string>{"overlay:show", "overlay:hide"}));
  EXPECT_FALSE(Overlay()->IsVisible());
}

TEST_F(OverlayTest, EffectiveContext) {
  MakeStarted();
  auto store = AppAccess::Settings(*app_);
  front_->Set("Visual Studio Code", "org.example.Code");
  AppAccess::Detector(*app_).DetectActiveApp();
  // The context is a pair of category and personality, taken after the front application has been
  // detected.
  auto [cat, pers] = AppAccess::EffectiveContext(*app_);
  EXPECT_EQ(cat, "coding");
  EXPECT_EQ(pers, store->GetSelectedPersonality("coding"));

  // Automatic context off: the default category, unless the application has its own prompts.
  ASSERT_TRUE(store->SetDisableAutoContext(true));
  ASSERT_TRUE(store->SetDefaultCategory("email"));
  EXPECT_EQ(AppAccess::EffectiveContext(*app_).first, "email");
  ASSERT_TRUE(store->AddAppContext("org.example.Code"));
  // An application that has its own prompts uses the category "app:" followed by its identifier,
  // even with automatic context off.
  EXPECT_EQ(AppAccess::EffectiveContext(*app_).first, "app:org.example.Code");
  EXPECT_EQ(AppAccess::EffectiveContext(*app_).second, store->GetSelectedPersonality("app:org.example.Code"));

  // A global override wins over everything; the overlay says so.
  ASSERT_TRUE(store->SetActiveOverridePersonality("formal"));
  // The override forces the general category together with the override's personality.
  EXPECT_EQ(AppAccess::EffectiveContext(*app_), (std::pair<std::string, std::string>{"general", "formal"}));
  app_->windows().ShowOverlay();
  EXPECT_EQ((*LastEvent("overlay:show"))["isOverride"], true);
  EXPECT_EQ((*LastEvent("overlay:show"))["personality"], "formal");
}

TEST_F(OverlayTest, EffectiveContextWithoutSettingsStore) {
  MakeStarted(true, /*with_settings=*/false);
  ASSERT_EQ(AppAccess::Settings(*app_), nullptr);
  // Without a settings store, the personality is always "original", while the category still
  // follows the detected application.
  EXPECT_EQ(AppAccess::EffectiveContext(*app_), (std::pair<std::string, std::string>{"general", "original"}));
  front_->Set("Mail", "org.example.Mail");
  AppAccess::Detector(*app_).DetectActiveApp();
  EXPECT_EQ(AppAccess::EffectiveContext(*app_), (std::pair<std::string, std::string>{"email", "original"}));
  app_->windows().ShowOverlay();
  EXPECT_EQ((*LastEvent("overlay:show"))["isOverride"], false);
}

TEST(TextRoutines, Prettify) {
  const std::pair<const char*, const char*> cases[] = {
      {"  hello world ", "Hello world."}, {"is it done?", "Is it done?"}, {"x", "X."},
      {"ébauche 2", "Ébauche 2."},        {"   ", ""},                    {"", ""},
      {"wow!", "Wow!"},                    {"ends with 9", "Ends with 9."}, {"quote \"x\"", "Quote \"x\""},
      {"\u00a0straße", "Straße."},        {"ok.", "Ok."},
  };
  // The cases show the rules. Surrounding whitespace, including a no-break space, is trimmed, and
  // the first letter is capitalised, even outside ASCII. A period is added unless the text already
  // ends in ".", "?", "!" or a quote. Whitespace-only input becomes empty.
  for (const auto& [in, want] : cases) EXPECT_EQ(Dictation::PrettifyText(in), want) << in;
}

TEST_F(OverlayTest, TextFilteringFollowsTheSettings) {
  MakeStarted(true, /*with_settings=*/false);
  EXPECT_EQ(app_->dictation().ApplyTextFiltering(""), "");
  // Filler words are removed even without a settings store.
  EXPECT_EQ(app_->dictation().ApplyTextFiltering("um I think so"), "I think so");
  app_.reset();
  MakeStarted();
  auto store = AppAccess::Settings(*app_);
  settings::Settings s = store->GetSettings();
  s.CustomWords = {"Velto"};
  s.WordCorrectionThreshold = 0;
  ASSERT_TRUE(store->UpdateSettings(s));
  // A correction threshold of 0 leaves "velta" unchanged, while 0.4 corrects it to the custom word
  // "Velto".
  EXPECT_EQ(app_->dictation().ApplyTextFiltering("uh open velta"), "open velta");  // threshold 0: filters only
  s.WordCorrectionThreshold = 0.4;
  ASSERT_TRUE(store->UpdateSettings(s));
  EXPECT_EQ(app_->dictation().ApplyTextFiltering("uh open velta"), "open Velto");
  s.FilterFillerWords = false;
  ASSERT_TRUE(store->UpdateSettings(s));
  // With FilterFillerWords off, the filler word "uh" stays.
  EXPECT_EQ(app_->dictation().ApplyTextFiltering("uh open"), "uh open");
}

TEST_F(OverlayTest, ShowMainWindowRaisesIt) {
  MakeStarted();
  app_->windows().ShowMainWindow();
  // Raising the main window shows it, turns always-on-top on and then off again, so it comes to
  // the front without staying pinned there.
  EXPECT_TRUE(InOrder(shell_.Calls(), {"window main: show", "window main: always on top on",
                                       "window main: always on top off"}));
}

}  // namespace
}  // namespace velto::app
