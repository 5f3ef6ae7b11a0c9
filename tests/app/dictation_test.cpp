// Dictation start, the rolling loop's windows, the stop and its pipeline, with scripted fakes.
#include <gtest/gtest.h>

#include <algorithm>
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

// One scripted word and the silence after it; half that silence.
constexpr std::size_t kStep = ScriptedRecognition::kWord + ScriptedRecognition::kGap;
constexpr float kHalfGap = ScriptedRecognition::kGap / 2.0f;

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
  void EndedBeforeTheRelease(bool speech_in_tail, const std::string& pasted);
  enum class Tail { kSilent, kWordEndsInIt, kLaterWordInIt, kSpeechThroughout };
  void SpokenUpToTheRelease(Tail tail);
  enum class Later { kNothing, kBeforeTheRelease, kInTheTail, kHeardByTheVoiceModelOnly };
  void StoppedBeforeTheRelease(Later later);
  void DrainedDuringARecognition(bool speech);
  void StopWhileWordsAreHeldBack(bool silence_before_the_stop);
  int Logs(const std::string& text) {
    const std::string log = log_.Text();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A hotkey dictation of `words`: all but the last are said while the loop commits
  // `committed`, the last one reaches the capture during its tail after the release.
  void DictateAcrossTheRelease(const std::vector<std::string>& words, const std::string& committed) {
    recognition_->Speak(words);
    audio_->Feed((words.size() - 1) * kStep);
    Press();
    ASSERT_TRUE(app_->dictation().IsTranscribing());
    ASSERT_TRUE(WaitRunningText(committed));
    Release();
    audio_->Feed(kStep);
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

// A dictation whose speech ended 0.4 s before the release: the final pass starts at once,
// before the capture tail has passed; it stands when the tail is silent, and runs again over the
// tail when a word came after all.
void DictationTest::EndedBeforeTheRelease(bool speech_in_tail, const std::string& pasted) {
  timings_.capture_tail = std::chrono::seconds(1);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"first guess", "all of it"});
  audio_->Feed(8000);         // speech (the samples carry their index: loud)
  audio_->FeedSilence(6400);  // then silence, still below the loop's first recognition
  recognition_->gate.Close();
  Press();
  Release();
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_EQ(recognition_->Windows()[0].size, 14400u);
  if (speech_in_tail) audio_->Feed(1600);
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), pasted);
  ASSERT_EQ(recognition_->Windows().size(), speech_in_tail ? 2u : 1u);
  if (speech_in_tail) {
    EXPECT_EQ(recognition_->Windows()[1].size, 16000u);
  }
  EXPECT_EQ(Logged("speech in the capture tail"), speech_in_tail);
}

TEST_F(DictationTest, SpeechThatEndedBeforeTheReleaseIsRecognisedDuringASilentTail) {
  EndedBeforeTheRelease(false, "First guess.");
}

TEST_F(DictationTest, SpeechInTheTailIsRecognisedAgainWithTheRest) { EndedBeforeTheRelease(true, "All of it."); }


