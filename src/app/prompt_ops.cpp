/*
 * Forwards each prompt-setting read or write to the settings store through WithSettings, which
 * waits for the store and returns a fixed fallback when start-up left none. The refinement tables
 * come straight from the llm library and never touch the store. The routing setters fall back to a
 * plain success and the prompt-setting setters to the NoSettings failure, so the fallback each
 * method passes decides what a caller sees before the store exists.
 */
#include "app/prompt_ops.h"

namespace velto::app {
namespace {

// One failure shared by the prompt-setting setters; the routing setters pass a default Status
// instead, which counts as success.
Status NoSettings() { return Fail("settings service not initialized"); }

}  // namespace

template <class R, class F>
R PromptOps::WithSettings(R absent, F&& forward) {
  auto store = core_.AwaitSettings();
  // The fallback is built by the caller before this check, so it is constructed even when the
  // store exists (for NoSettings, a Fail); forward runs only with a live store.
  if (!store) return absent;
  return forward(*store);
}

bool PromptOps::GetDisableAutoContext() {
  return WithSettings(false, [](auto& store) { return store.GetDisableAutoContext(); });
}

Status PromptOps::SetDisableAutoContext(bool disable) {
  // Getter lambdas capture nothing; setter lambdas capture by reference to pass the by-value
  // argument on to the store.
  return WithSettings(Status(), [&](auto& store) { return store.SetDisableAutoContext(disable); });
}

std::string PromptOps::GetDefaultCategory() {
  return WithSettings(std::string("general"), [](auto& store) { return store.GetDefaultCategory(); });
}

Status PromptOps::SetDefaultCategory(std::string category) {
  return WithSettings(Status(), [&](auto& store) { return store.SetDefaultCategory(category); });
}

std::string PromptOps::GetActiveOverridePersonality() {
  return WithSettings(std::string(), [](auto& store) { return store.GetActiveOverridePersonality(); });
}

Status PromptOps::SetActiveOverridePersonality(std::string personality) {
  return WithSettings(Status(), [&](auto& store) { return store.SetActiveOverridePersonality(personality); });
}

std::map<std::string, std::string> PromptOps::GetAllAppContexts() {
  return WithSettings(std::map<std::string, std::string>(), [](auto& store) { return store.GetAllAppContexts(); });
}

Status PromptOps::AddAppContext(std::string bundle_id) {
  return WithSettings(Status(), [&](auto& store) { return store.AddAppContext(bundle_id); });
}

Status PromptOps::RemoveAppContext(std::string bundle_id) {
  return WithSettings(Status(), [&](auto& store) { return store.RemoveAppContext(bundle_id); });
}

settings::CategoryPromptSettings PromptOps::GetCategoryPromptSettings(std::string category) {
  // Designated initialiser: every field other than SelectedPersonality keeps its default value.
  return WithSettings(settings::CategoryPromptSettings{.SelectedPersonality = "original"},
                      [&](auto& store) { return store.GetCategoryPromptSettings(category); });
}

std::map<std::string, settings::CategoryPromptSettings> PromptOps::GetAllCategoryPromptSettings() {
  // GetSettings hands out copies: nothing answered here is shared with the store.
  return WithSettings(std::map<std::string, settings::CategoryPromptSettings>(),
                      [](auto& store) { return store.GetSettings().CategoryPromptSettings.value(); });
}

Status PromptOps::SetCategoryPersonality(std::string category, std::string personality) {
  return WithSettings(NoSettings(), [&](auto& store) { return store.SetCategoryPersonality(category, personality); });
}

Status PromptOps::SetCategoryPersonalityPrompt(std::string category, std::string personality,
                                               std::string prompt) {
  return WithSettings(NoSettings(), [&](auto& store) {
    return store.SetCategoryPersonalityPrompt(category, personality, prompt);
  });
}

Status PromptOps::ResetCategoryPersonalityPrompt(std::string category, std::string personality) {
  return WithSettings(NoSettings(), [&](auto& store) {
    return store.ResetCategoryPersonalityPrompt(category, personality);
  });
}

Status PromptOps::ResetPromptToDefault(std::string category) {
  return WithSettings(NoSettings(), [&](auto& store) {
    // Unlike its neighbours, this method edits the record directly in an Update callback rather
    // than calling a named store setter.
    return store.Update([&category](settings::Settings& s) { s.CustomPrompts.erase(category); });
  });
}

// These getters never use core_, so they give the same answer before and after the settings store
// exists.
const llm::PromptTable& PromptOps::GetDefaultPrompts() { return llm::DefaultPromptInstructions(); }

const llm::CategoryTable& PromptOps::GetCategoryInfo() { return llm::CategoryInfo(); }

const std::vector<std::string>& PromptOps::GetCategoryOrder() { return llm::CategoryOrder(); }

const llm::PersonalityTable& PromptOps::GetPersonalityInfo() { return llm::PersonalityInfo(); }

const std::vector<std::string>& PromptOps::GetPersonalityOrder() { return llm::PersonalityOrder(); }

const llm::PersonalityPromptTable& PromptOps::GetDefaultPersonalityPrompts() {
  return llm::DefaultPersonalityPrompts();
}

}  // namespace velto::app
