// Records of text refinement shared with the application core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace velto::llm {

// What the core knows about the target of a text.
struct FormatContext {
  std::string AppName;
  std::string AppBundleID;
  std::string AppCategory;
  std::vector<std::string> UserLanguages;
  std::string DetectedLanguage;  // ISO 639-1; filled by Format on its own copy
};

// Per-request timings, in whole milliseconds (truncated) where they are durations.
struct FormatTimings {
  double ServerStartupMs = 0;
  double LangDetectMs = 0;
  double PromptBuildMs = 0;
  double HttpRoundtripMs = 0;
  double PromptMs = 0;
  double PredictMs = 0;
  double PromptTokPerSec = 0;
  double PredictTokPerSec = 0;
  std::int64_t TokensCached = 0;
  std::int64_t TokensEvaluated = 0;
  bool WasServerCold = false;
};

struct FormatResult {
  std::string Text;
  FormatTimings Timings;
};

// Install and run state of the local language model, for the web interface.
struct LLMStatus {
  bool ModelInstalled = false;
  bool ServerInstalled = false;
  bool ServerRunning = false;
  std::string ModelName;
  std::string ModelSize;
  std::string ModelPath;
};

Json ToJson(const LLMStatus& status);

// A file size as the model lists show it: "2.3 GB" from 1024 MB on, else "547 MB" (in units of
// 1024, as the speech-model catalog gives its sizes).
std::string SizeText(std::uintmax_t bytes);

}  // namespace velto::llm
