// What text refinement reads from the settings store. The store implements it (through an
// adapter owned by the application); refinement never writes settings.
#pragma once

#include <string>

namespace velto::llm {

// A stored prompt text and whether one was found.
struct PromptLookup {
  std::string text;
  bool found = false;
};

class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;

  // The global personality override, or the empty text when none is active.
  virtual std::string GetActiveOverridePersonality() = 0;
  // The user's own instruction stored under a category or application key and a personality.
  virtual PromptLookup GetCustomPersonalityPrompt(const std::string& category,
                                                  const std::string& personality) = 0;
  // The older per-category prompt (instruction and its enabled flag).
  virtual PromptLookup GetCustomPrompt(const std::string& category) = 0;
  // The personality chosen for a category or application key.
  virtual std::string GetSelectedPersonality(const std::string& category) = 0;
  // Whether the application has prompt settings of its own.
  virtual bool HasAppContext(const std::string& bundle_id) = 0;
};

}  // namespace velto::llm
