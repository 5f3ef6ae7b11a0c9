#include "transcription/languages.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "transcription/model_catalog.h"
#include "transcription/text_util.h"

namespace velto::transcription {

namespace {

// The language list of the web interface, each name with its code, plus two short forms.
const std::vector<LanguageName> kNames = {
    {"Afrikaans", "af"},
    {"Albanian", "sq"},
    {"Amharic", "am"},
    {"Arabic", "ar"},
    {"Armenian", "hy"},
    {"Azerbaijani", "az"},
    {"Basque", "eu"},
    {"Belarusian", "be"},
    {"Bengali", "bn"},
    {"Bosnian", "bs"},
    {"Bulgarian", "bg"},
    {"Catalan", "ca"},
    {"Chinese (Simplified)", "zh"},
    {"Chinese", "zh"},
    {"Chinese (Traditional)", "zh"},
    {"Croatian", "hr"},
    {"Czech", "cs"},
    {"Danish", "da"},
    {"Dutch", "nl"},
    {"English", "en"},
    {"Estonian", "et"},
    {"Finnish", "fi"},
    {"French", "fr"},
    {"Galician", "gl"},
    {"Georgian", "ka"},
    {"German", "de"},
    {"Greek", "el"},
    {"Gujarati", "gu"},
    {"Hebrew", "he"},
    {"Hindi", "hi"},
    {"Hungarian", "hu"},
    {"Icelandic", "is"},
    {"Indonesian", "id"},
    {"Italian", "it"},
    {"Japanese", "ja"},
    {"Kannada", "kn"},
    {"Kazakh", "kk"},
    {"Khmer", "km"},
    {"Korean", "ko"},
    {"Lao", "lo"},
    {"Latvian", "lv"},
    {"Lithuanian", "lt"},
    {"Macedonian", "mk"},
    {"Malay", "ms"},
    {"Malayalam", "ml"},
    {"Marathi", "mr"},
    {"Mongolian", "mn"},
    {"Myanmar (Burmese)", "my"},
    {"Burmese", "my"},
    {"Nepali", "ne"},
    {"Norwegian", "no"},
    {"Persian", "fa"},
    {"Polish", "pl"},
    {"Portuguese", "pt"},
    {"Punjabi", "pa"},
    {"Romanian", "ro"},
    {"Russian", "ru"},
    {"Serbian", "sr"},
    {"Sinhala", "si"},
    {"Slovak", "sk"},
    {"Slovenian", "sl"},
    {"Spanish", "es"},
    {"Swahili", "sw"},
    {"Swedish", "sv"},
    {"Tamil", "ta"},
    {"Telugu", "te"},
    {"Thai", "th"},
    {"Turkish", "tr"},
    {"Ukrainian", "uk"},
    {"Urdu", "ur"},
    {"Uzbek", "uz"},
    {"Vietnamese", "vi"},
    {"Welsh", "cy"},
};

// Lower-cased name to code; built once, read-only afterwards.
const std::unordered_map<std::string, std::string>& CodeTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const auto& entry : kNames) t->emplace(text::ToLower(entry.name), std::string(entry.code));
    return t;
  }();
  return *table;
}

const std::unordered_set<std::string_view> kTier1 = {
    "Spanish", "French", "German", "Italian", "Portuguese", "Dutch", "Russian",
    "Chinese (Simplified)", "Chinese (Traditional)", "Japanese", "Korean", "Polish", "Turkish",
};

const std::unordered_set<std::string_view> kTier2 = {
    "Arabic",     "Hindi",     "Vietnamese", "Thai",      "Indonesian", "Czech",    "Greek",
    "Hebrew",     "Ukrainian", "Swedish",    "Danish",    "Norwegian",  "Finnish",  "Romanian",
    "Hungarian",  "Slovak",    "Bulgarian",  "Croatian",  "Serbian",    "Slovenian", "Lithuanian",
    "Latvian",    "Estonian",  "Malay",      "Persian",   "Urdu",       "Bengali",  "Tamil",
    "Telugu",     "Kannada",   "Malayalam",  "Marathi",   "Gujarati",
};