// The key goes up as the last word ends: the final pass starts at once over the audio up to the
// release, while the capture tail is captured, and stands when the tail is silent. Sound in the
// tail makes it give way; the next starts once the audio, with the tail as it comes, ends in
// 0.2 s of quiet (while the rest of the tail is captured), or hears the whole tail once it is in
// when the tail never falls quiet.
void DictationTest::SpokenUpToTheRelease(Tail tail) {
  timings_.capture_tail = std::chrono::seconds(2);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"}), Heard({"hello", "world", "again"})});
  recognition_->gate.Close();
  audio_->Feed(8000);  // speech up to the release, below the loop's first recognition
  Press();
  Release();
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_TRUE(audio_->Running()) << "recognised at the release, while the tail is captured";
  EXPECT_EQ(recognition_->Windows()[0].size, 8000u);
  std::size_t heard = 8000;
  switch (tail) {
    case Tail::kSilent:
      audio_->FeedSilence(4000);
      recognition_->gate.Open();
      ASSERT_TRUE(WaitEvent("overlay:hide"));
      EXPECT_EQ(recognition_->Windows().size(), 1u);
      EXPECT_EQ(shell_.Clipboard(), "Hello world.");
      EXPECT_FALSE(Logged("final recognition gave way"));
      EXPECT_FALSE(Logged("speech in the capture tail"));
      return;
    case Tail::kWordEndsInIt:
      break;
    case Tail::kLaterWordInIt:
      audio_->FeedSilence(4000);
      heard += 4000;
      break;
    case Tail::kSpeechThroughout:
      audio_->Feed(32000);  // the whole tail
      heard += 32000;
      break;
  }
  if (tail != Tail::kSpeechThroughout) {
    audio_->Feed(1600);
    audio_->FeedSilence(4000);  // a quarter of a second of quiet
    heard += 1600 + 4000;
  }
  ASSERT_TRUE(WaitWindows(2)) << "gave way to sound in the tail";
  EXPECT_TRUE(Logged("final recognition gave way"));
  if (tail == Tail::kSpeechThroughout) {
    EXPECT_FALSE(audio_->Running()) << "recognised once the tail was in";
  } else {
    EXPECT_TRUE(audio_->Running()) << "recognised while the rest of the tail is captured";
  }
  EXPECT_EQ(recognition_->Windows()[1].size, heard);
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(recognition_->Windows().size(), 2u);
  EXPECT_EQ(shell_.Clipboard(), "Hello world again.");
  EXPECT_FALSE(Logged("speech in the capture tail"));
}

TEST_F(DictationTest, SpeechUpToTheReleaseIsRecognisedDuringASilentTail) { SpokenUpToTheRelease(Tail::kSilent); }
TEST_F(DictationTest, ALastWordEndingInTheTailIsRecognisedOnceItEnded) { SpokenUpToTheRelease(Tail::kWordEndsInIt); }
TEST_F(DictationTest, AWordLaterInTheTailIsRecognisedWithTheRest) { SpokenUpToTheRelease(Tail::kLaterWordInIt); }
TEST_F(DictationTest, ATailThatNeverFallsQuietIsRecognisedWithTheRest) {
  SpokenUpToTheRelease(Tail::kSpeechThroughout);
}

// The speaker said two words and stopped before the release: the loop's last recognition heard
// the whole utterance and nothing but silence came after it, so its words are the text and no
// recognition runs after the release. A word said after that recognition, before the release or
// during the capture tail, is heard by a final pass over the rest.
void DictationTest::StoppedBeforeTheRelease(Later later) {
  timings_.capture_tail = std::chrono::milliseconds(600);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"})});
  audio_->Feed(16000);        // speech (the samples carry their index: loud)
  audio_->FeedSilence(8000);  // then half a second of silence
  Press();
  ASSERT_TRUE(WaitWindows(2));
  ASSERT_TRUE(WaitDrained());
  if (later != Later::kNothing) recognition_->Hear({Heard({"hello", "world", "again"})});
  if (later == Later::kBeforeTheRelease) audio_->Feed(4000);
  if (later == Later::kHeardByTheVoiceModelOnly) recognition_->voice = true;
  const auto released = std::chrono::steady_clock::now();
  Release();
  if (later == Later::kInTheTail) audio_->Feed(4000);
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto w = recognition_->Windows();
  const auto after = std::count_if(w.begin(), w.end(), [&](const Window& x) { return x.at > released; });
  if (later == Later::kNothing) {
    EXPECT_EQ(shell_.Clipboard(), "Hello world.");
    // No final pass (a rolling recognition may still have started as the key went up).
    EXPECT_FALSE(Logged("processing remaining audio samples"));
    EXPECT_TRUE(Logged("no final pass"));
    return;
  }
  EXPECT_EQ(shell_.Clipboard(), "Hello world again.");
  ASSERT_GE(after, 1);
  if (later != Later::kHeardByTheVoiceModelOnly) {
    EXPECT_EQ(w.back().last, 16000.0f + 3999.0f) << "the final pass hears the new word to its end";
  }
  EXPECT_FALSE(Logged("no final pass"));
  EXPECT_EQ(Logged("speech in the capture tail"), later == Later::kInTheTail);
}

