// Retranscription of a history entry: the status sentences, the refinement context, the refusal
// while a dictation runs, and UpdateLastTranscription.
#include <format>
#include <thread>

#include "app/retranscription_fixture.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::AppAccess;
using testing::RetranscribeTest;

TEST_F(RetranscribeTest, RewritesTheEntryRefinesItAndTellsThePages) {
  MakeStarted();
  llm_->installed = true;
  llm_->Set("Fresh words, refined.", "");
  // The application was given prompts of its own: retranscription does not apply them.
  ASSERT_TRUE(AppAccess::Settings(*app_)->AddAppContext("com.slack.Slack"));
  ASSERT_TRUE(AppAccess::Settings(*app_)->SetLanguages({"German", "English"}));
  auto before = Store(std::vector<float>(16000, 0.1f), "de");
  recognition_->Answer({" fresh  words\tagain "});
  TrayNewest();
  app_->tray_menu().Rebuild();
  ASSERT_EQ(TrayNewest(), "Old words, polished.");

  EXPECT_EQ(Retranscribe(before.ID), "Retranscription complete");
  // The tray's recent list shows the new text at once, not after the next dictation.
  EXPECT_EQ(TrayNewest(), "Fresh words, refined.");
  auto after = Stored(before.ID);
  EXPECT_EQ(after.Original, " fresh  words\tagain ");  // exactly as recognised
  EXPECT_EQ(after.WordCount, 3);
  EXPECT_EQ(after.Polished, "Fresh words, refined.");
  // Everything else stays.
  EXPECT_EQ(after.Timestamp, before.Timestamp);
  EXPECT_EQ(after.Language, "de");
  EXPECT_EQ(after.AppContext, "Slack");
  EXPECT_EQ(after.AppBundleID, "com.slack.Slack");
  EXPECT_EQ(after.Duration, 2.5);
  EXPECT_EQ(after.AudioPath, before.AudioPath);
  // The file holds it too.
  EXPECT_NE(velto::testing::ReadAll(home_.path() / ".velto" / "history.json").find("Fresh words, refined."),
            std::string::npos);

  EXPECT_TRUE(testing::InOrder(journal_->Lines(), {"transcription: reset prompt", "transcription: language de",
                                                   "llm: format  fresh  words\tagain  [messaging]"}));
  ASSERT_EQ(recognition_->Windows().size(), 1u);
  EXPECT_EQ(recognition_->Windows()[0].size, 16000u);
  auto contexts = llm_->Contexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].AppName, "Slack");
  EXPECT_EQ(contexts[0].AppBundleID, "");
  EXPECT_EQ(contexts[0].AppCategory, "messaging");
  EXPECT_EQ(contexts[0].UserLanguages, (std::vector<std::string>{"German", "English"}));
  EXPECT_EQ(contexts[0].DetectedLanguage, "");

  auto event = LastEvent("retranscribe:complete");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"id", before.ID}, {"original", " fresh  words\tagain "},
                          {"polished", "Fresh words, refined."}}));
  EXPECT_TRUE(Logged("msg=retranscribing"));
  EXPECT_TRUE(Logged("samples=16000"));
}

TEST_F(RetranscribeTest, RefinementOutcomes) {
  struct Case {
    const char* name;
    bool installed;
    std::string recognised;
    std::string refine_error;
    std::string polished;
    bool refined;  // the language model was asked
  };
  const Case cases[] = {
      // Without the language model a polished text is dropped.
      {"not installed", false, "plain words", "", "", false},
      // A failed refinement is no failure of the operation.
      {"refinement fails", true, "plain words", "server not ready", "", true},
      // Nothing recognised: the empty text is refined too.
      {"nothing heard", true, "", "", "refined nothing", true},
  };
  MakeStarted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm_->installed = c.installed;
    llm_->Set("refined nothing", c.refine_error);
    auto before = Store(std::vector<float>(800, 0.2f), "");
    recognition_->Answer({c.recognised});
    std::size_t asked = llm_->Contexts().size();
    EXPECT_EQ(Retranscribe(before.ID), "Retranscription complete");
    auto after = Stored(before.ID);
    EXPECT_EQ(after.Original, c.recognised);
    EXPECT_EQ(after.WordCount, c.recognised.empty() ? 0 : 2);
    EXPECT_EQ(after.Polished, c.polished);
    EXPECT_EQ(llm_->Contexts().size(), asked + (c.refined ? 1 : 0));
  }
  // An empty stored language leaves the recogniser's language alone.
  EXPECT_EQ(journal_->Count("transcription: language "), 0);
  EXPECT_TRUE(Logged("polishing during retranscription failed"));
}

