// Prompt routing (which personality, under which key the user's own prompts are looked up)
// and prompt building in the model's chat format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/settings_provider.h"
#include "llm/types.h"

namespace velto::llm {

// The outcome of routing: the personality, the key of the user's own prompts ("override",
// "app:<bundle id>" or a category), and the category whose default row applies.
struct Routing {
  std::string personality;
  std::string prompt_category;
  std::string default_category;

  bool operator==(const Routing&) const = default;
};

// Maps an application category to one of the five prompt categories ("chat" -> "messaging",
// "code" -> "coding", anything unknown -> "general").
std::string NormalizeCategory(std::string_view category);

// Routing by global override, then application assignment, then category. `settings` may be
// null: then the personality is "original".
Routing ResolveRouting(SettingsProvider* settings, const FormatContext& context);

// The default instruction of a category and personality; unknown pairs fall back to the
// general / formal text. The "original" and "custom" cells are the empty text.
std::string GetDefaultPersonalityPrompt(std::string_view category, std::string_view personality);

// The system turn with the language instruction for a code (the language list is not used).
std::string GetSystemMessage(const std::vector<std::string>& languages, std::string_view code);

// The prefill that opens the answer for a code, empty when there is none.
std::string GetAssistantPrefix(std::string_view code);

// The complete prompt: system turn, user turn with instruction and text, open assistant turn.
std::string BuildPromptWithInstruction(std::string_view text, std::string_view instruction,
                                       const FormatContext& context);

// Routing, then the user's own instruction for the routed key and personality (when found
// and not empty) or the default one, then the complete prompt.
std::string BuildSmartPrompt(SettingsProvider* settings, std::string_view text,
                             const FormatContext& context);

}  // namespace velto::llm
