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

Result<settings::Settings> SettingsOps::UpdateSettings(SettingsChange change) {
  auto store = core_.AwaitSettings();
  if (!store) return GetSettings();
  // Compare, save and restart as one step: a concurrent save or registration waits.
  std::lock_guard update(core_.HotkeySettingsMutex());

  // The change is applied to the record as stored, under the store's lock: a page never writes
  // back a copy it read earlier over what another operation stored since.
  settings::Settings before;
  settings::Settings s;
  auto saved = store->Update([&](settings::Settings& stored) {
    before = stored;
    // The argument was checked when it was decoded; its keys decode the same way again.
    static_cast<void>(settings::DecodeSettingsJson(change.fields, stored));
    s = stored;
  });

  // The dictation language follows the languages when they no longer hold it (also when only
  // the file could not be written: the store keeps the change in memory).
  if (change.fields.contains("languages") && !s.Languages.empty()) {
    std::string selected = core_.SelectedLanguage();
    if (std::find(s.Languages.begin(), s.Languages.end(), selected) == s.Languages.end()) {
      core_.SetSelectedLanguage(s.Languages.front());
    }
  }
  if (!saved) return std::unexpected(saved.error());

  bool hotkey_changed = before.Hotkey != s.Hotkey || before.HandsFreeHotkey != s.HandsFreeHotkey;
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
  return s;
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
