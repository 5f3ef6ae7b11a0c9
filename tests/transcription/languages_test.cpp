/*
 * Checks how language names become codes and resource tiers, and how those tiers choose and rank
 * speech models. GetLanguageCode trims any Unicode white space, ignores case, maps known names and
 * parenthesised variants to two-letter codes, lower-cases a bare two-letter code, and falls back
 * to "auto" for anything else. GetLanguageTier is stricter: it trims but matches case exactly, so
 * an unknown or lower-case name lands in Tier3LowResource. RecommendModel, RankModelsForLanguages
 * and the JSON form of a recommendation all rest on those tiers.
 */
#include "transcription/languages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velto::transcription {
namespace {

// The table covers padding, case, the "auto" spellings, bare two-letter codes such as "xx" that
// are kept even though they are unknown, and names that fall back to "auto", such as "Eng lish",
// whose inner blank is not trimmed.
TEST(LanguageCode, NamesAndCodes) {
  struct Case {
    std::string name;
    std::string code;
  };
  const std::vector<Case> cases = {
      {" French ", "fr"},
      {"FRENCH", "fr"},
      {"french", "fr"},
      {"\tGerman\n", "de"},
      {"\u00a0Spanish\u3000", "es"},  // no-break space and ideographic space are white space too
      {"auto-DETECT", "auto"},
      {"Auto", "auto"},
      {" auto ", "auto"},
      {"", "auto"},
      {"   ", "auto"},
      {"EN", "en"},
      {"xx", "xx"},
      {" Zz ", "zz"},
      {"Klingon", "auto"},
      {"Chinese", "zh"},
      {"chinese (simplified)", "zh"},
      {"Chinese (Traditional)", "zh"},
      {"Burmese", "my"},
      {"Myanmar (Burmese)", "my"},
      {"Norwegian", "no"},
      {"Hebrew", "he"},
      {"Welsh", "cy"},
      {"English ", "en"},
      {"Eng lish", "auto"},
      {"\xc3", "auto"},  // a lone invalid byte is a one-byte unknown name
  };
  // The name is printed between quotes because many inputs differ only in their padding.
  for (const auto& c : cases) EXPECT_EQ(GetLanguageCode(c.name), c.code) << "name '" << c.name << "'";
}

TEST(LanguageCode, FullTable) {
  // 71 names of the language list plus the two short forms.
  const auto& names = LanguageNames();
  // The size pins the list, so an entry added or dropped without updating this count fails here.
  EXPECT_EQ(names.size(), 73u);
  std::set<std::string> seen;
  for (const auto& entry : names) {
    // insert().second is false for a name already seen, so any repeated entry in the list fails.
    EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name;
    EXPECT_EQ(entry.code.size(), 2u) << entry.name;
    // Each listed name must resolve to its own code, so an entry hidden by an earlier rule or
    // alias would show up as a mismatch.
    EXPECT_EQ(GetLanguageCode(entry.name), entry.code) << entry.name;
  }
}

// Only the trimmed name in its exact case is looked up, so "english" and "hindi" fall to the
// lowest tier, and bare "Chinese" is Tier3 while "Chinese (Traditional)" is Tier1.
TEST(LanguageTier, ExactNamesOnly) {
  struct Case {
    std::string name;
    LanguageTier tier;
  };
  const std::vector<Case> cases = {
      {"English", LanguageTier::Tier0English},
      {" English ", LanguageTier::Tier0English},
      {"english", LanguageTier::Tier3LowResource},
      {" Spanish ", LanguageTier::Tier1HighResource},
      {"Chinese (Traditional)", LanguageTier::Tier1HighResource},
      {"Chinese", LanguageTier::Tier3LowResource},
      {"Turkish", LanguageTier::Tier1HighResource},
      {"Hindi", LanguageTier::Tier2MediumResource},
      {"Gujarati", LanguageTier::Tier2MediumResource},
      {"hindi", LanguageTier::Tier3LowResource},
      {"Swahili", LanguageTier::Tier3LowResource},
      {"Burmese", LanguageTier::Tier3LowResource},
      {"", LanguageTier::Tier3LowResource},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLanguageTier(c.name), c.tier) << "name '" << c.name << "'";

  // Adding each comparison as 0 or 1 counts the tiers over the whole list; 13 and 33 leave 27 of
  // the 73 names for Tier0 or Tier3.
  int tier1 = 0, tier2 = 0;
  for (const auto& entry : LanguageNames()) {
    const auto tier = GetLanguageTier(entry.name);
    tier1 += tier == LanguageTier::Tier1HighResource;
    tier2 += tier == LanguageTier::Tier2MediumResource;
  }
  EXPECT_EQ(tier1, 13);
  EXPECT_EQ(tier2, 33);
}

TEST(LanguageTier, HighestAndEnglishOnly) {
  // The highest tier is the largest enum value: English 0, French 1 and Hindi 2 give 2, and an
  // empty list stays at Tier0English.
  EXPECT_EQ(GetHighestTier({}), LanguageTier::Tier0English);
  EXPECT_EQ(GetHighestTier({"English", "Hindi", "French"}), LanguageTier::Tier2MediumResource);
  EXPECT_EQ(GetHighestTier({"French", "Welsh"}), LanguageTier::Tier3LowResource);
  EXPECT_TRUE(IsEnglishOnly({}));
  EXPECT_TRUE(IsEnglishOnly({"English", " English\t"}));
  // Lower-case "english" is not an exact match, so it makes the list more than English-only.
  EXPECT_FALSE(IsEnglishOnly({"English", "english"}));
  EXPECT_FALSE(IsEnglishOnly({"English", "French"}));
}

// Each row ties a tier to its model: 0 gives small.en-q5_1, 1 the multilingual small-q5_1 of the
// same size, 2 the q5_0 turbo model and 3 the q8_0 one, which is why lower-case "english" gets the
// largest model.
TEST(ModelRecommendationTest, Rows) {
  struct Case {
    std::vector<std::string> names;
    std::string model;
    std::string size;
    bool english_only;
    int tier;
  };
  const std::vector<Case> cases = {
      {{}, "small.en-q5_1", "194 MB", true, 0},
      {{"English", " English "}, "small.en-q5_1", "194 MB", true, 0},
      {{"English", "French"}, "small-q5_1", "194 MB", false, 1},
      {{"French", "Hindi"}, "large-v3-turbo-q5_0", "547 MB", false, 2},
      {{"Swahili"}, "large-v3-turbo-q8_0", "748 MB", false, 3},
      {{"english"}, "large-v3-turbo-q8_0", "748 MB", false, 3},
  };
  for (const auto& c : cases) {
    const auto rec = RecommendModel(c.names);
    SCOPED_TRACE(c.model);
    EXPECT_EQ(rec.ModelName, c.model);
    EXPECT_EQ(rec.ModelSize, c.size);
    EXPECT_EQ(rec.IsEnglishOnly, c.english_only);
    // The tier enum is cast so the row can hold a plain number.
    EXPECT_EQ(static_cast<int>(rec.LanguageTier), c.tier);
  }
}

TEST(ModelRecommendationTest, InstalledModelsRankedForTheLanguages) {
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> names;
    std::vector<std::string> ranked;
  };
  const std::vector<Case> cases = {
      {{}, {"English"}, {}},
      // Later in the catalog is larger and comes first; English-only models serve English.
      {{"tiny", "base", "tiny.en"}, {}, {"base", "tiny.en", "tiny"}},
      {{"base.en", "large-v3-turbo-q8_0", "small"}, {"English"}, {"large-v3-turbo-q8_0", "small", "base.en"}},
      // Another language: an English-only model only when nothing else is there, even a larger one.
      {{"tiny", "small.en"}, {"German"}, {"tiny", "small.en"}},
      {{"base.en-q5_1", "medium.en"}, {"English", "French"}, {"medium.en", "base.en-q5_1"}},
      // What the catalog does not know is left out, as is a repeated name.
      {{"ggml-base", "base", "huge", "base"}, {"English"}, {"base"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.installed));
    EXPECT_EQ(RankModelsForLanguages(c.installed, c.names), c.ranked);
  }
  EXPECT_TRUE(IsEnglishOnlyModel("small.en-tdrz"));
  EXPECT_FALSE(IsEnglishOnlyModel("large-v3-turbo-q5_0"));
}

TEST(ModelRecommendationTest, JsonKeysInOrder) {
  const Json j = ToJson(RecommendModel({"French", "Hindi"}));
  // The expected text has no blanks between tokens, so an indent of -1 must give single-line
  // output, and the keys must keep the order shown.
  EXPECT_EQ(DumpJson(j, -1),
            R"({"modelName":"large-v3-turbo-q5_0","modelSize":"547 MB","reasoning":"Larger model recommended )"
            R"(for better accuracy with medium-resource languages","isEnglishOnly":false,"languageTier":2})");
}

}  // namespace
}  // namespace velto::transcription
