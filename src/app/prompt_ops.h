// Prompt settings and the text-refinement tables: categories, personalities, application
// contexts. Forwards to the settings store; the tables are the fixed ones of text refinement.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/core.h"
#include "llm/tables.h"
#include "settings/settings.h"

namespace velto::app {

class PromptOps : public AppPart {
 public:
  using AppPart::AppPart;

  // Prompt routing. Without the settings store the getters answer false, "general", "" and {},
  // and the setters succeed without doing anything.
  bool GetDisableAutoContext();
  Status SetDisableAutoContext(bool disable);
  std::string GetDefaultCategory();
  Status SetDefaultCategory(std::string category);
  std::string GetActiveOverridePersonality();
  // Stores the override only: no event, no tray rebuild.
  Status SetActiveOverridePersonality(std::string personality);
  std::map<std::string, std::string> GetAllAppContexts();
  Status AddAppContext(std::string bundle_id);
  Status RemoveAppContext(std::string bundle_id);

  // Prompt settings. Without the settings store the getters answer "original" with no prompt
  // table and {}, and the setters fail with "settings service not initialized".
  settings::CategoryPromptSettings GetCategoryPromptSettings(std::string category);
  std::map<std::string, settings::CategoryPromptSettings> GetAllCategoryPromptSettings();
  Status SetCategoryPersonality(std::string category, std::string personality);
  Status SetCategoryPersonalityPrompt(std::string category, std::string personality, std::string prompt);
  Status ResetCategoryPersonalityPrompt(std::string category, std::string personality);
  // Removes the category's older custom prompt in one change of the store (a setter running
  // at the same time is never undone) and writes the file, also when there was none.
  Status ResetPromptToDefault(std::string category);

  // The tables of text refinement, as they are.
  const llm::PromptTable& GetDefaultPrompts();
  const llm::CategoryTable& GetCategoryInfo();
  const std::vector<std::string>& GetCategoryOrder();
  const llm::PersonalityTable& GetPersonalityInfo();
  const std::vector<std::string>& GetPersonalityOrder();
  const llm::PersonalityPromptTable& GetDefaultPersonalityPrompts();

 private:
  // `forward` given the settings store once start-up made it; `absent` without it.
  template <class R, class F>
  R WithSettings(R absent, F&& forward);
};

}  // namespace velto::app
