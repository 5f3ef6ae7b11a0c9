// The language-model operations through the page dispatch: the polishing switch, status,
// installation, refinement on request and removal.
#include <gtest/gtest.h>

#include "app/ops_fixture.h"

namespace velto::app {
namespace {

using shell::FakeShell;
using testing::AppAccess;
using testing::OpsTest;

// Adds nothing to OpsTest; it only groups the language-model operation tests under one name.
class RefinementOpsTest : public OpsTest {};

TEST_F(RefinementOpsTest, PolishingSwitchAndStatus) {
  Start();
  // Polishing starts switched on even though the fake reports no model installed, as the status
  // check below shows; the setter answers null.
  EXPECT_EQ(Value(op::kIsPolishEnabled), true);
  EXPECT_EQ(Value(op::kSetPolishEnabled, Json::array({false})), nullptr);
  EXPECT_EQ(Value(op::kIsPolishEnabled), false);
  EXPECT_EQ(Value(op::kSetPolishEnabled, Json::array({true})), nullptr);
  EXPECT_EQ(Value(op::kIsPolishEnabled), true);

  // The status check follows the fake's installed flag directly, so flipping it is enough to
  // change the answer.
  EXPECT_EQ(Value(op::kCheckLLMStatus), false);
  fakes_.llm->installed = true;
  EXPECT_EQ(Value(op::kCheckLLMStatus), true);
  // Dumped compactly, so the expected text pins every field, its order and its exact value.
  EXPECT_EQ(DumpJson(Value(op::kGetLLMStatus), -1),
            R"({"modelInstalled":true,"serverInstalled":true,"serverRunning":false,"modelName":"Qwen 3 4B Instruct",)"
            R"("modelSize":"4.0 GB","modelPath":"/data/llm/model.gguf"})");
}

TEST_F(RefinementOpsTest, PolishTranscriptionRewritesInTheGeneralCategory) {
  Start();
  struct Case {
    bool installed;
    Json languages;  // stored before the call
    std::string text;
    std::string error;  // of the language model
    std::string answer;
    std::string format;  // the journal line of the request, "" when none is sent
  };
  // An uninstalled model sends no request; an empty language list leaves two spaces in the journal
  // line; a model error is wrapped together with the original text.
  const Case cases[] = {
      {false, Json::array({"English"}), "hello", "", "LLM not installed. Please download it first.", ""},
      {true, Json::array({"German", "English"}), "hello there", "", "HELLO THERE",
       "llm: format [hello there] general German,English app="},
      {true, Json::array(), "", "", "", "llm: format [] general  app="},
      {true, Json::array({"English"}), "hi", "LLM returned status: 503 Service Unavailable",
       "Error polishing text: LLM returned status: 503 Service Unavailable (Original: hi)",
       "llm: format [hi] general English app="},
  };
  for (const auto& c : cases) {
    fakes_.llm->installed = c.installed;
    // Only the first error slot concerns polishing; clearing all three each case keeps one case's
    // error from leaking into the next.
    fakes_.llm->SetErrors(c.error, "", "");
    // The list is wrapped once more because the operation takes a single argument that is itself
    // the list.
    ASSERT_TRUE(Call(op::kSetUserLanguages, Json::array({c.languages})).ok);
    // Counting before the call keeps the check independent of the journal lines earlier cases
    // left.
    auto before = Journal("llm: format").size();
    EXPECT_EQ(Value(op::kPolishTranscription, Json::array({c.text})), c.answer) << c.text;
    auto sent = Journal("llm: format");
    if (c.format.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), c.format);
    }
  }
  // Besides answering with the error, the failed polish is logged with the model's message.
  EXPECT_NE(log_.Text().find("msg=\"polishing failed\" error=\"LLM returned status: 503 Service Unavailable\""),
            std::string::npos);
}

// One installation at a time: a second request while one runs starts nothing and answers as the
// first; afterwards a new request installs again.
TEST_F(RefinementOpsTest, DownloadStartsOneInstallationAtATime) {
  Start();
  auto& gate = fakes_.llm->install_gate;
  // A closed gate holds the first installation mid-run, so the repeated requests arrive while it
  // is still busy.
  gate.Close();
  EXPECT_EQ(Value(op::kDownloadLLM), "Download started");
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_EQ(Value(op::kDownloadLLM), "Download started");
  EXPECT_EQ(Value(op::kDownloadLLM), "Download started");
  EXPECT_EQ(Journal("llm: download").size(), 1u);
  gate.Open();
  ASSERT_TRUE(FakeShell::WaitUntil([&] { return fakes_.llm->installed.load(); }));
  fakes_.llm->SetErrors("", "failed to download model: HTTP 404", "");
  // The request is repeated until a second installation reaches the gate, because the first may
  // still be finishing when its flag turns true.
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    Value(op::kDownloadLLM);
    return gate.Arrived() >= 2;
  }));
  ASSERT_TRUE(FakeShell::WaitUntil([&] {
    return log_.Text().find("msg=\"failed to download LLM dependencies\" error=\"failed to download model: HTTP 404\"") !=
           std::string::npos;
  }));
  // At no point did two installations wait at the gate together.
  EXPECT_EQ(gate.MaxWaiting(), 1);
}

TEST_F(RefinementOpsTest, DeletingTheModelsSwitchesPolishingOff) {
  Start();
  fakes_.llm->installed = true;
  // The third slot fails the deletion, which must leave polishing as it was.
  fakes_.llm->SetErrors("", "", "failed to stop server before deletion: no such process");
  EXPECT_EQ(Value(op::kDeleteLLMModels), "Failed to delete models: failed to stop server before deletion: no such process");
  EXPECT_EQ(Value(op::kIsPolishEnabled), true);
  fakes_.llm->SetErrors("", "", "");
  EXPECT_EQ(Value(op::kDeleteLLMModels), "Models deleted successfully");
  EXPECT_EQ(Value(op::kIsPolishEnabled), false);
  EXPECT_EQ(Value(op::kCheckLLMStatus), false);
  // The user may switch it on again, as before any installation.
  EXPECT_EQ(Value(op::kSetPolishEnabled, Json::array({true})), nullptr);
  EXPECT_EQ(Value(op::kIsPolishEnabled), true);
}

}  // namespace
}  // namespace velto::app