TEST_F(RetranscribeTest, FailuresAnswerStatusSentencesAndLeaveTheEntry) {
  MakeStarted();
  auto kept = Store(std::vector<float>(800, 0.2f));
  auto no_audio = Store({});
  auto gone = Store(std::vector<float>(800, 0.2f));
  fs::remove(gone.AudioPath);
  auto bad = Store({});
  bad.AudioPath = (home_.path() / "not-a-wav").string();
  velto::testing::WriteAll(bad.AudioPath, "RIFX and nothing else of a WAV file");
  ASSERT_TRUE(AppAccess::History(*app_)->Update(bad));

  TrayNewest();
  const int menu_sets = shell_.TrayItem()->MenuSets();
  EXPECT_EQ(Retranscribe("no-such-id"), "Recording not found");
  EXPECT_EQ(Retranscribe(no_audio.ID), "No audio file available for this recording");
  EXPECT_EQ(Retranscribe(gone.ID).rfind("Failed to read audio file: failed to open file: ", 0), 0u);
  EXPECT_EQ(Retranscribe(bad.ID).rfind("Failed to read audio file: ", 0), 0u);
  recognition_->fail = true;
  EXPECT_EQ(Retranscribe(kept.ID), "Transcription failed: whisper_full failed");
  recognition_->fail = false;
  for (const auto& e : {kept, no_audio, gone}) EXPECT_EQ(Stored(e.ID), e);

  // The history file cannot be replaced: a directory stands in its place.
  fs::path file = home_.path() / ".velto" / "history.json";
  fs::remove(file);
  fs::create_directory(file);
  fs::create_directory(file / "keep");
  std::string answer = Retranscribe(kept.ID);
  EXPECT_EQ(answer.rfind("Failed to update history: ", 0), 0u) << answer;
  EXPECT_EQ(CountEvents("retranscribe:complete"), 0);
  EXPECT_EQ(shell_.TrayItem()->MenuSets(), menu_sets) << "nothing changed, so the tray stays";
}

// A retranscription with far fewer words than the entry (a tenth fewer, and at least three) is
// not stored over it: the entry stays, the answer says how many words each has so that the
// user is asked, and KeepRetranscription stores the held text when the user wants it. One with
// about as many words, or with more, is stored at once.
TEST_F(RetranscribeTest, FarFewerWordsAreHeldUntilTheUserKeepsThem) {
  MakeStarted();
  llm_->installed = true;
  llm_->Set("Refined.", "");
  const std::string twenty = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                             "fifteen sixteen seventeen eighteen nineteen twenty";
  auto words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i == 0 ? "" : " ") + std::string("w") + std::to_string(i);
    return out;
  };
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    bool held;
  };
  const Case cases[] = {
      {"two words fewer of twenty", twenty, words(18), false},
      {"three words fewer of twenty", twenty, words(17), true},
      {"half of them", twenty, words(10), true},
      {"nothing heard", twenty, "", true},
      {"more words", twenty, words(25), false},
      {"two of four", "one two three four", words(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = Store(std::vector<float>(800, 0.2f), "en");
    e.Original = c.before;
    e.WordCount = history::CountWords(c.before);
    ASSERT_TRUE(AppAccess::History(*app_)->Update(e));
    const int completes = CountEvents("retranscribe:complete");
    recognition_->Answer({c.after});
    const std::string answer = Retranscribe(e.ID);
    if (!c.held) {
      EXPECT_EQ(answer, "Retranscription complete");
      EXPECT_EQ(Stored(e.ID).Original, c.after);
      EXPECT_EQ(app_->history_ops().KeepRetranscription(e.ID), "No retranscription is waiting for this entry");
      continue;
    }
    EXPECT_EQ(answer, std::format("Retranscription has fewer words: {} instead of {}", history::CountWords(c.after),
                                  e.WordCount));
    EXPECT_EQ(Stored(e.ID), e) << "the entry stays as it was";
    EXPECT_EQ(CountEvents("retranscribe:complete"), completes);
    EXPECT_EQ(app_->history_ops().KeepRetranscription("another-id"), "No retranscription is waiting for this entry");
    auto r = app_->Dispatch(op::kKeepRetranscription, Json::array({e.ID}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Retranscription complete");
    auto kept = Stored(e.ID);
    EXPECT_EQ(kept.Original, c.after);
    EXPECT_EQ(kept.WordCount, history::CountWords(c.after));
    EXPECT_EQ(kept.Polished, "Refined.");
    EXPECT_EQ(CountEvents("retranscribe:complete"), completes + 1);
    // Kept once: nothing is held any more.
    EXPECT_EQ(app_->history_ops().KeepRetranscription(e.ID), "No retranscription is waiting for this entry");
  }

  // A held text is not kept over an entry that changed since, nor after the entry went.
  auto e = Store(std::vector<float>(800, 0.2f), "en");
  e.Original = twenty;
  ASSERT_TRUE(AppAccess::History(*app_)->Update(e));
  recognition_->Answer({"a few words"});
  ASSERT_NE(Retranscribe(e.ID), "Retranscription complete");
  recognition_->Answer({twenty + " and more"});
  ASSERT_EQ(Retranscribe(e.ID), "Retranscription complete");
  EXPECT_EQ(app_->history_ops().KeepRetranscription(e.ID), "No retranscription is waiting for this entry");
  EXPECT_EQ(Stored(e.ID).Original, twenty + " and more");
  recognition_->Answer({"a few words"});
  ASSERT_NE(Retranscribe(e.ID), "Retranscription complete");
  ASSERT_TRUE(app_->history_ops().DeleteHistoryEntry(e.ID));
  EXPECT_EQ(app_->history_ops().KeepRetranscription(e.ID), "Recording not found");
}

TEST_F(RetranscribeTest, WithoutTheHistoryStoreAnswersSo) {
  adjust_ = [](AppDeps& d) { d.store_wait = std::chrono::milliseconds(20); };
  Make();  // not started: no store yet
  EXPECT_EQ(Retranscribe("any"), "History service not available");
}

TEST_F(RetranscribeTest, RefusedWhileADictationRunsOrIsPostProcessed) {
  MakeStarted();
  llm_->installed = true;
  auto e = Store(std::vector<float>(800, 0.2f), "de");
  auto lines = journal_->Lines().size();

  AppAccess::BeginDictation(*app_, nullptr);
  EXPECT_EQ(Retranscribe(e.ID), "Transcription is running. Try again when it has finished.");
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  // Its pipeline is still refining: the speech service still belongs to it.
  llm_->gate.Close();
  AppAccess::SetPolishEnabled(*app_, true);
  AppAccess::BeginDictation(*app_, nullptr);
  app_->dictation().UpdateLastTranscription("words of the running dictation");
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(shell::FakeShell::WaitUntil([&] { return journal_->Count("llm: format words of the running dictation [general]") == 1; }))
      << ::testing::PrintToString(journal_->Lines());
  EXPECT_EQ(Retranscribe(e.ID), "Transcription is running. Try again when it has finished.");
  const std::vector<std::string> seen = journal_->Lines();
  for (std::size_t i = lines; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], "transcription: language de");
    EXPECT_NE(seen[i], "transcription: reset prompt");
  }
  EXPECT_EQ(Stored(e.ID), e);
  llm_->gate.Open();
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(10)));
  recognition_->Answer({"again"});
  EXPECT_EQ(Retranscribe(e.ID), "Retranscription complete");
}

