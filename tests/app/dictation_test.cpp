// Dictation start, the rolling loop's windows, the stop and its pipeline, with scripted fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "app/dictation_fixture.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using testing::AppAccess;
using testing::DictationFixture;
using testing::InOrder;
using testing::ScriptedRecognition;
using testing::Window;

// One scripted word and the gap after it.
constexpr std::size_t kStep = ScriptedRecognition::kWord + ScriptedRecognition::kGap;

// Words at made-up times, for recognitions that hear them whatever their samples.
std::vector<transcription::Word> Heard(const std::vector<std::string>& texts) {
  std::vector<transcription::Word> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], 0.3 * i, 0.3 * i + 0.25});
  return out;
}

class DictationTest : public DictationFixture {
 protected:
  // A hotkey dictation as the hold key runs it.
  void Press() { app_->dictation().OnHotkeyPressed(); }
  void Release() { app_->dictation().OnHotkeyReleased(); }
  bool WaitWindows(std::size_t n) {
    return FakeShell::WaitUntil([&] { return recognition_->Windows().size() >= n; });
  }
  void FailedPolish(const std::string& answer, const std::string& error, const std::string& reported);
  enum class Later { kNothing, kBeforeTheRelease, kHeardByTheVoiceModelOnly };
  void StoppedBeforeTheRelease(Later later);
  void DrainedDuringARecognition(bool speech);
  void LiveTextGivesWay(std::size_t more_speech, std::size_t silence);
  void SpeechOnlyTheStopDrains(bool heard_before_the_release);
  int Logs(const std::string& text) {
    const std::string log = log_.Text();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A hotkey dictation of `words`: the first ones are said and closed by a pause while the loop
  // commits them (`committed`), the rest is said as the key goes up.
  void DictateAcrossTheRelease(const std::vector<std::string>& words, const std::string& committed) {
    recognition_->Speak(words);
    const auto first = static_cast<std::size_t>(std::count(committed.begin(), committed.end(), ' ') + 1);
    audio_->Feed(first * kStep);
    audio_->FeedSilence(9600);
    Press();
    ASSERT_TRUE(app_->dictation().IsTranscribing());
    ASSERT_TRUE(WaitRunningText(committed));
    audio_->Feed((words.size() - first) * kStep);
    Release();
  }

  // A second of speech, then `silence` samples of silence, and a hotkey dictation whose first
  // recognition (it hears "hello world") is held at the gate.
  void HoldTheFirstRecognition(std::size_t silence = 0) {
    MakeStarted();
    AppAccess::SetPolishEnabled(*app_, false);
    recognition_->Hear({Heard({"hello", "world"})});
    recognition_->gate.Close();
    audio_->Feed(16000);
    audio_->FeedSilence(silence);
    Press();
    ASSERT_TRUE(WaitWindows(1));
  }

  bool WaitDrained() {
    // Drained by the loop, and one more drain so the loop is past its accumulation.
    if (!FakeShell::WaitUntil([&] { return audio_->Drained(); })) return false;
    int seen = audio_->Drains();
    return FakeShell::WaitUntil([&] { return audio_->Drains() > seen; });
  }
};

TEST_F(DictationTest, StartRepliesForNotReadyRunningAndCaptureFailure) {
  MakeStarted(/*ready=*/false);
  // No model file loaded at start-up; the first tried is named.
  EXPECT_EQ(app_->dictation().StartTranscription("English"),
            "The speech model large-v3-turbo-q8_0 could not be loaded. Choose or download one in Settings, AI "
            "Models.");
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  EXPECT_TRUE(Logged("msg=\"StartTranscription called\" language=English serviceInitialized=false "
                     "appInitialized=false"))
      << log_.Text();
  // While a model loads: the answer asks to wait.
  AppAccess::Core(*app_).ModelState().BeginLoad("base");
  EXPECT_EQ(app_->dictation().StartTranscription("English"),
            "Transcription service is still initializing. Please wait a moment and try again.");
  EXPECT_EQ(journal_->Count("audio: start"), 0);
  app_.reset();

  MakeStarted();
  audio_->fail_start = true;
  EXPECT_EQ(app_->dictation().StartTranscription("English"), "Failed to start audio capture: device busy");
  EXPECT_FALSE(app_->dictation().IsTranscribing());
  audio_->fail_start = false;
  EXPECT_EQ(app_->dictation().StartTranscription("English"), "Transcription started");
  EXPECT_TRUE(app_->dictation().IsTranscribing());
  EXPECT_EQ(app_->dictation().StartTranscription("German"), "Transcription is already running");
  EXPECT_EQ(journal_->Count("audio: start"), 1);
  EXPECT_EQ(journal_->Count("transcription: language German"), 0);  // refused before any change
  // The recording file lies in the private recordings directory under a UUID name.
  auto rec = audio_->Recording();
  EXPECT_EQ(rec.parent_path(), home_.path() / ".velto" / "recordings");
  EXPECT_EQ(rec.filename().string().size(), 36u + 4u);
  EXPECT_EQ(rec.extension(), ".wav");
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription is not running");
}

TEST_F(DictationTest, PrewarmOnlyWhenPolishingAndNoOriginalOverride) {
  MakeStarted();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  app_->dictation().StopTranscription();
  // The server warms up beside the capture.
  EXPECT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("llm: prewarm") == 1; }));
  ASSERT_TRUE(AppAccess::Settings(*app_)->SetActiveOverridePersonality("original"));
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  app_->dictation().StopTranscription();
  EXPECT_EQ(journal_->Count("llm: prewarm"), 1);
  ASSERT_TRUE(AppAccess::Settings(*app_)->SetActiveOverridePersonality(""));
  AppAccess::SetPolishEnabled(*app_, false);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  app_->dictation().StopTranscription();
  EXPECT_EQ(journal_->Count("llm: prewarm"), 1);
  EXPECT_EQ(journal_->Count("transcription: language "), 0);  // empty language: left unchanged
}

