#include "app/settings_ops.h"

#include <algorithm>
#include <utility>

#include "logging/log.h"

namespace velto::app {

settings::Settings SettingsOps::GetSettings() {
  if (auto store = core_.AwaitSettings()) return store->GetSettings();
  settings::Settings none = settings::ZeroSettings();
  none.Languages = settings::TextList{"English"};
  return none;
}

Status SettingsOps::UpdateSettings(settings::Settings s) {
  auto store = core_.AwaitSettings();
  if (!store) return Ok();
  // Compare, save and restart as one step: a concurrent save or registration waits.
  std::lock_guard update(core_.HotkeySettingsMutex());

  // The dictation language follows the languages when they no longer hold it.
  if (!s.Languages.empty()) {
    std::string selected = core_.SelectedLanguage();
    if (std::find(s.Languages.begin(), s.Languages.end(), selected) == s.Languages.end()) {
      core_.SetSelectedLanguage(s.Languages.front());
    }
  }

  settings::Settings before = store->GetSettings();
  bool hotkey_changed = before.Hotkey != s.Hotkey || before.HandsFreeHotkey != s.HandsFreeHotkey;
  if (auto saved = store->UpdateSettings(s); !saved) return saved;

  if (hotkey_changed) {
    std::string hotkey = s.Hotkey.empty() ? kDefaultHotkey : s.Hotkey;
    std::string hands_free = s.HandsFreeHotkey.empty() ? kDefaultHandsFreeHotkey : s.HandsFreeHotkey;
    if (auto restarted = hotkeys_.Restart(hotkey, hands_free); !restarted) {
      logging::Warn("failed to restart global hotkey", {{"error", restarted.error()}});
      return FailWrap("failed to restart hotkey", restarted.error());
    }
    logging::Info("hotkeys updated", {{"hotkey", hotkey}, {"handsFreeHotkey", hands_free}});
  }

  if (before.ModelUnloadTimeout != s.ModelUnloadTimeout) {
    core_.Deps().recognition->SetUnloadTimeout(s.ModelUnloadTimeout);
    logging::Info("model unload timeout updated", {{"timeout", s.ModelUnloadTimeout}});
  }
  return Ok();
}

void SettingsOps::SetSelectedLanguage(std::string language) { core_.SetSelectedLanguage(std::move(language)); }

std::vector<std::string> SettingsOps::GetUserLanguages() {
  if (auto store = core_.AwaitSettings()) return store->GetLanguages();
  return {"English"};
}

Status SettingsOps::SetUserLanguages(settings::TextList languages) {
  auto store = core_.AwaitSettings();
  if (!store) return Ok();
  // Through the record itself, so that a null list is stored as null.
  return store->Update([&](settings::Settings& s) { s.Languages = std::move(languages); });
}

}  // namespace velto::app
