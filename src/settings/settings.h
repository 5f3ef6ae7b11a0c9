// The settings store: the user's settings record, held in memory and mirrored in
// ~/.velto/settings.json.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velto::settings {

// A list or table that may hold no value at all (JSON null), as distinct from an empty one.
// It is used like its container; a null one reads as empty. A default-constructed or assigned
// one is present; Null() makes a null one. Adding anything makes it present.
template <class C>
class Nullable : public C {
 public:
  Nullable() = default;
  Nullable(const C& value) : C(value) {}  // NOLINT: implicit on purpose
  Nullable(C&& value) : C(std::move(value)) {}  // NOLINT
  Nullable(std::initializer_list<typename C::value_type> init) : C(init) {}

  static Nullable Null() {
    Nullable n;
    n.null_ = true;
    return n;
  }

  bool is_null() const { return null_ && this->empty(); }
  // Empties the container and marks it null.
  void set_null() {
    this->clear();
    null_ = true;
  }
  // Marks it present (an empty container is then written as [] or {}).
  void set_present() { null_ = false; }

  C& value() { return *this; }
  const C& value() const { return *this; }

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return a.is_null() == b.is_null() && static_cast<const C&>(a) == static_cast<const C&>(b);
  }

 private:
  bool null_ = false;
};

using TextList = Nullable<std::vector<std::string>>;
using TextTable = Nullable<std::map<std::string, std::string>>;

// Idle unload policy of the speech model. The store keeps any text; the recognition service
// understands "never", "immediately", "30s", "1m" and "5m".
using ModelUnloadTimeout = std::string;

// Older per-category prompt.
struct CustomPrompt {
  bool Enabled = false;        // "enabled"
  std::string Instruction;     // "instruction"
  bool operator==(const CustomPrompt&) const = default;
};

// Prompt settings of one category ("email", ...) or one application ("app:" + bundle id).
struct CategoryPromptSettings {
  std::string SelectedPersonality;                    // "selectedPersonality"; empty reads as "original"
  TextTable CustomPrompts = TextTable::Null();        // "customPrompts": personality id -> prompt; null when absent
  bool operator==(const CategoryPromptSettings&) const = default;
};

using CustomPromptTable = Nullable<std::map<std::string, CustomPrompt>>;
using CategoryPromptTable = Nullable<std::map<std::string, CategoryPromptSettings>>;

// The persisted settings record. Fields are in file key order; the comment gives the key.
struct Settings {
  TextList Languages{"English"};                           // "languages"
  bool AutoDetect = false;                                 // "autoDetect"
  std::string Hotkey = "Ctrl+Shift+Space";                 // "hotkey"
  std::string HandsFreeHotkey = "Ctrl+Shift+Enter";        // "handsFreeHotkey"
  bool FilterFillerWords = true;                           // "filterFillerWords"
  bool CollapseStutters = true;                            // "collapseStutters"
  TextList CustomWords;                                    // "customWords", [] by default
  double WordCorrectionThreshold = 0.4;                    // "wordCorrectionThreshold"
  ::velto::settings::ModelUnloadTimeout ModelUnloadTimeout = "never";  // "modelUnloadTimeout"
  std::string ModelSelectionMode;                          // "modelSelectionMode": "", "auto", "manual"
  std::string AutoRecommendedModel;                        // "autoRecommendedModel"
  std::string ActiveWhisperModel;                          // "activeWhisperModel"
  CustomPromptTable CustomPrompts = CustomPromptTable::Null();  // "customPrompts", left out when empty
  ::velto::settings::CategoryPromptTable CategoryPromptSettings =
      ::velto::settings::CategoryPromptTable::Null();     // "categoryPromptSettings", left out when empty
  bool DisableAutoContext = false;                         // "disableAutoContext"
  std::string DefaultCategory;                             // "defaultCategory"; empty reads as "general"
  TextTable AppPresetAssignments = TextTable::Null();      // "appPresetAssignments", left out when empty
  std::string ActivePresetOverride;                        // "activePresetOverride", left out when empty

  bool operator==(const Settings&) const = default;
};

// The record with every text empty, every switch false, every number zero and every list and
// table null: what a document is decoded into when it stands for a whole record of its own,
// so that a key it leaves out reads as empty rather than as the default.
Settings ZeroSettings();