TEST_F(DictationTest, RecordingFailureLeavesTheDictationRunningWithoutPath) {
  MakeStarted();
  audio_->fail_recording = true;
  EXPECT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  EXPECT_TRUE(Logged("failed to start concurrent recording"));
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"short words"});
  audio_->Feed(8000);
  app_->windows().ShowOverlay();
  app_->dictation().StopTranscription();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 1; }));
  EXPECT_EQ(HistoryEntries()[0].AudioPath, "");
  EXPECT_FALSE(Logged("recording saved"));
}

TEST_F(DictationTest, ManyThreadsStartingAtOnceStartExactlyOneDictation) {
  MakeStarted();
  constexpr int kThreads = 12;
  std::vector<std::string> replies(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { replies[i] = app_->dictation().StartTranscription("English"); });
    }
  }
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "Transcription started"), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "Transcription is already running"), kThreads - 1);
  EXPECT_EQ(journal_->Count("audio: start"), 1);
}

TEST_F(DictationTest, QuickRestartAfterStopNeverFindsTheCaptureStillRunning) {
  MakeStarted();
  audio_->stop_delay_ms = 5;
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
    std::string start_reply;
    std::jthread stopper([&] { app_->dictation().StopTranscription(); });
    std::jthread starter([&] {
      // Starts as soon as the stop has cleared the running flag.
      FakeShell::WaitUntil([&] { return !app_->dictation().IsTranscribing(); });
      start_reply = app_->dictation().StartTranscription("");
    });
    starter.join();
    stopper.join();
    EXPECT_EQ(start_reply, "Transcription started") << "round " << round;
    app_->dictation().StopTranscription();
  }
}

TEST_F(DictationTest, ANewDictationEndsThePreviousCaptureTailAtOnce) {
  timings_.capture_tail = std::chrono::seconds(30);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  audio_->Feed(8000);
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  EXPECT_TRUE(audio_->Running()) << "capture goes on during the tail";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(InOrder(journal_->Lines(), {"audio: start", "audio: stop recording", "audio: stop", "audio: start"}));
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return recognition_->Windows().size() == 1; }));
  EXPECT_EQ(recognition_->Windows()[0].size, 8000u);  // the first dictation's final pass
}

// The speaker finished before the release: the open stretch is recognised at once, without
// waiting for the capture tail.
TEST_F(DictationTest, SpeechThatEndedBeforeTheReleaseIsRecognisedWithoutTheTail) {
  timings_.capture_tail = std::chrono::seconds(5);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"all of it"});
  audio_->Feed(8000);         // speech
  audio_->FeedSilence(6400);  // then silence, still below the loop's first second
  Press();
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_TRUE(audio_->Running()) << "pasted while the tail is still captured";
  EXPECT_EQ(shell_.Clipboard(), "All of it.");
  ASSERT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(recognition_->Windows()[0].size, 14400u);
}

// The key goes up as the last word ends: the capture tail (what was said before the release
// reaches the capture that much later) brings the end of the word. The text is one recognition
// of the open stretch with the tail; the one begun at the release, without it, is not kept.
TEST_F(DictationTest, SpeechUpToTheReleaseIsRecognisedWithTheCaptureTail) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"}), Heard({"hello", "world"})});
  audio_->Feed(8000);  // speech up to the release
  Press();
  Release();
  audio_->Feed(1600);  // the end of the last word, captured after the release
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_FALSE(audio_->Running());
  const auto w = recognition_->Windows();
  ASSERT_FALSE(w.empty());
  ASSERT_LE(w.size(), 2u);
  if (w.size() == 2) {
    EXPECT_EQ(w[0].size, 8000u) << "only the samples at the release";
  }
  EXPECT_EQ(w.back().size, 9600u);
  EXPECT_TRUE(w.back().in_order);
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
  EXPECT_TRUE(InOrder(journal_->Lines(), {"audio: stop", "paste: Hello world."}));
}

// The same, the recognition begun at the release still running when the tail brings sound: it
// gives way at once.
TEST_F(DictationTest, TheRecognitionBegunAtTheReleaseGivesWayToSoundInTheTail) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"}), Heard({"hello", "world"})});
  recognition_->gate.Close();
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(WaitWindows(1));  // begun at the release, held
  audio_->Feed(1600);
  ASSERT_TRUE(WaitWindows(2)) << "not abandoned when the tail brought sound";
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto w = recognition_->Windows();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size, 8000u);
  EXPECT_EQ(w[1].size, 9600u);
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
}

// The key goes up a moment after the last word: the tail brings only quiet, and the open stretch
// recognised at the release, without it, is the text; nothing is recognised again.
TEST_F(DictationTest, AQuietCaptureTailLeavesTheRecognitionBegunAtTheRelease) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"}), Heard({"again"})});
  recognition_->gate.Close();
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(WaitWindows(1));
  audio_->FeedSilence(1600);
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !audio_->Running(); })) << "the tail ended";
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto w = recognition_->Windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size, 8000u);
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
}

// A microphone that delivers late (a wireless headset, a busy sound server): every 100 ms of
// speech arrives 400 ms after it was said, and the key goes up as the second word ends. The stop
// awaits the capture until its samples reach the release, and the last word is in the text.
TEST_F(DictationTest, AMicrophoneThatDeliversLateIsAwaitedUntilItReachesTheRelease) {
  timings_.capture_tail = dictation::kCaptureLatency;  // the product's
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"call", "me"});
  audio_->tells_delivery = true;
  Press();
  std::atomic<bool> done{false};
  std::thread microphone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (std::size_t block = 0; block < 40 && !done; ++block) {
      if (block < 10) {
        audio_->Feed(1600);  // the two words, 1 s
      } else {
        audio_->FeedSilence(1600);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // said: both words
  Release();
  const bool hidden = WaitEvent("overlay:hide");
  done = true;
  microphone.join();
  ASSERT_TRUE(hidden);
  EXPECT_EQ(shell_.Clipboard(), "Call me.");
  EXPECT_TRUE(Logged("the microphone delivers late"));
  const auto w = recognition_->Windows();
  ASSERT_FALSE(w.empty());
  EXPECT_GE(w.back().last, 14399.0f) << "the final pass heard the second word";
}

// The capture's device may take a while to close after the tail: the final pass does not wait
// for it.
TEST_F(DictationTest, TheFinalPassDoesNotWaitForTheCaptureToClose) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"})});
  audio_->stop_delay_ms = 2000;
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_TRUE(audio_->Running()) << "the final pass waited for the device to close";
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
}