TEST_F(DictationTest, AfterTheSpeakerStoppedTheLastRollingRecognitionIsTheText) {
  StoppedBeforeTheRelease(Later::kNothing);
}
TEST_F(DictationTest, AWordAfterTheLastRollingRecognitionIsHeardByTheFinalPass) {
  StoppedBeforeTheRelease(Later::kBeforeTheRelease);
}
TEST_F(DictationTest, AWordInTheCaptureTailIsHeardByTheFinalPass) { StoppedBeforeTheRelease(Later::kInTheTail); }
TEST_F(DictationTest, ASoftWordOnlyTheVoiceModelHearsIsHeardByTheFinalPass) {
  StoppedBeforeTheRelease(Later::kHeardByTheVoiceModelOnly);
}

// A recognition under way when the speaker says more and stops gives way at once to one that
// hears the whole utterance, and the release after it needs no final pass.
TEST_F(DictationTest, ARecognitionGivesWayWhenTheSpeakerStopsAfterItsAudio) {
  timings_.tick = std::chrono::milliseconds(200);
  ASSERT_NO_FATAL_FAILURE(HoldTheFirstRecognition());
  EXPECT_EQ(recognition_->Windows()[0].size, 16000u);
  audio_->Feed(3200);
  audio_->FeedSilence(6400);
  ASSERT_TRUE(WaitWindows(2));
  EXPECT_EQ(recognition_->Windows()[1].size, 25600u) << "the new recognition hears everything";
  EXPECT_TRUE(Logged("rolling recognition superseded"));
  recognition_->gate.Open();
  ASSERT_TRUE(WaitLogged("\"rolling recognition\" buffer_s=1.6"));
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
  EXPECT_FALSE(Logged("processing remaining audio samples")) << "no final pass";
}

// A recognition that runs into the stop drained the capture while it ran (silence, or more
// speech): those samples keep their place between the buffer it heard and the capture tail, and
// the final pass hears the whole utterance once and in order.
void DictationTest::DrainedDuringARecognition(bool speech) {
  timings_.capture_tail = std::chrono::milliseconds(600);
  ASSERT_NO_FATAL_FAILURE(HoldTheFirstRecognition(8000));
  if (speech) {
    audio_->Feed(3200);
  } else {
    audio_->FeedSilence(3200);
  }
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return audio_->Drained(); })) << "drained by the recognition's check";
  recognition_->Hear({Heard({"hello", "world", "again"})});
  Release();
  audio_->Feed(4000);  // a word in the capture tail
  recognition_->gate.Open();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const Window last = recognition_->Windows().back();
  EXPECT_EQ(last.size, 16000u + 8000u + 3200u + 4000u);
  EXPECT_EQ(last.first, 0.0f);
  EXPECT_EQ(last.last, speech ? 16000.0f + 3200.0f + 3999.0f : 16000.0f + 3999.0f);
  EXPECT_TRUE(last.in_order);
  EXPECT_EQ(shell_.Clipboard(), "Hello world again.");
}

TEST_F(DictationTest, SilenceDrainedDuringARecognitionKeepsItsPlaceBeforeTheTail) { DrainedDuringARecognition(false); }
TEST_F(DictationTest, SpeechDrainedDuringARecognitionKeepsItsPlaceBeforeTheTail) { DrainedDuringARecognition(true); }

