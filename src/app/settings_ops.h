// The settings and the dictation languages, as pages read and change them: the whole record,
// the in-memory dictation language, and the configured languages.
#pragma once

#include <string>
#include <vector>

#include "app/core.h"
#include "app/hotkey_ops.h"
#include "settings/settings.h"
#include "util/error.h"

namespace velto::app {

class SettingsOps : public AppPart {
 public:
  SettingsOps(AppCore& core, HotkeyOps& hotkeys) : AppPart(core), hotkeys_(hotkeys) {}

  // Bound operations.
  // The store's copy of the record; without the store, ["English"] and otherwise empty.
  settings::Settings GetSettings();
  // Saves the whole record; registers the hotkeys again when one changed and hands a changed
  // unload time-out to the speech service once they are registered. Without the store nothing
  // is done. Serialised with every other save and hotkey registration by
  // AppCore::HotkeySettingsMutex.
  Status UpdateSettings(settings::Settings s);
  // The language of the next dictation started by a hotkey; never saved.
  void SetSelectedLanguage(std::string language);
  // The configured languages; ["English"] without the store.
  std::vector<std::string> GetUserLanguages();
  // Replaces the configured languages (null stays null); without the store nothing is done.
  Status SetUserLanguages(settings::TextList languages);

 private:
  HotkeyOps& hotkeys_;
};

}  // namespace velto::app