// The speaker said two words and paused before the release: the loop closed that stretch and
// committed its words, and no recognition runs after the release. A word said after it before
// the release (or one only the voice-activity model hears) is the open stretch, recognised once
// after the closed stretch (its context), the text before that as the prompt.
void DictationTest::StoppedBeforeTheRelease(Later later) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"}), Heard({"hello", "world", "again"})});
  audio_->Feed(16000);        // speech
  audio_->FeedSilence(8000);  // then half a second of silence
  Press();
  ASSERT_TRUE(WaitRunningText("hello world"));
  ASSERT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(recognition_->Windows()[0].size, 16000u + 3200u) << "the stretch and a moment of the pause";
  ASSERT_TRUE(WaitDrained());
  if (later == Later::kBeforeTheRelease) audio_->Feed(4000);
  if (later == Later::kHeardByTheVoiceModelOnly) recognition_->voice = true;
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto w = recognition_->Windows();
  if (later == Later::kNothing) {
    EXPECT_EQ(shell_.Clipboard(), "Hello world.");
    EXPECT_EQ(w.size(), 1u);
    EXPECT_FALSE(Logged("processing remaining audio samples"));
    EXPECT_TRUE(Logged("no final pass"));
    return;
  }
  EXPECT_EQ(shell_.Clipboard(), "Hello world again.");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w.back().prompt, "");
  EXPECT_EQ(w.back().first, 0.0f) << "the closed stretch is heard before the open one";
  if (later == Later::kBeforeTheRelease) {
    EXPECT_EQ(w.back().last, 16000.0f + 3999.0f) << "the final pass hears the new word to its end";
    EXPECT_TRUE(w.back().in_order);
  }
  EXPECT_FALSE(Logged("no final pass"));
}

TEST_F(DictationTest, AfterTheSpeakerPausedTheClosedStretchIsTheText) { StoppedBeforeTheRelease(Later::kNothing); }
TEST_F(DictationTest, AWordAfterTheLastClosedStretchIsHeardByTheFinalPass) {
  StoppedBeforeTheRelease(Later::kBeforeTheRelease);
}
TEST_F(DictationTest, ASoftWordOnlyTheVoiceModelHearsIsHeardByTheFinalPass) {
  StoppedBeforeTheRelease(Later::kHeardByTheVoiceModelOnly);
}

// The live text's recognition gives way as soon as the speaker stops (`silence` after
// `more_speech`), before the quiet is long enough to be a pause or after it: the open stretch is
// recognised at once on every free processor, up to the quiet a stretch closed there keeps, and
// the release that follows needs no recognition after it.
void DictationTest::LiveTextGivesWay(std::size_t more_speech, std::size_t silence) {
  timings_.tick = std::chrono::milliseconds(200);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"})});
  recognition_->gate.Close();
  audio_->Feed(24000);
  Press();
  ASSERT_TRUE(WaitWindows(1));  // the live text's, held
  EXPECT_GE(recognition_->Windows()[0].size, 16000u);
  audio_->Feed(more_speech);
  audio_->FeedSilence(silence);
  ASSERT_TRUE(WaitLogged("rolling recognition gave way"));
  ASSERT_TRUE(WaitWindows(2));
  EXPECT_EQ(recognition_->Windows()[1].size, 24000u + more_speech + 3200u) << "up to the quiet kept after the speech";
  EXPECT_EQ(recognition_->Withins().back(), std::chrono::milliseconds(0)) << "every free processor";
  recognition_->gate.Open();
  // Recognised as the speaker stopped, or as the stretch closed at the pause.
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    return Logged("recognised as the speaker stopped") || AppAccess::RunningText(*app_) == "hello world";
  }));
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
  EXPECT_FALSE(Logged("processing remaining audio samples")) << "no final pass";
}
TEST_F(DictationTest, TheLiveTextsRecognitionGivesWayWhenTheSpeakerStops) { LiveTextGivesWay(0, 4800); }
TEST_F(DictationTest, TheLiveTextsRecognitionGivesWayWhenTheSpeakerPauses) { LiveTextGivesWay(3200, 9600); }

// The loop recognised the open stretch as the speaker stopped (before the release, or still at it
// when the key goes up), and the speaker went on up to the release: only the stop's last drain
// brings that speech, which the loop no longer sees. That recognition cannot be the text: it gives
// way, and the open stretch is recognised once at the release, while the capture's tail comes,
// rather than after the tail.
void DictationTest::SpeechOnlyTheStopDrains(bool heard_before_the_release) {
  timings_.tick = std::chrono::seconds(30);
  timings_.poll = std::chrono::seconds(2);  // the loop drains no more before the release
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"}), Heard({"hello", "world"})});
  if (!heard_before_the_release) {
    recognition_->blind = true;  // it cannot look at the capture while held
    recognition_->gate.Close();
  }
  audio_->Feed(16000);
  audio_->FeedSilence(4800);
  Press();
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_EQ(recognition_->Windows()[0].size, 16000u + 3200u) << "recognised as the speaker stopped";
  if (heard_before_the_release) {
    ASSERT_TRUE(WaitLogged("recognised as the speaker stopped"));
  }
  audio_->Feed(3200);
  Release();
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
  const auto w = recognition_->Windows();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].size, 16000u + 4800u + 3200u);
  EXPECT_TRUE(w[1].in_order);
  EXPECT_TRUE(Logged("recognising the open stretch while the capture's tail comes"));
  if (!heard_before_the_release) {
    EXPECT_FALSE(Logged("recognised as the speaker stopped")) << "it ran on after the speech";
    EXPECT_TRUE(Logged("gave way: speech came up to the release"));
  }
}
TEST_F(DictationTest, SpeechAtTheReleaseSetsAsideWhatWasRecognisedAsTheSpeakerStopped) {
  SpeechOnlyTheStopDrains(true);
}
TEST_F(DictationTest, SpeechAtTheReleaseStopsTheRecognitionBegunAsTheSpeakerStopped) {
  SpeechOnlyTheStopDrains(false);
}