// A recogniser slower than the speaker's phrases: the recognition that superseded one is not
// superseded in turn, so recognitions complete and words get committed; after one that
// completed, the next may give way again.
TEST_F(DictationTest, ARecognitionIsSupersededAtMostOnceInARow) {
  timings_.tick = std::chrono::milliseconds(200);
  auto phrase = [&] {
    audio_->Feed(3200);
    audio_->FeedSilence(6400);
  };
  ASSERT_NO_FATAL_FAILURE(HoldTheFirstRecognition());
  phrase();
  ASSERT_TRUE(WaitWindows(2));
  EXPECT_EQ(recognition_->Windows()[1].size, 25600u);
  phrase();  // the speaker stops again while the second recognition runs
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return audio_->Drained(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recognition_->Windows().size(), 2u) << "the second recognition ran on";
  recognition_->gate.Open();
  ASSERT_TRUE(WaitLogged("\"rolling recognition\" buffer_s=1.6"));
  ASSERT_TRUE(WaitWindows(3));
  EXPECT_EQ(recognition_->Windows()[2].size, 35200u) << "the next recognition hears everything";
  EXPECT_EQ(Logs("rolling recognition superseded"), 1);

  // After a completed recognition the next one may give way again.
  const int arrived = recognition_->gate.Arrived();
  recognition_->gate.Close();
  audio_->Feed(16000);
  ASSERT_TRUE(recognition_->gate.WaitArrived(arrived + 1));
  phrase();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return Logs("rolling recognition superseded") == 2; }));
  recognition_->gate.Open();
  Release();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
}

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

// When the speaker pauses the buffer is recognised at once, not at the next tick.
TEST_F(DictationTest, TheEndOfSpeechIsRecognisedBeforeTheNextTick) {
  timings_.tick = std::chrono::seconds(30);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"})});
  audio_->Feed(16000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(recognition_->Windows().empty()) << "speech still going on: no recognition before the tick";
  audio_->FeedSilence(6400);
  ASSERT_TRUE(WaitWindows(1));
  EXPECT_EQ(recognition_->Windows()[0].size, 22400u);
  EXPECT_TRUE(Logged("speech_ended=true"));
  app_->dictation().StopTranscription();
}

// A recognition the user may be waiting for gets every free processor: the one that hears the
// speaker stop (its words stand at a release that follows) and the final pass. One at a tick while
// the speaker goes on keeps the loop's pace on fewer.
TEST_F(DictationTest, TheRecognitionsTheUserMayWaitForGetEveryProcessor) {
  timings_.tick = std::chrono::milliseconds(300);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello"}), Heard({"hello", "there"}), Heard({"hello", "there", "you"})});
  audio_->Feed(24000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitWindows(1));  // at a tick, while the speech goes on
  audio_->FeedSilence(8000);    // the speaker stops: the next recognition hears the end
  ASSERT_TRUE(WaitWindows(2));
  audio_->Feed(8000);           // and speaks again as the key goes up
  const std::size_t rolling = recognition_->Windows().size();
  app_->windows().ShowOverlay();
  app_->dictation().StopTranscription();
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  const auto withins = recognition_->Withins();
  ASSERT_GT(withins.size(), rolling);
  EXPECT_EQ(withins.front(), timings_.tick);
  EXPECT_NE(std::find(withins.begin(), withins.begin() + rolling, std::chrono::milliseconds(0)),
            withins.begin() + rolling)
      << "the recognition that heard the speaker stop";
  EXPECT_EQ(withins.back(), std::chrono::milliseconds(0)) << "the final pass";
}

// The capture tail after the release ends once the speaker has finished: past what the capture
// may still bring of what was said before the release, its audio ends in quiet.
TEST_F(DictationTest, TheCaptureTailEndsOnceTheSpeakerHasFinished) {
  timings_.capture_tail = std::chrono::minutes(10);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Hear({Heard({"hello", "world"})});
  audio_->Feed(20000);  // more than a second of speech: the loop knows how loud the speaker is
  Press();
  ASSERT_TRUE(WaitWindows(1));
  Release();
  audio_->Feed(1600);         // the end of the last word, after the release
  audio_->FeedSilence(4000);  // then quiet
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return !audio_->Running(); })) << "the tail ran on";
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Hello world.");
}

