/*
 * Keeps the user's settings record in memory behind a shared mutex and mirrors changes into
 * settings.json under the data directory. NewSettingsService builds the store, clears stale
 * temporaries and loads the file. Getters then take the shared lock and return values. Setters
 * take the exclusive lock, edit the record and call WriteLocked while still holding it. A file
 * that failed to read or decode sets keep_unreadable_, and the next write moves it aside first.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "logging/log.h"
#include "util/fs.h"

namespace velto::settings {
namespace fs = std::filesystem;

namespace {
// These fill hotkey fields that a decoded file left empty, and they match the member initializers
// of Settings.
constexpr const char* kDefaultHotkey = "Ctrl+Shift+Space";
constexpr const char* kDefaultHandsFreeHotkey = "Ctrl+Shift+Enter";
constexpr const char* kOriginal = "original";
// The largest settings file read at start, as large as the largest record a page may send.
constexpr std::size_t kMaxSettingsBytes = JsonLimits{}.max_bytes;
}  // namespace

SettingsService::SettingsService(fs::path data_dir) : settings_path_(std::move(data_dir) / "settings.json") {}

// Sets `missing` only when lstat reports ENOENT. Any other read failure sets keep_unreadable_,
// including a link whose target is gone, because lstat looks at the link itself. The caller must
// hold mu_ exclusively, since the migration below writes the file.
Status SettingsService::LoadLocked(bool& missing) {
  missing = false;
  auto data = ReadFile(settings_path_, kMaxSettingsBytes);
  if (!data) {
    struct stat st{};
    if (::lstat(settings_path_.c_str(), &st) != 0 && errno == ENOENT) {
      missing = true;
    } else {
      keep_unreadable_ = true;
    }
    return std::unexpected(data.error());
  }
  // On a decode error the keys that did decode stay in settings_, and the file is moved aside at
  // the next write rather than overwritten.
  if (auto st = DecodeSettings(*data, settings_); !st) {
    keep_unreadable_ = true;
    return st;
  }
  // Each empty hotkey is filled and written at once. A failed write is only logged, so the value
  // still holds in memory and loading succeeds; with both hotkeys empty the file is written twice.
  if (settings_.Hotkey.empty()) {
    settings_.Hotkey = kDefaultHotkey;
    if (auto st = WriteLocked(); !st) {
      logging::Warn("failed to save settings after migration", {{"error", st.error()}});
    }
  }
  if (settings_.HandsFreeHotkey.empty()) {
    settings_.HandsFreeHotkey = kDefaultHandsFreeHotkey;
    if (auto st = WriteLocked(); !st) {
      logging::Warn("failed to save settings after migration",
                    {{"field", "handsFreeHotkey"}, {"error", st.error()}});
    }
  }
  return Ok();
}

Status SettingsService::Load() {
  std::unique_lock lock(mu_);
  bool missing = false;
  return LoadLocked(missing);
}

Status SettingsService::Save() {
  // Exclusive rather than shared: the write step may also move an unreadable file aside.
  std::unique_lock lock(mu_);
  return WriteLocked();
}

Status SettingsService::WriteLocked() {
  // If KeepAside fails, nothing is written and keep_unreadable_ stays set, so the next write tries
  // the move again. An empty returned path means nothing was moved and nothing is logged.
  if (keep_unreadable_) {
    auto kept = KeepAside(settings_path_, "settings");
    if (!kept) return std::unexpected(kept.error());
    if (!kept->empty()) logging::Warn("moved unreadable settings file aside", {{"path", *kept}, {"from", settings_path_}});
    keep_unreadable_ = false;
  }
  // A settings.json that is a symbolic link (kept with the user's other dotfiles, say) stays
  // one: the file it points to is replaced, as a write in place would have changed it.
  fs::path target = settings_path_;
  std::error_code ec;
  if (fs::is_symlink(settings_path_, ec)) {
    // If the link cannot be resolved, ec is set and the write goes to settings_path_ itself.
    fs::path resolved = fs::canonical(settings_path_, ec);
    if (!ec) target = std::move(resolved);
  }
  return WriteFileAtomic(target, EncodeSettings(settings_));
}

Settings SettingsService::GetSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Status SettingsService::UpdateSettings(const Settings& settings) {
  Settings copy = settings;
  std::unique_lock lock(mu_);
  settings_ = std::move(copy);
  return WriteLocked();
}

Status SettingsService::Update(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(mu_);
  // The change works on a copy, so a change that throws leaves the record as it was.
  Settings next = settings_;
  change(next);
  settings_ = std::move(next);
  return WriteLocked();
}

std::vector<std::string> SettingsService::GetLanguages() const {
  std::shared_lock lock(mu_);
  return settings_.Languages.value();
}

Status SettingsService::SetLanguages(const std::vector<std::string>& languages) {
  std::unique_lock lock(mu_);
  settings_.Languages = languages;
  return WriteLocked();
}

// A category present in CategoryPromptSettings hides the older CustomPrompts entry. For example,
// an empty selection reads as "original", and a table of {"original": "Be brief"} gives ("Be
// brief", true). A missing or empty prompt gives ("", false), whatever the older table says.
std::pair<std::string, bool> SettingsService::GetCustomPrompt(std::string_view category) const {
  std::shared_lock lock(mu_);
  const auto& table = settings_.CategoryPromptSettings;
  if (auto it = table.find(std::string(category)); it != table.end()) {
    std::string personality = it->second.SelectedPersonality.empty() ? kOriginal : it->second.SelectedPersonality;
    const auto& prompts = it->second.CustomPrompts;
    if (auto p = prompts.find(personality); p != prompts.end() && !p->second.empty()) return {p->second, true};
    return {"", false};
  }
  if (auto it = settings_.CustomPrompts.find(std::string(category)); it != settings_.CustomPrompts.end()) {
    return {it->second.Instruction, it->second.Enabled};
  }
  return {"", false};
}

CategoryPromptSettings SettingsService::GetCategoryPromptSettings(std::string_view category) const {
  std::shared_lock lock(mu_);
  const auto& table = settings_.CategoryPromptSettings;
  auto it = table.find(std::string(category));
  if (it == table.end()) return CategoryPromptSettings{kOriginal, TextTable::Null()};
  CategoryPromptSettings out = it->second;
  if (out.SelectedPersonality.empty()) out.SelectedPersonality = kOriginal;
  return out;
}

std::string SettingsService::GetSelectedPersonality(std::string_view category) const {
  std::shared_lock lock(mu_);
  const auto& table = settings_.CategoryPromptSettings;
  auto it = table.find(std::string(category));
  if (it == table.end() || it->second.SelectedPersonality.empty()) return kOriginal;
  return it->second.SelectedPersonality;
}

std::pair<std::string, bool> SettingsService::GetCustomPersonalityPrompt(std::string_view category,
                                                                         std::string_view personality) const {
  std::shared_lock lock(mu_);
  const auto& table = settings_.CategoryPromptSettings;
  auto it = table.find(std::string(category));
  if (it == table.end()) return {"", false};
  const auto& prompts = it->second.CustomPrompts;
  auto p = prompts.find(std::string(personality));
  if (p == prompts.end()) return {"", false};
  // An empty stored prompt is reported as not existing, so a prompt cleared to "" acts like none.
  return {p->second, !p->second.empty()};
}

Status SettingsService::SetCategoryPersonality(std::string_view category, std::string_view personality) {
  std::unique_lock lock(mu_);
  // This matters because is_null needs null_ as well as emptiness. Without it, removing the last
  // entry later would turn the table back to null.
  settings_.CategoryPromptSettings.set_present();
  settings_.CategoryPromptSettings[std::string(category)].SelectedPersonality = personality;
  return WriteLocked();
}

Status SettingsService::SetCategoryPersonalityPrompt(std::string_view category, std::string_view personality,
                                                     std::string_view prompt) {
  std::unique_lock lock(mu_);
  settings_.CategoryPromptSettings.set_present();
  auto& entry = settings_.CategoryPromptSettings[std::string(category)];
  // A new entry starts with a null prompt table, so it is marked present the same way.
  entry.CustomPrompts.set_present();
  entry.CustomPrompts[std::string(personality)] = prompt;
  return WriteLocked();
}

Status SettingsService::ResetCategoryPersonalityPrompt(std::string_view category, std::string_view personality) {
  std::unique_lock lock(mu_);
  auto& table = settings_.CategoryPromptSettings;
  auto it = table.find(std::string(category));
  // When there is nothing to reset, this returns Ok without writing the file.
  if (it == table.end() || it->second.CustomPrompts.is_null()) return Ok();
  it->second.CustomPrompts.erase(std::string(personality));
  // The table stays (possibly empty): it existed before.
  it->second.CustomPrompts.set_present();
  return WriteLocked();
}

bool SettingsService::GetDisableAutoContext() const {
  std::shared_lock lock(mu_);
  return settings_.DisableAutoContext;
}

Status SettingsService::SetDisableAutoContext(bool disable) {
  std::unique_lock lock(mu_);
  settings_.DisableAutoContext = disable;
  return WriteLocked();
}

std::string SettingsService::GetDefaultCategory() const {
  std::shared_lock lock(mu_);
  return settings_.DefaultCategory.empty() ? "general" : settings_.DefaultCategory;
}

Status SettingsService::SetDefaultCategory(std::string_view category) {
  std::unique_lock lock(mu_);
  settings_.DefaultCategory = category;
  return WriteLocked();
}

std::string SettingsService::GetActiveOverridePersonality() const {
  std::shared_lock lock(mu_);
  return settings_.ActivePresetOverride;
}

Status SettingsService::SetActiveOverridePersonality(std::string_view personality) {
  std::unique_lock lock(mu_);
  settings_.ActivePresetOverride = personality;
  return WriteLocked();
}

std::map<std::string, std::string> SettingsService::GetAllAppContexts() const {
  std::shared_lock lock(mu_);
  return settings_.AppPresetAssignments.value();
}

std::string SettingsService::GetAppContext(std::string_view bundle_id) const {
  std::shared_lock lock(mu_);
  const auto& set = settings_.AppPresetAssignments;
  auto it = set.find(std::string(bundle_id));
  // An id added by AddAppContext maps to "", so "" comes back both for it and for an unknown id;
  // HasAppContext tells them apart.
  return it == set.end() ? std::string() : it->second;
}

bool SettingsService::HasAppContext(std::string_view bundle_id) const {
  std::shared_lock lock(mu_);
  return settings_.AppPresetAssignments.contains(std::string(bundle_id));
}

Status SettingsService::AddAppContext(std::string_view bundle_id) {
  std::unique_lock lock(mu_);
  settings_.AppPresetAssignments.set_present();
  // An id that is already present has its assignment reset to "".
  settings_.AppPresetAssignments[std::string(bundle_id)] = "";
  return WriteLocked();
}

Status SettingsService::RemoveAppContext(std::string_view bundle_id) {
  std::unique_lock lock(mu_);
  auto& set = settings_.AppPresetAssignments;
  // A null table holds nothing, so this returns without writing. Otherwise the file is written
  // even when the id was absent.
  if (set.is_null()) return Ok();
  set.erase(std::string(bundle_id));
  set.set_present();
  return WriteLocked();
}

Result<std::unique_ptr<SettingsService>> NewSettingsService(fs::path data_dir) {
  if (data_dir.empty()) {
    auto home = HomeDir();
    if (!home) return FailWrap("failed to get user home directory", home.error());
    data_dir = *home / ".velto";
  }
  if (auto st = MakePrivateDirs(data_dir); !st) return FailWrap("failed to create config directory", st.error());
  std::unique_ptr<SettingsService> store(new SettingsService(data_dir));
  if (int removed = RemoveStaleTemps(store->settings_path_); removed > 0) {
    logging::Info("removed stale temporary settings files", {{"count", removed}});
  }
  bool missing = false;
  Status loaded;
  {
    std::unique_lock lock(store->mu_);
    loaded = store->LoadLocked(missing);
  }
  if (loaded) return store;
  // A missing file means settings_ still holds the defaults, which are written now. If that write
  // fails, construction fails.
  if (missing) {
    if (auto st = store->Save(); !st) return FailWrap("failed to save default settings", st.error());
    return store;
  }
  // Any other failure still returns the store, running on the defaults plus any keys that decoded,
  // with keep_unreadable_ set.
  logging::Warn("failed to load settings", {{"error", loaded.error()}});
  return store;
}

}  // namespace velto::settings