// A closed stretch's recognition that runs into the stop goes on (its words are the text's); what
// the capture brought meanwhile keeps its place after it: silence needs no final pass, speech is
// heard once and in order with the capture tail.
void DictationTest::DrainedDuringARecognition(bool speech) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"}), Heard({"hello", "world", "again"})});
  recognition_->gate.Close();
  audio_->Feed(16000);
  audio_->FeedSilence(8000);
  Press();
  ASSERT_TRUE(WaitWindows(1));  // the closed stretch's, held
  if (speech) {
    audio_->Feed(3200);
  } else {
    audio_->FeedSilence(3200);
  }
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return audio_->Drained(); })) << "drained by the recognition's check";
  Release();
  if (speech) audio_->Feed(4000);  // the end of the word said as the key went up, in the capture tail
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto w = recognition_->Windows();
  EXPECT_EQ(w[0].first, 0.0f);
  EXPECT_EQ(w[0].last, 15999.0f);
  if (!speech) {
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(shell_.Clipboard(), "Hello world.");
    return;
  }
  // One recognition at the release may give way to the tail's sound; the last hears it all.
  ASSERT_GE(w.size(), 2u);
  EXPECT_LE(w.size(), 3u);
  EXPECT_EQ(w.back().first, 0.0f) << "heard after the closed stretch";
  EXPECT_EQ(w.back().last, 16000.0f + 3200.0f + 3999.0f);
  EXPECT_TRUE(w.back().in_order);
  EXPECT_EQ(shell_.Clipboard(), "Hello world again.");
}

TEST_F(DictationTest, SilenceDrainedDuringARecognitionKeepsItsPlaceBeforeTheTail) { DrainedDuringARecognition(false); }
TEST_F(DictationTest, SpeechDrainedDuringARecognitionKeepsItsPlaceBeforeTheTail) { DrainedDuringARecognition(true); }

// A dictation started while the previous one's last recognition still runs: that recognition
// is abandoned and takes none of the new dictation's audio.
TEST_F(DictationTest, ANewDictationsSpeechNeverReachesThePreviousOne) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"one"})});
  recognition_->gate.Close();
  audio_->Feed(16000);
  audio_->FeedSilence(8000);
  Press();
  ASSERT_TRUE(WaitWindows(1));  // the first dictation's recognition, held
  Release();                    // it heard the end of the speech: the stop lets it run on
  Press();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  // The second dictation's speech (sample values from 16000 on), as the microphone delivers it.
  for (int i = 0; i < 16; ++i) {
    audio_->Feed(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  recognition_->gate.Open();
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    const auto w = recognition_->Windows();
    return std::any_of(w.begin(), w.end(), [](const Window& x) { return x.first == 16000.0f; });
  }));
  Release();
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(10)));
  for (const Window& w : recognition_->Windows()) {
    if (w.first == 0.0f) {
      EXPECT_LE(w.size, 24000u) << "the first dictation heard the second one's audio";
    }
  }
}

// Where a stretch ends depends on the audio alone: the same speech gives the same stretches
// whether the loop takes it in small pieces as it comes or finds it all waiting at once (as a
// loop that fell behind the speaker does).
TEST_F(DictationTest, TheStretchesAreTheSameHoweverTheAudioArrives) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  std::vector<std::string> words;
  for (int i = 0; i < 24; ++i) words.push_back("w" + std::to_string(i));
  recognition_->Speak(words);
  // Groups of words with the speaker's pause after each (samples); the last is said as the key
  // goes up.
  const std::vector<std::pair<std::size_t, std::size_t>> said = {{3, 9600}, {4, 8000}, {3, 12000}, {2, 0}};
  // Where the stretches closed so far began and how long they were, as the loop logged them.
  auto stretches = [&] {
    std::vector<std::string> out;
    const std::string log = log_.Text();
    for (auto at = log.find("msg=\"stretch closed\""); at != std::string::npos;
         at = log.find("msg=\"stretch closed\"", at + 1)) {
      const auto from = log.find("from_s=", at);
      out.push_back(log.substr(from, log.find(" took_ms", from) - from));
    }
    return out;
  };
  int dictations = 0;
  auto dictate = [&](bool all_at_once, const std::string& text) {
    const std::size_t before = stretches().size();
    app_->windows().ShowOverlay();
    auto say = [&](std::size_t group, std::size_t piece) {
      const auto [n, pause] = said[group];
      for (std::size_t left = n * kStep; left > 0;) {
        const std::size_t take = std::min(piece, left);
        audio_->Feed(take);
        left -= take;
        if (piece < n * kStep) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      for (std::size_t left = pause; left > 0;) {
        const std::size_t take = std::min(piece, left);
        audio_->FeedSilence(take);
        left -= take;
        if (piece < pause) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    };
    if (all_at_once) {
      for (std::size_t g = 0; g + 1 < said.size(); ++g) say(g, SIZE_MAX);
      ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
    } else {
      ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
      for (std::size_t g = 0; g + 1 < said.size(); ++g) say(g, 730);
    }
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return stretches().size() == before + said.size() - 1; }));
    say(said.size() - 1, SIZE_MAX);
    ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
    ASSERT_TRUE(WaitEvent("overlay:hide", ++dictations));
    EXPECT_EQ(shell_.Clipboard(), text);
  };
  dictate(true, "W0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11.");
  const std::vector<std::string> waiting = stretches();
  dictate(false, "W12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23.");
  const std::vector<std::string> all = stretches();
  ASSERT_EQ(waiting.size(), 3u);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()), waiting);
}

