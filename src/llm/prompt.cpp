#include "llm/prompt.h"

#include "llm/language.h"
#include "llm/tables.h"

namespace velto::llm {
namespace {

constexpr std::string_view kSystemHead =
    "<|im_start|>system\nYou are a world class communicator and your job is to improve the "
    "writing of messages following the user's instructions attentively. ";
constexpr std::string_view kSystemTail = "<|im_end|>";
constexpr std::string_view kGenericLanguageInstruction =
    "Always respond in the language of the text you have to improve.";

std::string OtherLanguageInstruction(std::string_view code) {
  std::string text = "IMPORTANT: The input is in language code '";
  text += code;
  text += "'. You MUST respond in the SAME language. NEVER translate to English.";
  return text;
}

}  // namespace

std::string NormalizeCategory(std::string_view category) {
  if (category == "chat") return "messaging";
  if (category == "code") return "coding";
  if (category == "email" || category == "messaging" || category == "notes" ||
      category == "coding" || category == "general") {
    return std::string(category);
  }
  // "document", "texteditor", "browser", the empty text and anything else.
  return "general";
}

Routing ResolveRouting(SettingsProvider* settings, const FormatContext& context) {
  const std::string category = NormalizeCategory(context.AppCategory);
  if (settings == nullptr) return {"original", category, category};

  std::string override_personality = settings->GetActiveOverridePersonality();
  if (!override_personality.empty()) return {std::move(override_personality), "override", "general"};

  std::string key = category;
  bool app_key = false;
  if (!context.AppBundleID.empty() && settings->HasAppContext(context.AppBundleID)) {
    key = "app:" + context.AppBundleID;
    app_key = true;
  }
  std::string personality = settings->GetSelectedPersonality(key);
  if (personality.empty()) personality = "original";
  return {std::move(personality), key, app_key ? "general" : category};
}

std::string GetDefaultPersonalityPrompt(std::string_view category, std::string_view personality) {
  const auto& table = DefaultPersonalityPrompts();
  if (auto row = table.find(std::string(category)); row != table.end()) {
    if (auto cell = row->second.find(std::string(personality)); cell != row->second.end()) {
      return cell->second;
    }
  }
  if (auto row = table.find("general"); row != table.end()) {
    if (auto cell = row->second.find("formal"); cell != row->second.end()) return cell->second;
  }
  const auto& defaults = DefaultPromptInstructions();
  if (auto it = defaults.find("general"); it != defaults.end()) return it->second;
  return "";
}

std::string GetSystemMessage(const std::vector<std::string>& /*languages*/, std::string_view code) {
  std::string instruction;
  const auto& table = LanguageInstructions();
  if (auto it = table.find(std::string(code)); it != table.end()) {
    instruction = it->second;
  } else if (code.empty() || code == "en") {
    instruction = kGenericLanguageInstruction;
  } else {
    instruction = OtherLanguageInstruction(code);
  }
  std::string turn(kSystemHead);
  turn += instruction;
  turn += kSystemTail;
  return turn;
}

std::string GetAssistantPrefix(std::string_view code) {
  const auto& table = AssistantPrefixes();
  if (auto it = table.find(std::string(code)); it != table.end()) return it->second;
  return "";
}

std::string BuildPromptWithInstruction(std::string_view text, std::string_view instruction,
                                       const FormatContext& context) {
  std::string prompt = GetSystemMessage(context.UserLanguages, context.DetectedLanguage);
  prompt += "<|im_start|>user\n";
  prompt += instruction;
  prompt += "\n\nText to improve:\n";
  prompt += text;
  prompt += "<|im_end|>\n<|im_start|>assistant\n";
  prompt += GetAssistantPrefix(context.DetectedLanguage);
  return prompt;
}

std::string BuildSmartPrompt(SettingsProvider* settings, std::string_view text,
                             const FormatContext& context) {
  const Routing routing = ResolveRouting(settings, context);
  std::string instruction;
  bool have_custom = false;
  if (settings != nullptr) {
    PromptLookup custom = settings->GetCustomPersonalityPrompt(routing.prompt_category, routing.personality);
    if (custom.found && !custom.text.empty()) {
      instruction = std::move(custom.text);
      have_custom = true;
    }
  }
  if (!have_custom) instruction = GetDefaultPersonalityPrompt(routing.default_category, routing.personality);
  return BuildPromptWithInstruction(text, instruction, context);
}

}  // namespace velto::llm
