// Encoding and decoding of the settings record.
#include <optional>

#include "settings/settings.h"

namespace velto::settings {
namespace {

Json TextListJson(const TextList& list) {
  if (list.is_null()) return nullptr;
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

Json TextTableJson(const TextTable& table) {
  if (table.is_null()) return nullptr;
  Json out = Json::object();
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

// Each reader decodes one value into `out`; on a type mismatch it returns the expected kind
// and leaves `out` as it was. A null leaves scalars unchanged and makes lists and tables null.
using Mismatch = std::optional<std::string>;

Mismatch ReadText(const Json& v, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return "text";
  out = v.get<std::string>();
  return std::nullopt;
}

Mismatch ReadBool(const Json& v, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return "boolean";
  out = v.get<bool>();
  return std::nullopt;
}

Mismatch ReadNumber(const Json& v, double& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return "number";
  out = v.get<double>();
  return std::nullopt;
}

Mismatch ReadTextList(const Json& v, TextList& out) {
  if (v.is_null()) {
    out.set_null();
    return std::nullopt;
  }
  if (!v.is_array()) return "list of texts";
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    std::string text;
    if (ReadText(item, text)) return "list of texts";
    items.push_back(std::move(text));
  }
  out = TextList(std::move(items));
  return std::nullopt;
}

Mismatch ReadTextTable(const Json& v, TextTable& out) {
  if (v.is_null()) {
    out.set_null();
    return std::nullopt;
  }
  if (!v.is_object()) return "table of texts";
  std::map<std::string, std::string> table;
  for (const auto& [key, item] : v.items()) {
    std::string text;
    if (ReadText(item, text)) return "table of texts";
    table[key] = std::move(text);
  }
  out = TextTable(std::move(table));
  return std::nullopt;
}

Mismatch ReadCustomPrompt(const Json& v, CustomPrompt& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "custom prompt object";
  CustomPrompt p = out;
  for (const auto& [key, item] : v.items()) {
    if (key == "enabled") {
      if (ReadBool(item, p.Enabled)) return "custom prompt object";
    } else if (key == "instruction") {
      if (ReadText(item, p.Instruction)) return "custom prompt object";
    }
  }
  out = std::move(p);
  return std::nullopt;
}

Mismatch ReadCategorySettings(const Json& v, CategoryPromptSettings& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "prompt settings object";
  CategoryPromptSettings c = out;
  for (const auto& [key, item] : v.items()) {
    if (key == "selectedPersonality") {
      if (ReadText(item, c.SelectedPersonality)) return "prompt settings object";
    } else if (key == "customPrompts") {
      if (ReadTextTable(item, c.CustomPrompts)) return "prompt settings object";
    }
  }
  out = std::move(c);
  return std::nullopt;
}

template <class T, class ReadOne>
Mismatch ReadTable(const Json& v, Nullable<std::map<std::string, T>>& out, const char* kind,
                   ReadOne read_one) {
  if (v.is_null()) {
    out.set_null();
    return std::nullopt;
  }
  if (!v.is_object()) return kind;
  std::map<std::string, T> table;
  for (const auto& [key, item] : v.items()) {
    T value{};
    if (read_one(item, value)) return kind;
    table[key] = std::move(value);
  }
  out = Nullable<std::map<std::string, T>>(std::move(table));
  return std::nullopt;
}

}  // namespace

Json ToJson(const CategoryPromptSettings& c) {
  Json out = Json::object();
  out["selectedPersonality"] = c.SelectedPersonality;
  out["customPrompts"] = TextTableJson(c.CustomPrompts);
  return out;
}

Json ToJson(const Settings& s) {
  Json out = Json::object();
  out["languages"] = TextListJson(s.Languages);
  out["autoDetect"] = s.AutoDetect;
  out["hotkey"] = s.Hotkey;
  out["handsFreeHotkey"] = s.HandsFreeHotkey;
  out["filterFillerWords"] = s.FilterFillerWords;
  out["collapseStutters"] = s.CollapseStutters;
  out["customWords"] = TextListJson(s.CustomWords);
  out["wordCorrectionThreshold"] = s.WordCorrectionThreshold;
  out["modelUnloadTimeout"] = s.ModelUnloadTimeout;
  out["modelSelectionMode"] = s.ModelSelectionMode;
  out["autoRecommendedModel"] = s.AutoRecommendedModel;
  out["activeWhisperModel"] = s.ActiveWhisperModel;
  if (!s.CustomPrompts.empty()) {
    Json table = Json::object();
    for (const auto& [key, p] : s.CustomPrompts) {
      table[key] = Json::object({{"enabled", p.Enabled}, {"instruction", p.Instruction}});
    }
    out["customPrompts"] = std::move(table);
  }
  if (!s.CategoryPromptSettings.empty()) {
    Json table = Json::object();
    for (const auto& [key, c] : s.CategoryPromptSettings) table[key] = ToJson(c);
    out["categoryPromptSettings"] = std::move(table);
  }
  out["disableAutoContext"] = s.DisableAutoContext;
  out["defaultCategory"] = s.DefaultCategory;
  if (!s.AppPresetAssignments.empty()) out["appPresetAssignments"] = TextTableJson(s.AppPresetAssignments);
  if (!s.ActivePresetOverride.empty()) out["activePresetOverride"] = s.ActivePresetOverride;
  return out;
}

Settings ZeroSettings() {
  Settings s;
  s.Languages.set_null();
  s.Hotkey.clear();
  s.HandsFreeHotkey.clear();
  s.FilterFillerWords = false;
  s.CollapseStutters = false;
  s.CustomWords.set_null();
  s.WordCorrectionThreshold = 0;
  s.ModelUnloadTimeout.clear();
  return s;
}

std::string EncodeSettings(const Settings& s) { return DumpJson(ToJson(s), 2); }

Status DecodeSettings(std::string_view text, Settings& into) {
  // Invalid UTF-8 inside a text becomes U+FFFD instead of making the whole file unreadable.
  auto doc = ParseJson(SanitizeUtf8(text));
  if (!doc) return std::unexpected(doc.error());
  return DecodeSettingsJson(*doc, into);
}

Status DecodeSettingsJson(const Json& doc, Settings& into) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) {
    return Fail(std::string("cannot decode settings: expected an object, got ") + JsonKindName(doc));
  }
  std::string first_error;
  for (const auto& [key, v] : doc.items()) {
    Mismatch bad;
    if (key == "languages") bad = ReadTextList(v, into.Languages);
    else if (key == "autoDetect") bad = ReadBool(v, into.AutoDetect);
    else if (key == "hotkey") bad = ReadText(v, into.Hotkey);
    else if (key == "handsFreeHotkey") bad = ReadText(v, into.HandsFreeHotkey);
    else if (key == "filterFillerWords") bad = ReadBool(v, into.FilterFillerWords);
    else if (key == "collapseStutters") bad = ReadBool(v, into.CollapseStutters);
    else if (key == "customWords") bad = ReadTextList(v, into.CustomWords);
    else if (key == "wordCorrectionThreshold") bad = ReadNumber(v, into.WordCorrectionThreshold);
    else if (key == "modelUnloadTimeout") bad = ReadText(v, into.ModelUnloadTimeout);
    else if (key == "modelSelectionMode") bad = ReadText(v, into.ModelSelectionMode);
    else if (key == "autoRecommendedModel") bad = ReadText(v, into.AutoRecommendedModel);
    else if (key == "activeWhisperModel") bad = ReadText(v, into.ActiveWhisperModel);
    else if (key == "customPrompts")
      bad = ReadTable(v, into.CustomPrompts, "table of custom prompts", ReadCustomPrompt);
    else if (key == "categoryPromptSettings")
      bad = ReadTable(v, into.CategoryPromptSettings, "table of prompt settings", ReadCategorySettings);
    else if (key == "disableAutoContext") bad = ReadBool(v, into.DisableAutoContext);
    else if (key == "defaultCategory") bad = ReadText(v, into.DefaultCategory);
    else if (key == "appPresetAssignments") bad = ReadTextTable(v, into.AppPresetAssignments);
    else if (key == "activePresetOverride") bad = ReadText(v, into.ActivePresetOverride);
    if (bad && first_error.empty()) {
      first_error = "cannot decode \"" + key + "\": expected " + *bad + ", got " + JsonKindName(v);
    }
  }
  if (!first_error.empty()) return Fail(first_error);
  return Ok();
}

}  // namespace velto::settings