// When the speaker stops, the open stretch is recognised at once, not at the next tick; once the
// quiet is long enough to be a pause, the stretch is closed with those words, without a second
// recognition.
TEST_F(DictationTest, WhenTheSpeakerStopsTheStretchIsRecognisedAtOnceAndClosedAtThePause) {
  timings_.tick = std::chrono::seconds(30);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"})});
  audio_->Feed(16000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(recognition_->Windows().empty()) << "speech still going on: no recognition before the tick";
  audio_->FeedSilence(4800);
  ASSERT_TRUE(WaitWindows(1));
  // Up to the quiet a stretch closed at this pause keeps after its speech.
  EXPECT_EQ(recognition_->Windows()[0].size, 16000u + 3200u);
  ASSERT_TRUE(WaitLogged("recognised as the speaker stopped"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(AppAccess::RunningText(*app_), "") << "0.3 s is no pause of the speaker";
  audio_->FeedSilence(3200);
  ASSERT_TRUE(WaitRunningText("hello"));
  EXPECT_TRUE(Logged("msg=\"stretch closed\" from_s=0 stretch_s=1.2"));
  EXPECT_EQ(recognition_->Windows().size(), 1u);
  app_->dictation().StopTranscription();
}

// A recognition the user may be waiting for gets every free processor: a closed stretch (the
// speaker paused: a release may follow) and the final pass. The live text's at a tick while the
// speaker goes on keeps the loop's pace on fewer.
TEST_F(DictationTest, TheRecognitionsTheUserMayWaitForGetEveryProcessor) {
  timings_.tick = std::chrono::milliseconds(300);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"}), Heard({"hello", "there"}), Heard({"you"})});
  audio_->Feed(24000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitWindows(1));  // at a tick, while the speech goes on
  audio_->FeedSilence(8000);    // the speaker pauses: the stretch is closed
  ASSERT_TRUE(WaitRunningText("hello there"));
  audio_->Feed(8000);           // and speaks again as the key goes up
  app_->windows().ShowOverlay();
  app_->dictation().StopTranscription();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello there you.");
  const auto withins = recognition_->Withins();
  ASSERT_GE(withins.size(), 3u);
  EXPECT_EQ(withins.front(), timings_.tick);
  EXPECT_EQ(withins[withins.size() - 2], std::chrono::milliseconds(0)) << "the closed stretch";
  EXPECT_EQ(withins.back(), std::chrono::milliseconds(0)) << "the final pass";
}

// Sentences with pauses between them: each is closed and recognised after the stretches said
// just before it (the text before those as the prompt), and committed; the final pass hears the
// open stretch after them, and writes only its words.
TEST_F(DictationTest, ClosedStretchesAreCommittedAndTheFinalPassHearsTheOpenOneAfterThem) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"please", "call", "me", "back", "when", "you"});
  audio_->Feed(2 * kStep);  // "please call", then a pause
  audio_->FeedSilence(8000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitRunningText("please call"));
  // The committed words are logged by their length only.
  EXPECT_TRUE(Logged("msg=\"backend accumulated text\" textLength=11"));
  EXPECT_FALSE(Logged("please call\""));
  audio_->Feed(2 * kStep);  // "me back", then a pause
  audio_->FeedSilence(8000);
  ASSERT_TRUE(WaitRunningText("please call me back"));
  app_->windows().ShowOverlay();
  audio_->Feed(2 * kStep);  // "when you" as the key goes up
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Please call me back when you.");
  const auto windows = recognition_->Windows();
  ASSERT_GE(windows.size(), 3u);
  EXPECT_EQ(windows[1].first, 0.0f) << "the second stretch is heard after the first";
  EXPECT_EQ(windows[1].prompt, "");
  const Window final_pass = windows.back();
  EXPECT_EQ(final_pass.first, 0.0f);
  EXPECT_EQ(final_pass.last, 6.0f * kStep - 1);
  EXPECT_TRUE(final_pass.in_order);
  EXPECT_EQ(final_pass.prompt, "");
  EXPECT_TRUE(Logged("msg=\"sent buffered samples to flush\""));
  EXPECT_TRUE(Logged("msg=\"received buffered samples from loop\""));
  EXPECT_TRUE(InOrder(journal_->Lines(), {"audio: start recording", "audio: stop recording", "audio: stop",
                                          "paste: Please call me back when you."}));
}

// A stretch cut through speech that goes on is recognised at the loop's pace, on few processors;
// when the key goes up meanwhile, that recognition gives way, and the final pass hears the stretch
// with the rest on every free processor: the user does not wait for the slow one.
TEST_F(DictationTest, AStretchCutThroughSpeechGivesWayToTheStop) {
  timings_.cuts.longest = 3.0;
  timings_.cuts.shortest = 1.5;
  timings_.tick = std::chrono::seconds(30);  // no live text
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"});
  recognition_->delay_ms = 2000;
  audio_->Feed(8 * kStep);  // 4 s without a pause
  app_->windows().ShowOverlay();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !recognition_->Withins().empty(); }));
  EXPECT_EQ(recognition_->Withins()[0], timings_.tick) << "the stretch cut through speech, at the loop's pace";
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_TRUE(Logged("gave way to the stop"));
  EXPECT_EQ(shell_.Clipboard(), "W0 w1 w2 w3 w4 w5 w6 w7.");
  const auto windows = recognition_->Windows();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().first, 0.0f) << "the final pass heard the stretch from its start";
  EXPECT_EQ(recognition_->Withins().back(), std::chrono::milliseconds(0)) << "on every free processor";
}

// Speech that goes on without a pause is cut before it grows long, in its quietest moment, and
// the next stretch begins a moment before the cut: every word comes out once, in order, however
// slow the recogniser is.
class DictationLongSpeechTest : public DictationTest, public ::testing::WithParamInterface<int> {};

