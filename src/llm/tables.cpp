#include "llm/tables.h"

namespace velto::llm {
namespace {

struct PromptCell {
  const char* category;
  const char* personality;
  const char* text;
};

// The 15 written cells; "original" and "custom" are empty in every category.
constexpr PromptCell kPromptCells[] = {
    {"email", "excited", "Format this text as an enthusiastic email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use an upbeat, friendly email structure with a warm greeting and positive closing\n- Add appropriate enthusiasm while keeping professionalism\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"email", "formal", "Format this text as an email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use a formal email structure with a greeting, body, and short signature\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"email", "casual", "Format this text as a casual email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use a relaxed, friendly tone without being too formal\n- Keep it brief and conversational\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"messaging", "excited", "Format this text as an enthusiastic chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Add positive energy and friendly enthusiasm\n- Keep the same meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"messaging", "formal", "Format this text as a professional chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it polite and work-appropriate\n- Keep the same meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"messaging", "casual", "Format this text as a casual chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep the same meaning as the Text to improve\n- Improve the writing of the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "excited", "Format this text as clear, engaging notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use bullet points if the text to improve says it\n- Add emphasis to key points where appropriate\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "formal", "Format this text as clear notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use bullet points if the text to improve says it\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "casual", "Format this text as quick notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it brief and easy to scan\n- Use bullet points if the text to improve says it\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"coding", "excited", "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use clear, helpful language with encouraging tone\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"coding", "formal", "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use precise technical language and clear structure\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"coding", "casual", "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use concise, developer-friendly language\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"general", "excited", "Polish this text with enthusiasm by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Add positive, engaging tone while keeping the message clear\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
    {"general", "formal", "Polish this text by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
    {"general", "casual", "Polish this text with a relaxed tone by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it conversational and natural\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
};

PersonalityPromptTable BuildPersonalityPrompts() {
  PersonalityPromptTable table;
  for (const auto& category : CategoryOrder()) {
    for (const auto& personality : PersonalityOrder()) table[category][personality] = "";
  }
  for (const auto& cell : kPromptCells) table[cell.category][cell.personality] = cell.text;
  return table;
}

PromptTable BuildPromptInstructions() {
  const auto& cells = DefaultPersonalityPrompts();
  return {
      {"email", cells.at("email").at("formal")},
      {"messaging", cells.at("messaging").at("casual")},
      {"notes", cells.at("notes").at("formal")},
      {"coding", cells.at("coding").at("formal")},
      {"general", cells.at("general").at("formal")},
  };
}

}  // namespace

const PersonalityTable& PersonalityInfo() {
  static const PersonalityTable table = {
      {"original", {"original", "Original", "Raw transcription, no formatting", "/images/personalities/original.mp4"}},
      {"excited", {"excited", "Excited", "Enthusiastic and upbeat", "/images/personalities/excited.mp4"}},
      {"formal", {"formal", "Formal", "Professional and polished", "/images/personalities/formal.mp4"}},
      {"casual", {"casual", "Casual", "Relaxed and conversational", "/images/personalities/casual.mp4"}},
      {"custom", {"custom", "Custom", "Your own personality", "/images/personalities/custom.mp4"}},
  };
  return table;
}

const std::vector<std::string>& PersonalityOrder() {
  static const std::vector<std::string> order = {"original", "excited", "formal", "casual", "custom"};
  return order;
}

const CategoryTable& CategoryInfo() {
  static const CategoryTable table = {
      {"email", {"Email", "Formal emails and professional correspondence", "Mail"}},
      {"messaging", {"Messaging", "Chat apps like Slack, Discord, Teams", "MessageSquare"}},
      {"notes", {"Notes", "Note-taking apps like Notion, Obsidian", "StickyNote"}},
      {"coding", {"Coding", "Code editors and IDEs", "Code"}},
      {"general", {"General", "Default for all other apps", "FileText"}},
  };
  return table;
}

const std::vector<std::string>& CategoryOrder() {
  static const std::vector<std::string> order = {"email", "messaging", "notes", "coding", "general"};
  return order;
}

const PersonalityPromptTable& DefaultPersonalityPrompts() {
  static const PersonalityPromptTable table = BuildPersonalityPrompts();
  return table;
}

const PromptTable& DefaultPromptInstructions() {
  static const PromptTable table = BuildPromptInstructions();
  return table;
}

Json ToJson(const PersonalityMeta& meta) {
  Json j = Json::object();
  j["id"] = meta.ID;
  j["name"] = meta.Name;
  j["description"] = meta.Description;
  j["imageUrl"] = meta.ImageURL;
  return j;
}

Json ToJson(const CategoryMeta& meta) {
  Json j = Json::object();
  j["name"] = meta.Name;
  j["description"] = meta.Description;
  j["icon"] = meta.Icon;
  return j;
}

Json PersonalityInfoJson() {
  Json j = Json::object();
  for (const auto& [id, meta] : PersonalityInfo()) j[id] = ToJson(meta);
  return j;
}

Json PersonalityOrderJson() { return Json(PersonalityOrder()); }

Json CategoryInfoJson() {
  Json j = Json::object();
  for (const auto& [key, meta] : CategoryInfo()) j[key] = ToJson(meta);
  return j;
}

Json CategoryOrderJson() { return Json(CategoryOrder()); }

Json DefaultPersonalityPromptsJson() {
  Json j = Json::object();
  for (const auto& [category, row] : DefaultPersonalityPrompts()) {
    Json cells = Json::object();
    for (const auto& [personality, text] : row) cells[personality] = text;
    j[category] = std::move(cells);
  }
  return j;
}

Json DefaultPromptInstructionsJson() {
  Json j = Json::object();
  for (const auto& [category, text] : DefaultPromptInstructions()) j[category] = text;
  return j;
}

}  // namespace velto::llm
