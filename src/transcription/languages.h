// Language names as stored in the settings, the codes the recogniser takes, resource tiers and
// the speech-model recommendation derived from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velto::transcription {

// How well a language is served by the smaller models; a higher tier needs a larger model.
enum class LanguageTier : int {
  Tier0English = 0,
  Tier1HighResource = 1,
  Tier2MediumResource = 2,
  Tier3LowResource = 3,
};

struct ModelRecommendation {
  std::string ModelName;  // a speech-model catalog name
  std::string ModelSize;  // the download size as shown to the user
  std::string Reasoning;  // one sentence for the user
  bool IsEnglishOnly = false;
  transcription::LanguageTier LanguageTier = transcription::LanguageTier::Tier0English;

  bool operator==(const ModelRecommendation&) const = default;
};

// {"modelName", "modelSize", "reasoning", "isEnglishOnly", "languageTier"} in this order.
Json ToJson(const ModelRecommendation& rec);

// The code for automatic language detection.
inline constexpr std::string_view kAutoLanguage = "auto";

// One entry of the name table: the English name (as the language list shows it) and its code.
struct LanguageName {
  std::string_view name;
  std::string_view code;
};

// The full name table in its order, both short forms included ("Chinese", "Burmese").
const std::vector<LanguageName>& LanguageNames();

// Maps a language name (case and surrounding white space ignored) to its two-letter code; "auto"
// for the automatic choices, the empty name and every unknown name. Any two-byte text is taken as
// a code and returned lower-cased. Never fails.
std::string GetLanguageCode(std::string_view name);

// The tier of one name; only exact names (after trimming) count, everything else is tier 3.
LanguageTier GetLanguageTier(std::string_view name);

// The highest tier of a list; tier 0 for an empty list.
LanguageTier GetHighestTier(const std::vector<std::string>& names);

// Whether every name, trimmed, is exactly "English"; an empty list counts as English only.
bool IsEnglishOnly(const std::vector<std::string>& names);

// The speech model suited to the configured languages (an empty list counts as ["English"]).
ModelRecommendation RecommendModel(const std::vector<std::string>& names);

// Whether a catalog model knows English only (its name carries ".en").
bool IsEnglishOnlyModel(std::string_view model);

// The catalog models of `installed` (names outside the catalog are left out), best first for
// speakers of `names` (an empty list counts as ["English"]): the models that serve every one of
// the languages (an English-only model serves only a list that is English only) before the others,
// and within each group the later in the catalog, which lists the models from the smallest up,
// before the earlier.
std::vector<std::string> RankModelsForLanguages(const std::vector<std::string>& installed,
                                                const std::vector<std::string>& names);

}  // namespace velto::transcription