TEST_P(DictationLongSpeechTest, NoWordIsLostOrDoubledInSpeechWithoutAPause) {
  timings_.cuts.longest = 3.0;
  timings_.cuts.shortest = 1.5;
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.push_back("w" + std::to_string(i));
  recognition_->Speak(words);
  recognition_->delay_ms = GetParam();
  app_->windows().ShowOverlay();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  // 20 s of speech, fed faster than it is said.
  for (std::size_t i = 0; i < words.size(); i += 4) {
    audio_->Feed(4 * kStep);
    std::this_thread::sleep_for(timings_.tick);
  }
  ASSERT_TRUE(WaitLogged("forced=true"));
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  std::string said;
  for (const auto& w : words) said += (said.empty() ? "W" : " w") + w.substr(1);
  EXPECT_EQ(shell_.Clipboard(), said + ".");
}

INSTANTIATE_TEST_SUITE_P(RecogniserSpeeds, DictationLongSpeechTest, ::testing::Values(0, 120));

// The whole dictation is polished once its text is known: the words the loop committed and
// those of the final pass.
TEST_F(DictationTest, PolishedDictationPastesJoinsAndStores) {
  MakeStarted();
  front_->Set("Notes", "org.example.Notes");
  llm_->Set("Hello there. See you.", "");
  DictateAcrossTheRelease({"hello", "there", "see", "you"}, "hello there");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_TRUE(InOrder(EventNames(), {"overlay:show", "polish:start", "polish:complete", "overlay:show",
                                     "overlay:hide"}));
  auto complete = LastEvent("polish:complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, (Json{{"original", "hello there see you"},
                             {"polished", "Hello there. See you."},
                             {"textInserted", true}}));
  EXPECT_EQ((*LastEvent("overlay:show")), (Json{{"state", "complete"}, {"overlayMode", true}}));
  EXPECT_EQ(shell_.Clipboard(), "Hello there. See you.");
  EXPECT_EQ(journal_->Count("llm: format hello there see you [notes]"), 1);
  EXPECT_EQ(journal_->Count("llm: format returned"), 1);
  auto entries = HistoryEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Original, "hello there see you");
  EXPECT_EQ(entries[0].Polished, "Hello there. See you.");
  EXPECT_EQ(entries[0].AppContext, "Notes");
  EXPECT_EQ(entries[0].AppBundleID, "org.example.Notes");
  EXPECT_EQ(entries[0].Language, AppAccess::SelectedLanguage(*app_));
  EXPECT_GT(entries[0].Duration, 0.0);
  EXPECT_EQ(entries[0].AudioPath, audio_->Recording().string());
  EXPECT_TRUE(Logged("msg=\"polished text pasted\""));
  EXPECT_TRUE(Logged("msg=\"recording saved\""));
  // The analytics record: 18 attributes in their order.
  std::string text = log_.Text();
  auto pos = text.find("msg=analytics ");
  ASSERT_NE(pos, std::string::npos) << text;
  std::string line = text.substr(pos, text.find('\n', pos) - pos);
  std::vector<std::string> keys = {"audioDuration=", "flushDuration_ms=", "loopDrain_ms=",
                                   "whisperFlush_ms=", "polishDuration_ms=", "serverStartup_ms=",
                                   "langDetect_ms=", "promptBuild_ms=", "httpRoundtrip_ms=",
                                   "llmPrompt_ms=", "llmPredict_ms=", "promptTok/s=", "predictTok/s=",
                                   "tokensCached=", "tokensEvaluated=7", "serverCold=true",
                                   "parallel=false", "totalReadyLatency_ms="};
  std::size_t at = 0;
  for (const auto& k : keys) {
    std::size_t found = line.find(" " + k, at);
    ASSERT_NE(found, std::string::npos) << k << " in " << line;
    at = found + 1;
  }
  // The tray's recent list starts with the polished text.
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    auto menu = shell_.TrayItem()->CurrentMenu();
    return menu.size() > 4 && menu[4].label == "Hello there. See you.";
  }));
}

// A failed, truncated or empty refinement: "polish:error", then the unpolished text the plain way.
void DictationTest::FailedPolish(const std::string& answer, const std::string& error,
                                 const std::string& reported) {
  MakeStarted();
  llm_->Set(answer, error);
  DictateAcrossTheRelease({"keep", "my", "words", "please"}, "keep my");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 1; }));
  auto event = LastEvent("polish:error");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"error", reported}, {"text", "keep my words please"}}));
  EXPECT_EQ(CountEvents("polish:complete"), 0);
  EXPECT_EQ(shell_.Clipboard(), "Keep my words please.");
  EXPECT_EQ(journal_->Count("paste: Keep my words please."), 1);
  auto entries = HistoryEntries();
  EXPECT_EQ(entries[0].Original, "Keep my words please.");
  EXPECT_EQ(entries[0].Polished, "");
  EXPECT_TRUE(Logged("msg=\"post-processing error\""));
  EXPECT_TRUE(Logged("msg=analytics "));
  ASSERT_TRUE(WaitEvent("overlay:hide"));
}

TEST_F(DictationTest, FailedPolishLosesNothing) { FailedPolish("", "response truncated", "response truncated"); }

TEST_F(DictationTest, EmptyPolishLosesNothing) { FailedPolish(" ", "", "refinement returned no text"); }

TEST_F(DictationTest, WithoutTheLanguageModelPolishingOnTakesThePlainPath) {
  MakeStarted();
  llm_->installed = false;
  DictateAcrossTheRelease({"keep", "my", "words", "please"}, "keep my");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 1; }));
  EXPECT_EQ(CountEvents("polish:start"), 0);
  EXPECT_EQ(CountEvents("polish:error"), 0);
  EXPECT_EQ(journal_->Count("llm: format returned"), 0);
  // From the release until the paste the pill shows that the text is on its way.
  EXPECT_EQ(*LastEvent("overlay:show"), (Json{{"state", "processing"}, {"overlayMode", true}}));
  EXPECT_TRUE(InOrder(shell_.Calls(), {"emit overlay:show", "emit overlay:show", "clipboard: set"}));
  EXPECT_EQ(shell_.Clipboard(), "Keep my words please.");
  auto entries = HistoryEntries();
  EXPECT_EQ(entries[0].Original, "Keep my words please.");
  EXPECT_EQ(entries[0].Polished, "");
  EXPECT_TRUE(Logged("msg=\"transcription pasted (no polish)\""));
  ASSERT_TRUE(WaitEvent("overlay:hide"));
}

