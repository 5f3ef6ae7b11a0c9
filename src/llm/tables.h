// The fixed vocabulary of text refinement: personalities, categories, their display rows and
// orders, and the built-in instruction texts. Built once at start, never changed afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace velto::llm {

// One display row of a personality.
struct PersonalityMeta {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string ImageURL;
};

// One display row of a category.
struct CategoryMeta {
  std::string Name;
  std::string Description;
  std::string Icon;
};

using PersonalityTable = std::map<std::string, PersonalityMeta>;
using CategoryTable = std::map<std::string, CategoryMeta>;
// category key -> personality id -> instruction text.
using PersonalityPromptTable = std::map<std::string, std::map<std::string, std::string>>;
// category key -> instruction text.
using PromptTable = std::map<std::string, std::string>;

// Personality id -> display row ("original", "excited", "formal", "casual", "custom").
const PersonalityTable& PersonalityInfo();
// Display order of the personalities.
const std::vector<std::string>& PersonalityOrder();
// Category key -> display row ("email", "messaging", "notes", "coding", "general").
const CategoryTable& CategoryInfo();
// Display order of the categories.
const std::vector<std::string>& CategoryOrder();
// The default instruction of every category and personality (25 cells; "original" and
// "custom" hold the empty text).
const PersonalityPromptTable& DefaultPersonalityPrompts();
// The default instruction of every category: the cell of its default personality.
const PromptTable& DefaultPromptInstructions();

// JSON forms handed to the web interface (objects keyed in ascending byte order).
Json ToJson(const PersonalityMeta& meta);
Json ToJson(const CategoryMeta& meta);
Json PersonalityInfoJson();
Json PersonalityOrderJson();
Json CategoryInfoJson();
Json CategoryOrderJson();
Json DefaultPersonalityPromptsJson();
Json DefaultPromptInstructionsJson();

}  // namespace velto::llm