// The record as a JSON object: keys in field order, table keys in ascending byte order, the
// keys marked "left out when empty" absent while empty, null for a null list or prompt table.
Json ToJson(const Settings& s);
Json ToJson(const CategoryPromptSettings& c);

// The record as the bytes of settings.json: two-space indentation, no final newline.
std::string EncodeSettings(const Settings& s);

// Decodes a document over a record: a key present replaces the field, an absent key leaves
// it, unknown keys are ignored, null leaves a text, number or boolean unchanged and empties a
// list or table (making it null). A value of the wrong type for a key leaves that field
// unchanged while the other keys are still decoded, and an error is returned. Text that is
// not JSON changes nothing and is an error. Invalid UTF-8 inside texts is read as U+FFFD.
Status DecodeSettings(std::string_view text, Settings& into);
Status DecodeSettingsJson(const Json& doc, Settings& into);

class SettingsService;

// Creates the store over `data_dir` (empty: ~/.velto): makes the directory (0700), loads the
// file, writes the defaults when there is none. Fails without a home directory, without the
// data directory, or when the defaults cannot be written. A file that cannot be read or
// decoded (or is larger than 8 MiB) is logged and kept on disk; the store then runs on the
// defaults (with the keys that did decode) and moves the file aside as
// "settings.json.corrupt-<UTC time>" before its first write. Temporary files an earlier
// process left behind are removed; every write goes through a temporary file of its own.
Result<std::unique_ptr<SettingsService>> NewSettingsService(std::filesystem::path data_dir = {});

class SettingsService {
 public:
  // Data directory, normally ~/.velto.
  explicit SettingsService(std::filesystem::path data_dir);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  const std::filesystem::path& settings_path() const { return settings_path_; }

  // Reads the file over the record in memory, then fills empty hotkeys (construction only).
  Status Load();
  // Writes the record to the file (construction only).
  Status Save();

  // A copy of the whole record; its lists and tables are the caller's own.
  Settings GetSettings() const;
  // Replaces the whole record with a copy of the given one and writes the file.
  Status UpdateSettings(const Settings& settings);
  // Applies a change to the record under the write lock and writes the file, so concurrent
  // read-modify-write callers never lose each other's changes. The change must only edit the
  // record: it must not call back into the store or into another service. When writing fails
  // the change stays in memory and the error is returned, as for every setter.
  Status Update(const std::function<void(Settings&)>& change);

  std::vector<std::string> GetLanguages() const;
  Status SetLanguages(const std::vector<std::string>& languages);

  // (instruction, enabled)
  std::pair<std::string, bool> GetCustomPrompt(std::string_view category) const;
  CategoryPromptSettings GetCategoryPromptSettings(std::string_view category) const;
  std::string GetSelectedPersonality(std::string_view category) const;
  // (prompt, exists)
  std::pair<std::string, bool> GetCustomPersonalityPrompt(std::string_view category,
                                                          std::string_view personality) const;
  Status SetCategoryPersonality(std::string_view category, std::string_view personality);
  Status SetCategoryPersonalityPrompt(std::string_view category, std::string_view personality,
                                      std::string_view prompt);
  Status ResetCategoryPersonalityPrompt(std::string_view category, std::string_view personality);

  bool GetDisableAutoContext() const;
  Status SetDisableAutoContext(bool disable);
  std::string GetDefaultCategory() const;
  Status SetDefaultCategory(std::string_view category);

  std::string GetActiveOverridePersonality() const;
  Status SetActiveOverridePersonality(std::string_view personality);

  std::map<std::string, std::string> GetAllAppContexts() const;
  std::string GetAppContext(std::string_view bundle_id) const;
  bool HasAppContext(std::string_view bundle_id) const;
  Status AddAppContext(std::string_view bundle_id);
  Status RemoveAppContext(std::string_view bundle_id);

 private:
  friend Result<std::unique_ptr<SettingsService>> NewSettingsService(std::filesystem::path);

  // Load's work under the held lock; `missing` tells a file that does not exist.
  Status LoadLocked(bool& missing);
  // Encodes the record and writes the file; the caller holds mu_ exclusively.
  Status WriteLocked();

  mutable std::shared_mutex mu_;
  std::filesystem::path settings_path_;
  Settings settings_;
  // The file could not be read or decoded at start; it is moved aside before the first write.
  bool keep_unreadable_ = false;
};

}  // namespace velto::settings