// Built with the program so that callers on any thread only read them.
[[maybe_unused]] const auto& kCodeTableAtStart = CodeTable();

}  // namespace

Json ToJson(const ModelRecommendation& rec) {
  Json j = Json::object();
  j["modelName"] = rec.ModelName;
  j["modelSize"] = rec.ModelSize;
  j["reasoning"] = rec.Reasoning;
  j["isEnglishOnly"] = rec.IsEnglishOnly;
  j["languageTier"] = static_cast<int>(rec.LanguageTier);
  return j;
}

const std::vector<LanguageName>& LanguageNames() { return kNames; }

std::string GetLanguageCode(std::string_view name) {
  const std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return std::string(kAutoLanguage);
  const std::string lower = text::ToLower(trimmed);
  if (lower == "auto" || lower == "auto-detect") return std::string(kAutoLanguage);
  if (trimmed.size() == 2) return lower;
  const auto& table = CodeTable();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return std::string(kAutoLanguage);
}

LanguageTier GetLanguageTier(std::string_view name) {
  const std::string_view trimmed = text::TrimSpace(name);
  if (trimmed == "English") return LanguageTier::Tier0English;
  if (kTier1.contains(trimmed)) return LanguageTier::Tier1HighResource;
  if (kTier2.contains(trimmed)) return LanguageTier::Tier2MediumResource;
  return LanguageTier::Tier3LowResource;
}

LanguageTier GetHighestTier(const std::vector<std::string>& names) {
  LanguageTier highest = LanguageTier::Tier0English;
  for (const auto& name : names) highest = std::max(highest, GetLanguageTier(name));
  return highest;
}

bool IsEnglishOnly(const std::vector<std::string>& names) {
  return std::ranges::all_of(names, [](const std::string& n) { return text::TrimSpace(n) == "English"; });
}

ModelRecommendation RecommendModel(const std::vector<std::string>& names) {
  const std::vector<std::string> list = names.empty() ? std::vector<std::string>{"English"} : names;
  ModelRecommendation rec;
  rec.IsEnglishOnly = IsEnglishOnly(list);
  rec.LanguageTier = GetHighestTier(list);
  if (rec.IsEnglishOnly) {
    rec.ModelName = "small.en-q5_1";
    rec.ModelSize = "194 MB";
    rec.Reasoning = "Optimized for English-only with excellent accuracy and fast performance";
  } else if (rec.LanguageTier == LanguageTier::Tier1HighResource) {
    rec.ModelName = "small-q5_1";
    rec.ModelSize = "194 MB";
    rec.Reasoning = "Great balance of speed and accuracy for high-resource languages";
  } else if (rec.LanguageTier == LanguageTier::Tier2MediumResource) {
    rec.ModelName = "large-v3-turbo-q5_0";
    rec.ModelSize = "547 MB";
    rec.Reasoning = "Larger model recommended for better accuracy with medium-resource languages";
  } else {
    // Tier 3, and (defensively) a list that is not English only yet has no name above tier 0,
    // which the tier rules make impossible.
    rec.ModelName = "large-v3-turbo-q8_0";
    rec.ModelSize = "748 MB";
    rec.Reasoning = "Highest quality model required for best accuracy with low-resource languages";
  }
  return rec;
}

bool IsEnglishOnlyModel(std::string_view model) { return model.find(".en") != std::string_view::npos; }

std::vector<std::string> RankModelsForLanguages(const std::vector<std::string>& installed,
                                                const std::vector<std::string>& names) {
  const bool english_only = IsEnglishOnly(names.empty() ? std::vector<std::string>{"English"} : names);
  std::vector<std::string> serving;
  std::vector<std::string> others;
  const std::vector<ModelInfo> catalog = GetSupportedModels();
  for (auto it = catalog.rbegin(); it != catalog.rend(); ++it) {
    if (std::ranges::find(installed, it->Name) == installed.end()) continue;
    (english_only || !IsEnglishOnlyModel(it->Name) ? serving : others).push_back(it->Name);
  }
  serving.insert(serving.end(), others.begin(), others.end());
  return serving;
}

}  // namespace velto::transcription