TEST_F(DictationTest, RollingLoopCommitsAgreedWordsAndTheFinalPassHearsTheRest) {
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"please", "call", "me", "back", "when", "you"});
  audio_->Feed(4 * kStep);  // "please call me back", then 0.1 s of silence
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  // Two recognitions agree on all four words; "back" is the last and no long pause follows it
  // yet, so the words up to the pause before it are committed and the audio up to the middle of
  // that pause is dropped.
  ASSERT_TRUE(WaitRunningText("please call me"));
  auto w = recognition_->Windows();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0].size, 4 * kStep);
  EXPECT_EQ(w[0].prompt, "");
  EXPECT_TRUE(Logged("msg=\"rolling recognition\" buffer_s="));
  // The committed words are logged by their length only.
  EXPECT_TRUE(Logged("msg=\"backend accumulated text\" textLength=14"));
  EXPECT_FALSE(Logged("please call me\""));

  audio_->Feed(kStep);  // "when": the buffer from the middle of the pause before "back" is heard
  ASSERT_TRUE(WaitRunningText("please call me back"));
  w = recognition_->Windows();
  const auto after_first_cut = std::find_if(w.begin(), w.end(), [](const Window& x) { return x.first > 0; });
  ASSERT_NE(after_first_cut, w.end());
  EXPECT_EQ(after_first_cut->first, 3.0f * kStep - kHalfGap);
  EXPECT_EQ(after_first_cut->prompt, "please call me");

  app_->windows().ShowOverlay();
  audio_->Feed(kStep);  // "you", then silence
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  // Every word once: the final pass heard exactly the audio after the last committed word, from
  // the middle of the pause after it, with the committed text as its prompt.
  EXPECT_EQ(shell_.Clipboard(), "Please call me back when you.");
  w = recognition_->Windows();
  const Window& final_pass = w.back();
  EXPECT_EQ(final_pass.last, 6.0f * kStep - 1);
  if (final_pass.first == 4.0f * kStep - kHalfGap) {
    EXPECT_EQ(final_pass.prompt, "please call me back");
  } else {  // the loop heard "when you" twice before the stop
    EXPECT_EQ(final_pass.first, 5.0f * kStep - kHalfGap);
    EXPECT_EQ(final_pass.prompt, "please call me back when");
  }
  EXPECT_TRUE(Logged("msg=\"sent buffered samples to flush\""));
  EXPECT_TRUE(Logged("msg=\"received buffered samples from loop\""));
  EXPECT_TRUE(InOrder(journal_->Lines(), {"audio: start recording", "audio: stop recording", "audio: stop",
                                          "paste: Please call me back when you."}));
}

// Agreed words are committed only once the loop heard the dictation's commit context after
// them; silence counts.
TEST_F(DictationTest, AgreedWordsWaitForTheContextAfterThem) {
  timings_.commit_context = std::chrono::seconds(1);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"please", "call", "me", "back"});
  audio_->Feed(4 * kStep);  // the words end at 0.4, 0.9, 1.4 and 1.9 s of the 2 s buffer
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitRunningText("please call"));
  const std::size_t seen = recognition_->Windows().size();
  ASSERT_TRUE(WaitWindows(seen + 2));
  EXPECT_EQ(AppAccess::RunningText(*app_), "please call") << "\"me\" ends less than a second before the end";
  audio_->FeedSilence(16000);
  ASSERT_TRUE(WaitRunningText("please call me back"));
  app_->dictation().StopTranscription();
}