// A dictation too short for the loop to commit anything is polished too: its whole text comes
// from the final pass.
TEST_F(DictationTest, ShortDictationIsPolishedToo) {
  MakeStarted();
  recognition_->Answer({"quick note"});
  llm_->Set("Quick note!", "");
  audio_->Feed(8000);  // 0.5 s: the loop recognises nothing below 1 s
  Press();
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_TRUE(InOrder(EventNames(), {"overlay:show", "polish:start", "polish:complete", "overlay:hide"}));
  EXPECT_EQ(journal_->Count("llm: format quick note [general]"), 1);
  EXPECT_EQ(shell_.Clipboard(), "Quick note!");
  EXPECT_EQ(journal_->Count("paste: Quick note!"), 1);
  auto entries = HistoryEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Original, "quick note");
  EXPECT_EQ(entries[0].Polished, "Quick note!");
  EXPECT_TRUE(Logged("msg=analytics"));
  EXPECT_TRUE(Logged("msg=\"polished text pasted\""));
  EXPECT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(recognition_->Windows()[0].size, 8000u);
}

TEST_F(DictationTest, WithoutOverlayThePlainPathPastesAndStoresNothing) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"from the page"});
  audio_->Feed(8000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  app_->dictation().StopTranscription();
  ASSERT_TRUE(WaitLogged("msg=\"received buffered samples from loop\"") ||
              WaitLogged("timeout waiting for loop buffer"));
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(20)));
  EXPECT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(shell_.Clipboard(), "");
  EXPECT_TRUE(HistoryEntries().empty());
  EXPECT_EQ(CountEvents("overlay:hide"), 0);
  EXPECT_EQ(CountEvents("polish:start"), 0);
  EXPECT_EQ(CountEvents("overlay:show"), 0) << "no pill to show the text's way in";
}

TEST_F(DictationTest, PasteTimeOutKeepsTheEntryAndTheLateResultIsDropped) {
  timings_.paste_timeout = std::chrono::milliseconds(50);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"slow paste"});
  injector_->gate.Close();
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(WaitLogged("msg=\"text injection timed out\""));
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 1; }));
  EXPECT_EQ(shell_.Clipboard(), "Slow paste.");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  injector_->gate.Open();  // the late paste ends into its own slot
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("paste: Slow paste.") == 1; }));
}

TEST_F(DictationTest, ClipboardAndPasteFailuresAreLoggedAndHistoryStillWritten) {
  MakeStarted();
  llm_->Set("Words here.", "");
  injector_->fail = true;
  DictateAcrossTheRelease({"words", "here", "and", "more"}, "words here");
  ASSERT_TRUE(WaitEvent("polish:complete"));
  EXPECT_EQ((*LastEvent("polish:complete"))["textInserted"], false);
  EXPECT_TRUE(Logged("msg=\"failed to simulate paste\""));
  EXPECT_TRUE(Logged("msg=\"text is in clipboard to paste by hand\""));
  ASSERT_TRUE(WaitEvent("overlay:hide"));

  shell_.SetClipboardFailure(true);
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({});
  recognition_->Answer({"no clipboard"});
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 2; }));
  EXPECT_TRUE(Logged("msg=\"failed to set clipboard\""));
  EXPECT_EQ(journal_->Count("paste: No clipboard."), 0);
}

TEST_F(DictationTest, DelayedHideNeverHidesANewerDictationsOverlay) {
  timings_.hide_delay_plain = std::chrono::milliseconds(150);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"first", "second"});
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("paste: First.") == 1; }));
  audio_->Feed(8000);
  Press();  // a new dictation shows the overlay again before the first one's hide falls due
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return AppAccess::SkippedOverlayHides(*app_) == 1; }));
  EXPECT_EQ(CountEvents("overlay:hide"), 0);
  EXPECT_TRUE(app_->windows().OverlayVisible());
  EXPECT_TRUE(shell_.WindowNamed("overlay")->IsVisible());
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_FALSE(shell_.WindowNamed("overlay")->IsVisible());
}

// The last dictation's delayed hide falls due while the next press's start is held (after its
// overlay was shown): the new dictation keeps the overlay and its text is pasted and stored.
TEST_F(DictationTest, ADelayedHideDuringTheNextStartLosesNoText) {
  timings_.hide_delay_plain = std::chrono::milliseconds(100);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"first", "second"});
  audio_->Feed(8000);
  Press();
  Release();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("paste: First.") == 1; }));
  audio_->start_gate.Close();
  std::jthread press([&] { Press(); });
  ASSERT_TRUE(FakeShell::WaitUntil(
      [&] { return AppAccess::SkippedOverlayHides(*app_) == 1 || CountEvents("overlay:hide") == 1; }));
  audio_->start_gate.Open();
  press.join();
  ASSERT_TRUE(app_->dictation().IsTranscribing());
  EXPECT_TRUE(shell_.WindowNamed("overlay")->IsVisible()) << "the pill shows while the user speaks";
  audio_->Feed(8000);
  Release();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return HistoryEntries().size() == 2; }));
  EXPECT_EQ(HistoryEntries()[0].Original, "Second.");
  EXPECT_EQ(journal_->Count("paste: Second."), 1);
}