// A dictation started while the retranscription recognises: the dictation's language is set
// after the retranscription's, and the retranscription, whose speech service changed under it,
// stores nothing.
TEST_F(RetranscribeTest, ADictationStartedDuringTheRecognitionKeepsItsLanguageAndWins) {
  MakeStarted();
  auto e = Store(std::vector<float>(800, 0.2f), "de");
  recognition_->Answer({"retranscribed"});
  recognition_->gate.Close();
  std::string answer;
  std::thread retranscribe([&] { answer = Retranscribe(e.ID); });
  ASSERT_TRUE(shell::FakeShell::WaitUntil([&] { return recognition_->Windows().size() == 1; }));
  EXPECT_EQ(app_->dictation().StartTranscription("French"), "Transcription started");
  recognition_->gate.Open();
  retranscribe.join();
  EXPECT_EQ(answer, "Transcription is running. Try again when it has finished.");
  EXPECT_EQ(Stored(e.ID), e);
  // The dictation's language is set beside its capture.
  ASSERT_TRUE(shell::FakeShell::WaitUntil([&] { return journal_->Count("transcription: language French") == 1; }));
  EXPECT_TRUE(testing::InOrder(journal_->Lines(), {"transcription: language de", "transcription: language French"}));
  EXPECT_EQ(LastEvent("retranscribe:complete"), std::nullopt);
  EXPECT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
}

TEST_F(RetranscribeTest, UpdateLastTranscriptionReplacesTheRunningText) {
  MakeStarted();
  app_->dictation().UpdateLastTranscription("before any dictation");  // nothing to replace
  AppAccess::BeginDictation(*app_, nullptr);
  auto r = app_->Dispatch(op::kUpdateLastTranscription, Json::array({"edited by hand"}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // The stop's pipeline refines the replaced text.
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(10)));
  EXPECT_EQ(journal_->Count("llm: format edited by hand [general]"), 1) << ::testing::PrintToString(journal_->Lines());
}

}  // namespace
}  // namespace velto::app