// A stop while agreed words are held back: they are in the text once, after the committed ones.
void DictationTest::StopWhileWordsAreHeldBack(bool silence_before_the_stop) {
  timings_.commit_context = std::chrono::seconds(1);
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Speak({"please", "call", "me", "back"});
  audio_->Feed(4 * kStep);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitRunningText("please call"));
  if (silence_before_the_stop) audio_->FeedSilence(8000);
  app_->windows().ShowOverlay();
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  EXPECT_EQ(shell_.Clipboard(), "Please call me back.");
}

TEST_F(DictationTest, WordsHeldBackAtAStopAsTheLastWordEndsAreTakenOnce) { StopWhileWordsAreHeldBack(false); }
TEST_F(DictationTest, WordsHeldBackAtAStopAfterThemAreTakenOnce) { StopWhileWordsAreHeldBack(true); }

TEST_F(DictationTest, OneCatchUpTickAfterASlowRecognition) {
  using std::chrono::milliseconds;
  timings_.tick = milliseconds(1000);
  MakeStarted();
  recognition_->gate.Close();
  audio_->Feed(32000);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  ASSERT_TRUE(WaitWindows(1));  // at the first tick, then held
  int drains = audio_->Drains();
  // Ticks 2 and 3 fall due while the recognition is held; release 100 ms after tick 3.
  std::this_thread::sleep_until(started + milliseconds(3100));
  audio_->Feed(32000);
  auto released = std::chrono::steady_clock::now();
  recognition_->gate.Open();
  // One missed tick is served at once (tick 4 would only come 900 ms later).
  ASSERT_TRUE(WaitWindows(2));
  auto w = recognition_->Windows();
  EXPECT_LT(w[1].at - released, milliseconds(600));
  EXPECT_EQ(audio_->Drains(), drains + 1);
  // The other missed tick was dropped: the next drain waits for tick 4.
  audio_->Feed(32000);
  ASSERT_TRUE(WaitWindows(3));
  w = recognition_->Windows();
  EXPECT_GT(w[2].at - w[1].at, milliseconds(400));
  app_->dictation().StopTranscription();
}

// A buffer that fills up before anything was committed (here nothing ever is, as when slow
// recognitions never hear enough after a word) is restarted: the part before a pause is
// recognised alone and taken. Whatever that recognition does at the part's end, every word of the
// dictation comes out once, in order, however slow the recogniser is.
struct RestartCase {
  const char* name;
  std::size_t drops;  // the part's recognition stops this many words before its end
  bool writes_next;   // it writes the first word after the cut too
};
class DictationRestartTest : public DictationTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DictationRestartTest, NoWordIsLostOrDoubledWithRecognitionsSlowerThanTheTick) {
  timings_.commit_context = std::chrono::seconds(120);  // nothing is ever agreed in time
  MakeStarted();
  AppAccess::SetPolishEnabled(*app_, false);
  std::vector<std::string> words;
  for (int i = 0; i < 64; ++i) words.push_back("w" + std::to_string(i));
  recognition_->Speak(words);
  recognition_->delay_ms = 3 * static_cast<int>(timings_.tick.count());
  recognition_->part_drops = GetParam().drops;
  recognition_->part_writes_next = GetParam().writes_next;
  app_->windows().ShowOverlay();
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  // 32 s of speech, fed faster than it is said; the buffer fills up on the way.
  for (std::size_t i = 0; i < words.size(); i += 4) {
    audio_->Feed(4 * kStep);
    std::this_thread::sleep_for(timings_.tick);
  }
  ASSERT_TRUE(WaitLogged("msg=\"rolling buffer restarted\""));
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitEvent("overlay:hide"));
  std::string said;
  for (const auto& w : words) said += (said.empty() ? "W" : " w") + w.substr(1);
  EXPECT_EQ(shell_.Clipboard(), said + ".");
}

INSTANTIATE_TEST_SUITE_P(PartRecognitions, DictationRestartTest,
                         ::testing::Values(RestartCase{"right", 0, false}, RestartCase{"stops_two_words_short", 2, false},
                                           RestartCase{"writes_the_next_word", 0, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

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
