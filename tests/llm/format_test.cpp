// The refinement request against the fake server: request body, answer clean-up, timings and
// every fault the server can show.
#include <signal.h>

#include "llm/answer.h"
#include "llm/language.h"
#include "server_fixture.h"

namespace velto::llm {
namespace {

using testing::FakeServerTest;
using testing::ProcessGone;
using testing::WaitUntil;

// Each pair is an input and the answer expected from it. A preamble such as "Here's the cleaned
// text:" and one leading label are removed. Only one label goes, so "Result: Output: Hi" keeps
// "Output: Hi". A lowercase label, or one after other words, stays.
TEST(LlmAnswer, CleanAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Output: Hello  ", "Hello"},
      {"Here's the cleaned text: Output: Hi", "Hi"},
      {"Result: Output: Hi", "Output: Hi"},
      {"output: text", "output: text"},
      {"Some Output: inside", "Some Output: inside"},
      {"Here is the cleaned text:\n\nCleaned text: Done.", "Done."},
      {"\n  plain  \n", "plain"},
      {"", ""},
      {"   ", ""},
      // Unicode white space (no-break, ideographic, narrow no-break space) is trimmed too.
      {"\xC2\xA0Output:\xE3\x80\x80Hi\xE2\x80\xAF", "Hi"},
      {"\xC2\xA0\xE3\x80\x80\n", ""},
      {"caf\xC3\xA9\xC2\xA0", "caf\xC3\xA9"},
      {"\xE2\x80\x8BHi", "\xE2\x80\x8BHi"},  // a zero-width space is not white space
  };
  // Streaming the input names the failing row, since all rows share this one assertion.
  for (auto [in, out] : cases) EXPECT_EQ(CleanAnswer(in), out) << in;
}

// The expected values fit twice the argument held between 256 and 512: 100 gives 200, raised to
// 256; 200 gives 400; 300 gives 600, cut to 512.
TEST(LlmAnswer, PredictLimit) {
  EXPECT_EQ(PredictLimit(100), 256);
  EXPECT_EQ(PredictLimit(200), 400);
  EXPECT_EQ(PredictLimit(300), 512);
  // Fifty two-byte UTF-8 characters: size() is 100, so the limit receives a byte count, here 100 →
  // 200 → 256.
  std::string e_acute;
  for (int i = 0; i < 50; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(PredictLimit(e_acute.size()), 256);
  EXPECT_EQ(PredictLimit(0), 256);
}

// The "original" personality needs neither model nor server: the text comes back byte for byte,
// leading and trailing white space included.
TEST(LlmFormat, OriginalHandsTheTextBackWithoutAnything) {
  velto::testing::ScopedHome home;  // nothing installed
  LLMService service;
  auto result = service.Format("  as it was \n", {});  // no settings provider: "original"
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text, "  as it was \n");
  // No server was started, so the timings keep their zero values and the service reports that it
  // is not running.
  EXPECT_FALSE(result->Timings.WasServerCold);
  EXPECT_EQ(result->Timings.ServerStartupMs, 0);
  EXPECT_FALSE(service.IsRunning());

  // Selecting "original" for the "general" key through a provider gives the same untouched result
  // through Polish.
  auto settings = std::make_shared<testing::FakeSettings>();
  settings->selected["general"] = "original";
  service.SetSettingsProvider(settings);
  auto polished = service.Polish("keep me", {"English"});
  ASSERT_TRUE(polished);
  EXPECT_EQ(polished->Text, "keep me");

  // Switching to "formal" needs the model, which the empty home lacks, so the request fails with
  // this exact message.
  settings->selected["general"] = "formal";
  auto missing = service.Polish("keep me", {"English"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "LLM not installed");
}

// Make starts from a fake server told to answer with padded, labelled content; the first Format
// has to launch it, so it is cold.
TEST_F(FakeServerTest, RequestBodyTimingsAndColdStart) {
  auto& service = Make({{"content", "  Output: Guten Tag, wie geht es Ihnen?  "}});
  const std::string text =
      "guten tag wie geht es ihnen heute ich hoffe es geht ihnen gut und wir sehen uns morgen im buero "
      "um zehn uhr zur besprechung mit dem ganzen team und danach gehen wir zusammen mittagessen ja";
  // The length is asserted because n_predict below is derived from it: 188 bytes give 376.
  ASSERT_EQ(text.size(), 188u);
  FormatContext context;
  context.AppCategory = "email";
  auto result = service.Format(text, context);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "Guten Tag, wie geht es Ihnen?");
  EXPECT_TRUE(result->Timings.WasServerCold);
  EXPECT_GE(result->Timings.ServerStartupMs, 0);
  // Exact equality is sound here because 12.5, 30.25, 800.0 and 99.5 are exactly representable as
  // doubles.
  EXPECT_EQ(result->Timings.PromptMs, 12.5);
  EXPECT_EQ(result->Timings.PredictMs, 30.25);
  EXPECT_EQ(result->Timings.PromptTokPerSec, 800.0);
  EXPECT_EQ(result->Timings.PredictTokPerSec, 99.5);
  EXPECT_EQ(result->Timings.TokensEvaluated, 42);
  EXPECT_EQ(result->Timings.TokensCached, 7);
  EXPECT_EQ(context.DetectedLanguage, "") << "the caller's context is not changed";

  // The body the fake server received for the request above.
  Json body = LastRequest();
  ASSERT_TRUE(body.is_object());
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  // Comparing the whole key list fails on any added or dropped field, not only on a wrong value.
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_prompt", "enable_thinking", "id_slot", "min_p", "n_predict",
                                            "presence_penalty", "prompt", "stop", "temperature", "top_k", "top_p"}));
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["id_slot"], 0);
  EXPECT_EQ(body["min_p"], 0);
  // 376 is twice the 188 bytes of input, inside PredictLimit's 256..512 range.
  EXPECT_EQ(body["n_predict"], 376);
  EXPECT_EQ(body["presence_penalty"], 0);
  EXPECT_EQ(body["stop"], Json::array({"<|im_end|>"}));
  // 0.7 and 0.8 have no exact binary form, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  EXPECT_EQ(body["top_k"], 20);
  EXPECT_DOUBLE_EQ(body["top_p"].get<double>(), 0.8);
  // Override "formal" from the settings, German detected: general / formal with the German hint.
  FormatContext detected = context;
  // The expected prompt is rebuilt with the language set, so the test follows the prompt wording
  // instead of copying it.
  detected.DetectedLanguage = "de";
  EXPECT_EQ(body["prompt"], service.BuildSmartPrompt(text, detected));
  EXPECT_TRUE(body["prompt"].get<std::string>().ends_with("[Verbessert]: "));

  // The server started above is still running, so this request is not cold.
  auto again = service.Format("Second request of the same dictation, in English this time.", context);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Timings.WasServerCold);
}