// Capture starts before the recogniser is ready (its language set, a model the idle unload
// released loaded again): nothing said meanwhile is lost, and the first recognition hears it
// from the first sample once the recogniser is ready.
TEST_F(DictationTest, CaptureStartsBeforeTheRecogniserIsReady) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"please", "call", "me", "back"});
  recognition_->language_gate.Close();
  std::string reply;
  std::jthread start([&] { reply = app_->dictation().StartTranscription("English"); });
  const bool capturing = FakeShell::WaitUntil([&] { return audio_->Running(); });
  if (!capturing) recognition_->language_gate.Open();
  start.join();
  ASSERT_TRUE(capturing) << "capture waited for the language";
  EXPECT_EQ(reply, "Transcription started");
  audio_->Feed(4 * kStep);
  ASSERT_TRUE(WaitDrained());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // ticks fall due meanwhile
  EXPECT_TRUE(recognition_->Windows().empty()) << "nothing is recognised before the language is set";
  recognition_->language_gate.Open();
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_EQ(recognition_->Windows()[0].first, 0.0f) << "the first recognition hears the first sample";
  EXPECT_TRUE(InOrder(journal_->Lines(), {"audio: start", "transcription: language English"}));
  app_->windows().ShowOverlay();
  app_->dictation().StopTranscription();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Please call me back.");
}

// A release before the recogniser is ready: the final pass waits for it and hears everything.
TEST_F(DictationTest, AReleaseBeforeTheRecogniserIsReadyLosesNothing) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"quick note"});
  recognition_->language_gate.Close();
  std::jthread press([&] { Press(); });
  const bool capturing = FakeShell::WaitUntil([&] { return audio_->Running(); });
  if (!capturing) recognition_->language_gate.Open();
  press.join();
  ASSERT_TRUE(capturing) << "capture waited for the language";
  audio_->Feed(8000);
  Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recognition_->Windows().empty());
  recognition_->language_gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Quick note.");
  ASSERT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(recognition_->Windows()[0].size, 8000u);
}

// A dictation that stores no entry leaves no recording behind; one that stores its entry keeps
// the recording the entry names.
TEST_F(DictationTest, ARecordingIsKeptOnlyWithItsEntry) {
  struct Case {
    const char* name;
    std::string heard;
    bool hotkey;  // false: started by a page, without the overlay
    bool kept;
  };
  for (const Case& c : {Case{"words", "kept words", true, true}, Case{"no words", "", true, false},
                        Case{"a page's dictation", "from the page", false, false}}) {
    SCOPED_TRACE(c.name);
    if (!app_) MakeStarted();
    AppAccess::SetPolishEnabled(*app_, false);
    recognition_->Answer({c.heard});
    audio_->Feed(8000);
    if (c.hotkey) {
      Press();
    } else {
      ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
    }
    const auto recording = audio_->Recording();
    ASSERT_TRUE(std::filesystem::exists(recording));
    if (c.hotkey) {
      Release();
    } else {
      app_->dictation().StopTranscription();
    }
    ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(20)));
    EXPECT_EQ(std::filesystem::exists(recording), c.kept);
    if (c.kept) {
      ASSERT_FALSE(HistoryEntries().empty());
      EXPECT_EQ(HistoryEntries()[0].AudioPath, recording.string());
    }
    ASSERT_TRUE(FakeShell::WaitUntil([&] { return !app_->windows().OverlayVisible(); }));
  }
}

// At start, the recordings no entry names and that are older than a day go; the rest stay.
TEST_F(DictationTest, AtStartOldRecordingsWithoutAnEntryAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path dir = home_.path() / ".velto" / "recordings";
  fs::create_directories(dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  auto make = [&](const std::string& name, bool aged) {
    velto::testing::WriteAll(dir / name, "RIFF");
    if (aged) fs::last_write_time(dir / name, old);
    return dir / name;
  };
  const fs::path unnamed = make("a.wav", true);
  const fs::path named = make("b.wav", true);
  const fs::path recent = make("c.wav", false);
  const fs::path other = make("notes.txt", true);
  fs::create_directories(dir / "d.wav");
  {
    auto store = history::NewHistoryService(home_.path() / ".velto");
    ASSERT_TRUE(store);
    history::TranscriptionEntry entry;
    entry.Original = "Kept.";
    entry.AudioPath = named.string();
    ASSERT_TRUE((*store)->Add(entry));
  }
  MakeStarted();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !fs::exists(unnamed); }));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir / "d.wav"));
  EXPECT_TRUE(Logged("msg=\"recordings without an entry removed\" count=1"));
}

TEST_F(DictationTest, ShutdownWaitsForARunningPipeline) {
  MakeStarted();
  llm_->Set("Almost done.", "");
  llm_->gate.Close();
  DictateAcrossTheRelease({"almost", "done", "the", "tail"}, "almost done");
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("llm: format almost done the tail [general]") == 1; }));
  std::jthread shutdown([&] {
    token_.Cancel();
    app_->ServiceShutdown();
  });
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return journal_->Count("audio: stop") >= 2; }));
  llm_->gate.Open();
  shutdown.join();
  EXPECT_TRUE(InOrder(journal_->Lines(), {"llm: format returned", "transcription: close", "llm: stop"}));
  EXPECT_EQ(HistoryEntries().size(), 1u);
  app_.reset();
}

TEST_F(DictationTest, TestModeStopEmitsTheRestUnfiltered) {
  MakeStarted();
  recognition_->Answer({"um the rest"});
  audio_->Feed(8000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  EXPECT_EQ(app_->dictation().StopTranscriptionTestMode(), "Transcription stopped (test mode)");
  EXPECT_EQ(app_->dictation().StopTranscriptionTestMode(), "Transcription is not running");
  auto seg = LastEvent("transcription-segment");
  ASSERT_TRUE(seg);
  EXPECT_EQ(*seg, (Json{{"text", "um the rest"}}));
  EXPECT_TRUE(Logged("msg=\"test mode: emitted remaining text\""));
  EXPECT_TRUE(HistoryEntries().empty());
  EXPECT_EQ(CountEvents("overlay:hide"), 0);
  EXPECT_FALSE(audio_->Running());
}

}  // namespace
}  // namespace velto::app
