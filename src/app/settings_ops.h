// The settings and the dictation languages, as pages read and change them: the whole record,
// the in-memory dictation language, and the configured languages.
#pragma once

#include <string>
#include <vector>

#include "app/core.h"
#include "app/hotkey_ops.h"
#include "settings/settings.h"
#include "util/error.h"
#include "util/json.h"

namespace velto::app {

// A change of the settings record as a page sends it: the keys it changes with their new values
// (as in settings.json); the keys it leaves out keep their stored values.
struct SettingsChange {
  Json fields;
};

class SettingsOps : public AppPart {
 public:
  SettingsOps(AppCore& core, HotkeyOps& hotkeys) : AppPart(core), hotkeys_(hotkeys) {}

  // Bound operations.
  // The store's copy of the record; without the store, ["English"] and otherwise empty.
  settings::Settings GetSettings();
  // Applies the change to the stored record under the store's lock and saves it, so that what
  // another operation stored meanwhile (the automatic context, the model choice, the tray's
  // override) stays; answers the record stored. Registers the hotkeys again when one changed
  // and hands a changed unload time-out to the speech service once they are registered.
  // Without the store nothing is done (the answer is GetSettings's). Serialised with every
  // other save and hotkey registration by AppCore::HotkeySettingsMutex.
  Result<settings::Settings> UpdateSettings(SettingsChange change);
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
