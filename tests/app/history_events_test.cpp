// "history:changed": every write of the history store tells the pages once, after the store
// holds the change, so that a list reloading on the event shows it; a write that fails or
// stores nothing sends nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "app/retranscription_fixture.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;
using testing::AppAccess;
using testing::RetranscribeTest;

class HistoryEventsTest : public RetranscribeTest {
 protected:
  void SetUp() override {
    // What a page reloading on the event would read: the stored texts at each emission.
    shell_.SetEmitListener([this](const std::string& name, const Json&) {
      if (name != "history:changed") return;
      std::vector<std::string> texts;
      for (const auto& e : HistoryEntries()) texts.push_back(e.Polished.empty() ? e.Original : e.Polished);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(texts));
    });
  }
  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A call's answer: the JSON of its value, or "error: " and the rejection's text.
  std::string Call(std::uint32_t id, Json args = Json::array()) {
    auto r = app_->Dispatch(id, args);
    return r.ok ? DumpJson(r.value, -1) : "error: " + r.error;
  }
  bool WaitSeen(std::size_t n) {
    return FakeShell::WaitUntil([&] { return Seen().size() >= n; });
  }

  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;  // guarded by mu_
};

TEST_F(HistoryEventsTest, EveryWritePathTellsThePagesOnceAfterTheStoreHoldsIt) {
  MakeStarted();
  using Texts = std::vector<std::string>;

  // A plain dictation through the hold key (polishing off).
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"plain words"});
  audio_->Feed(8000);
  app_->dictation().OnHotkeyPressed();
  app_->dictation().OnHotkeyReleased();
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(Seen()[0], (Texts{"Plain words."}));

  // A polished one.
  AppAccess::SetPolishEnabled(*app_, true);
  llm_->installed = true;
  llm_->Set("Polished words.", "");
  AppAccess::BeginDictation(*app_, nullptr);
  app_->dictation().UpdateLastTranscription("polish these words");
  ASSERT_EQ(app_->dictation().StopTranscription(), "Transcription stopped");
  ASSERT_TRUE(WaitSeen(2));
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(10)));
  EXPECT_EQ(Seen()[1], (Texts{"Polished words.", "Plain words."}));
  EXPECT_TRUE(testing::InOrder(EventNames(), {"history:changed", "polish:complete", "history:changed"}));

  // A retranscription: the event comes before "retranscribe:complete", with the new text stored.
  llm_->installed = false;
  auto recorded = Store(std::vector<float>(800, 0.2f));
  ASSERT_EQ(Seen().size(), 2u);  // written by the test, not by App
  recognition_->Answer({"heard again"});
  EXPECT_EQ(Retranscribe(recorded.ID), "Retranscription complete");
  ASSERT_EQ(Seen().size(), 3u);
  EXPECT_EQ(Seen()[2], (Texts{"heard again", "Polished words.", "Plain words."}));
  EXPECT_TRUE(testing::InOrder(EventNames(),
                               {"history:changed", "history:changed", "history:changed", "retranscribe:complete"}));

  // A delete, then clearing the rest.
  ASSERT_EQ(Call(op::kDeleteHistoryEntry, Json::array({recorded.ID})), "null");
  ASSERT_EQ(Seen().size(), 4u);
  EXPECT_EQ(Seen()[3], (Texts{"Polished words.", "Plain words."}));
  ASSERT_EQ(Call(op::kClearHistory), "null");
  ASSERT_EQ(Seen().size(), 5u);
  EXPECT_EQ(Seen()[4], Texts{});
  for (const auto& e : shell_.Events()) {
    if (e.name == "history:changed") {
      EXPECT_TRUE(e.data.is_null());
    }
  }
}

TEST_F(HistoryEventsTest, WritesThatFailOrStoreNothingSendNothing) {
  MakeStarted();
  auto kept = Store(std::vector<float>(800, 0.2f));

  // Refused operations.
  EXPECT_EQ(Call(op::kDeleteHistoryEntry, Json::array({"no-such-id"})), "error: entry not found: no-such-id");
  EXPECT_EQ(Retranscribe("no-such-id"), "Recording not found");
  recognition_->fail = true;
  EXPECT_EQ(Retranscribe(kept.ID).rfind("Transcription failed: ", 0), 0u);
  recognition_->fail = false;

  // A dictation started by a page without the overlay stores nothing.
  AppAccess::SetPolishEnabled(*app_, false);
  recognition_->Answer({"from the page"});
  audio_->Feed(8000);
  ASSERT_EQ(app_->dictation().StartTranscription(""), "Transcription started");
  app_->dictation().StopTranscription();
  ASSERT_TRUE(app_->dictation().WaitForPipelines(std::chrono::seconds(20)));
  EXPECT_EQ(HistoryEntries().size(), 1u);

  // The history file cannot be replaced: a directory stands in its place.
  fs::path file = home_.path() / ".velto" / "history.json";
  fs::remove(file);
  fs::create_directory(file);
  fs::create_directory(file / "keep");
  recognition_->Answer({"not kept"});
  EXPECT_EQ(Retranscribe(kept.ID).rfind("Failed to update history: ", 0), 0u);
  EXPECT_FALSE(app_->Dispatch(op::kDeleteHistoryEntry, Json::array({kept.ID})).ok);
  EXPECT_FALSE(app_->Dispatch(op::kClearHistory, Json::array()).ok);

  EXPECT_EQ(CountEvents("history:changed"), 0);
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace velto::app
