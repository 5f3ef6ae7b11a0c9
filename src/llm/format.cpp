// The refinement request: routing, server start, language, prompt, one completion, clean-up.
#include <algorithm>
#include <chrono>

#include "llm/answer.h"
#include "llm/http.h"
#include "llm/language.h"
#include "llm/service.h"
#include "llm/text.h"

namespace velto::llm {
namespace {

using Clock = std::chrono::steady_clock;

double WholeMs(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

constexpr std::string_view kAnswerLabels[] = {"Here's the cleaned text:", "Here is the cleaned text:",
                                              "Cleaned text:", "Output:", "Result:"};

struct Completion {
  std::string content;
  double prompt_ms = 0, predicted_ms = 0, prompt_per_second = 0, predicted_per_second = 0;
  std::int64_t tokens_evaluated = 0, tokens_cached = 0;
  bool hit_limit = false;
};

// Reads a member that must be a number when present.
Status ReadNumber(const Json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail(std::string("member ") + key + " is not a number");
  out = it->get<double>();
  return Ok();
}

Status ReadInteger(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(std::string("member ") + key + " is not an integer");
  out = it->get<std::int64_t>();
  return Ok();
}

Result<Completion> DecodeCompletion(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("answer is not a JSON object");
  Completion c;
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("member content is not a string");
    c.content = it->get<std::string>();
  }
  if (auto it = j.find("timings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("member timings is not an object");
    for (auto [key, out] : {std::pair{"prompt_ms", &c.prompt_ms}, std::pair{"predicted_ms", &c.predicted_ms},
                            std::pair{"prompt_per_second", &c.prompt_per_second},
                            std::pair{"predicted_per_second", &c.predicted_per_second}}) {
      if (auto read = ReadNumber(*it, key, *out); !read) return std::unexpected(read.error());
    }
  }
  if (auto read = ReadInteger(j, "tokens_evaluated", c.tokens_evaluated); !read) return std::unexpected(read.error());
  if (auto read = ReadInteger(j, "tokens_cached", c.tokens_cached); !read) return std::unexpected(read.error());
  // The server says when generation ended at the token limit rather than at the end of the
  // answer (or the text was cut to fit).
  if (auto it = j.find("stop_type"); it != j.end() && it->is_string() && *it == "limit") c.hit_limit = true;
  if (auto it = j.find("stopped_limit"); it != j.end() && it->is_boolean() && it->get<bool>()) c.hit_limit = true;
  if (auto it = j.find("truncated"); it != j.end() && it->is_boolean() && it->get<bool>()) c.hit_limit = true;
  return c;
}

}  // namespace

std::string CleanAnswer(std::string_view content) {
  std::string text = TrimSpace(content);
  for (auto label : kAnswerLabels) {
    if (text.starts_with(label)) text = TrimSpace(std::string_view(text).substr(label.size()));
  }
  return text;
}

int PredictLimit(std::size_t text_bytes) {
  return static_cast<int>(std::clamp<std::size_t>(text_bytes * 2, 256, 512));
}

Routing LLMService::ResolveRouting(const FormatContext& context) {
  std::shared_ptr<SettingsProvider> settings;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
  }
  return llm::ResolveRouting(settings.get(), context);
}

std::string LLMService::ResolveEffectivePersonality(const FormatContext& context) {
  return ResolveRouting(context).personality;
}

std::string LLMService::BuildSmartPrompt(const std::string& text, const FormatContext& context) {
  std::shared_ptr<SettingsProvider> settings;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
  }
  return llm::BuildSmartPrompt(settings.get(), text, context);
}

Result<FormatResult> LLMService::Polish(const std::string& text, const std::vector<std::string>& languages) {
  FormatContext context;
  context.AppCategory = "general";
  context.UserLanguages = languages;
  return Format(text, context);
}

Result<FormatResult> LLMService::Format(const std::string& text, const FormatContext& caller_context) {
  FormatResult result;
  if (ResolveEffectivePersonality(caller_context) == "original") {
    result.Text = text;
    return result;
  }
  if (!IsInstalled()) return Fail("LLM not installed");

  FormatTimings& timings = result.Timings;
  {
    std::lock_guard lock(mu_);
    timings.WasServerCold = !is_running_;
  }

  auto started_at = Clock::now();
  if (auto started = EnsureServerRunning(); !started) return FailWrap("failed to start LLM server", started.error());
  timings.ServerStartupMs = WholeMs(Clock::now() - started_at);

  {
    std::lock_guard lock(mu_);
    last_used_ = Clock::now();
    ResetIdleTimerLocked();
  }

  FormatContext context = caller_context;
  auto detect_at = Clock::now();
  if (std::string code = DetectLanguage(text); !code.empty()) context.DetectedLanguage = code;
  timings.LangDetectMs = WholeMs(Clock::now() - detect_at);

  auto build_at = Clock::now();
  std::string prompt = BuildSmartPrompt(text, context);
  timings.PromptBuildMs = WholeMs(Clock::now() - build_at);

  // The keys of a plain nlohmann::json object are written in alphabetical order.
  nlohmann::json request = {
      {"cache_prompt", true},
      {"enable_thinking", false},
      {"id_slot", 0},
      {"min_p", 0.0},
      {"n_predict", PredictLimit(text.size())},
      {"presence_penalty", 0.0},
      {"prompt", prompt},
      {"stop", nlohmann::json::array({"<|im_end|>"})},
      {"temperature", 0.7},
      {"top_k", 20},
      {"top_p", 0.8},
  };
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto request_at = Clock::now();
  {
    std::lock_guard lock(mu_);
    ++active_requests_;
  }
  HttpAnswer answer = HttpExchange("http://127.0.0.1:" + std::to_string(config_.port) + "/completion", &body,
                                   config_.request_timeout);
  {
    // The server was in use until the answer arrived.
    std::lock_guard lock(mu_);
    --active_requests_;
    last_used_ = Clock::now();
  }
  if (!answer.got_status) return FailWrap("failed to request LLM", answer.error);
  if (answer.code != 200) return Fail("LLM returned status: " + answer.status_text);
  if (!answer.error.empty()) return FailWrap("failed to read response", answer.error);
  timings.HttpRoundtripMs = WholeMs(Clock::now() - request_at);

  auto decoded = DecodeCompletion(answer.body);
  if (!decoded) return FailWrap("failed to decode response", decoded.error());
  timings.PromptMs = decoded->prompt_ms;
  timings.PredictMs = decoded->predicted_ms;
  timings.PromptTokPerSec = decoded->prompt_per_second;
  timings.PredictTokPerSec = decoded->predicted_per_second;
  timings.TokensCached = decoded->tokens_cached;
  timings.TokensEvaluated = decoded->tokens_evaluated;

  // Half a text or none at all is never handed on: the caller falls back to the plain text.
  if (decoded->hit_limit) return Fail("response truncated");
  result.Text = CleanAnswer(decoded->content);
  if (result.Text.empty()) return Fail("empty response");
  return result;
}

}  // namespace velto::llm