// One fault of the server and what the request gives.
struct FaultCase {
  // Shown through SCOPED_TRACE so that a failure names its row.
  const char* name;
  // Written by WriteFake before the service starts; its keys choose the fake server's fault.
  Json fake;
  std::string error_prefix;  // the whole error when exact
  // When false, the message only has to start with error_prefix.
  bool exact;
  bool second_succeeds;  // a second request succeeds (the fault was passing)
};

TEST_F(FakeServerTest, FaultTable) {
  // Worked limits: 9 << 20 is 9437184 bytes, over the 8388608-byte (8 MiB) cap, and 100000 nested
  // brackets pass the 64-level cap long before their end. In the 503 row the first request gets
  // 503 and a second one is expected to succeed.
  const FaultCase cases[] = {
      {"never ready", {{"never_ready", true}},
       "failed to start LLM server: server failed to start: timeout waiting for server", true, false},
      {"exits at once", {{"exit_code", 7}},
       "failed to start LLM server: server failed to start: server exited with exit status 7", true, false},
      {"503 then 200", {{"health_503", 3}, {"status_first", 503}}, "LLM returned status: 503 Service Unavailable",
       true, true},
      {"slow answer", {{"delay_ms", 3000}}, "failed to request LLM: ", false, false},
      {"invalid JSON", {{"body", "this is not json"}}, "failed to decode response: ", false, false},
      {"JSON of the wrong shape", {{"body", R"({"content": 5})"}}, "failed to decode response: ", false, false},
      {"answer cut short", {{"cut", true}}, "failed to read response: ", false, false},
      {"answer nested too deep", {{"body", std::string(100000, '[') + std::string(100000, ']')}},
       "failed to decode response: JSON nests deeper than 64 levels", true, false},
      {"answer over 8 MiB", {{"content", std::string(std::size_t{9} << 20, 'a')}},
       "failed to read response: answer larger than 8388608 bytes", true, false},
      {"truncated at the token limit", {{"stop_type", "limit"}}, "response truncated", true, false},
      {"empty answer", {{"content", " \n "}}, "empty response", true, false},
      {"only a label", {{"content", "Output:"}}, "empty response", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row, like the sink, so each row starts from the same state.
    std::filesystem::remove(server_dir_ / "fake-args.json");
    sink_->Clear();
    LlmConfig config = config_;
    // A short health timeout makes the never-ready row end after 400 ms; the others get 30 s so
    // that a slow start is not mistaken for their fault.
    config.health_timeout = std::chrono::milliseconds(c.fake.contains("never_ready") ? 400 : 30000);
    // 300 ms against the fake's 3000 ms delay forces the request timeout; the other rows get 20 s.
    config.request_timeout = std::chrono::milliseconds(c.fake.contains("delay_ms") ? 300 : 20000);
    WriteFake(c.fake);
    {
      // Scoped so the service is destroyed before the "stopped" event is awaited below.
      LLMService service(config);
      service.SetEventSink(sink_);
      service.SetSettingsProvider(settings_);
      auto result = service.Format("Please fix this sentence for me.", {});
      // On an unexpected success the answer text is printed.
      ASSERT_FALSE(result) << result->Text;
      if (c.exact) {
        EXPECT_EQ(result.error().message(), c.error_prefix);
      } else {
        EXPECT_TRUE(result.error().message().starts_with(c.error_prefix)) << result.error().message();
      }
      if (c.second_succeeds) {
        auto second = service.Format("Please fix this sentence for me.", {});
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->Text, "Hello there.");
      }
      // Every row, the failing starts included, must have spawned a fake server, whose id is taken
      // before Stop.
      int pid = FakePid();
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(service.Stop());
      // ProcessGone needs kill(pid, 0) to fail with ESRCH, so the process must also have been
      // reaped, not only ended.
      EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "the server process is gone afterwards";
    }
    EXPECT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  }
}

// A server killed from outside is noticed (a "stopped" status), and the next request starts a
// fresh, cold server with a new process id.
TEST_F(FakeServerTest, ServerGoneBetweenRequests) {
  auto& service = Make();
  ASSERT_TRUE(service.Format("First text to polish.", {}));
  int pid = FakePid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(sink_->WaitFor("llm:status", "stopped"));
  // The next request starts a new server.
  auto result = service.Format("Second text to polish.", {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Timings.WasServerCold);
  EXPECT_NE(FakePid(), pid);
}

}  // namespace
}  // namespace velto::llm
