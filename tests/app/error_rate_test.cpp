// Word and character error rates: the documented cases, Unicode case folding, the word lists,
// the edit distance against the textbook table, and two 200,000-character texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/error_rate.h"

namespace velto::app {
namespace {

// The full (length + 1) x (length + 1) table, as a reference for small inputs.
std::size_t TableDistance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
    }
  }
  return d[a.size()][b.size()];
}

TEST(ErrorRate, DocumentedCases) {
  struct Case {
    std::string ref, hyp;
    double wer, cer;
    std::int64_t ref_words, hyp_words;
    std::vector<std::string> missing, extra;
  };
  const std::vector<Case> cases = {
      {"a b c", "a x c", 1.0 / 3, 1.0 / 5, 3, 3, {"b"}, {"x"}},
      {"", "hello there", 0, 0, 0, 2, {}, {"hello", "there"}},
      {"Hello, world!", "hello world", 0, 2.0 / 13, 2, 2, {}, {}},
      {"one", "two three four five", 1, 1, 1, 4, {"one"}, {"two", "three", "four", "five"}},
      {"don't stop", "dont stop", 0.5, 1.0 / 10, 2, 2, {"don't"}, {"dont"}},
      {"same text", "same text", 0, 0, 2, 2, {}, {}},
      {"", "", 0, 0, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " | " + c.hyp);
    WERResult r = CalculateWER(c.ref, c.hyp);
    EXPECT_DOUBLE_EQ(r.wer, c.wer);
    EXPECT_DOUBLE_EQ(r.cer, c.cer);
    EXPECT_DOUBLE_EQ(r.accuracy, (1 - c.wer) * 100);
    EXPECT_EQ(r.ref_words, c.ref_words);
    EXPECT_EQ(r.hyp_words, c.hyp_words);
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(r.extra, c.extra);
  }
}

TEST(ErrorRate, JsonKeepsKeyOrderAndEmptyListsAreNull) {
  Json j = ToJson(CalculateWER("a b c", "a x c"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"wer", "cer", "accuracy", "refWords", "hypWords", "missing", "extra"}));
  EXPECT_NEAR(j["accuracy"].get<double>(), 200.0 / 3, 1e-9);
  EXPECT_EQ(j["missing"], Json::array({"b"}));
  j = ToJson(CalculateWER("", "hello"));
  EXPECT_TRUE(j["missing"].is_null());
  EXPECT_EQ(j["extra"], Json::array({"hello"}));
  EXPECT_EQ(j["refWords"], 0);
}

TEST(ErrorRate, TokenizerAndUnicodeLowerCasing) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Hello,  World!\tagain\n", {"hello", "world", "again"}},
      {"don't", {"don't"}},
      // Letters outside a-z separate words, accented ones included.
      {"\xC3\x89" "COLE caf\xC3\xA9s", {"cole", "caf", "s"}},
      {"x2 \xE2\x80\x94 1.5", {"x2", "1", "5"}},
      {"\xFF\xFE" "abc", {"abc"}},  // bytes that are not UTF-8 separate too
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAndTokenize(c.text), c.words) << c.text;

  // Characters compare after the simple case mapping, one code point each: U+0130 maps to "i"
  // (the full mapping would give two code points), a final capital sigma to the plain sigma.
  EXPECT_DOUBLE_EQ(CalculateWER("\xC4\xB0", "i").cer, 0);
  EXPECT_DOUBLE_EQ(CalculateWER("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83").cer, 0);
  EXPECT_DOUBLE_EQ(CalculateWER("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89").cer, 0);
  // One differing character of three (multi-byte characters count once).
  EXPECT_DOUBLE_EQ(CalculateWER("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA8").cer, 1.0 / 3);
}

TEST(ErrorRate, WordListsKeepFirstAppearanceOrderAndStopAtTen) {
  std::string ref;
  for (int i = 15; i >= 1; --i) ref += "w" + std::to_string(i) + " ";
  ref += "w15 w14";
  WERResult r = CalculateWER(ref, "w1 other");
  std::vector<std::string> want;
  for (int i = 15; i >= 6; --i) want.push_back("w" + std::to_string(i));
  EXPECT_EQ(r.missing, want);
  EXPECT_EQ(r.extra, (std::vector<std::string>{"other"}));
}

TEST(ErrorRate, EditDistanceAgreesWithTheFullTable) {
  std::mt19937 rng(7);
  // Lengths around the 64-row blocks, alphabets from two symbols (many matches) to many.
  const std::size_t lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200};
  for (std::uint32_t alphabet : {2u, 4u, 26u, 1000u}) {
    for (std::size_t la : lengths) {
      for (std::size_t lb : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}, la, la + 3, std::size_t{190}}) {
        std::uniform_int_distribution<std::uint32_t> sym(0, alphabet - 1);
        std::vector<std::uint32_t> a(la), b(lb);
        for (auto& s : a) s = sym(rng);
        for (auto& s : b) s = sym(rng);
        // Half of the pairs are near copies, so long matching runs occur.
        if (rng() % 2 == 0 && !a.empty() && !b.empty()) {
          for (std::size_t i = 0; i < std::min(la, lb); ++i) {
            if (rng() % 8 != 0) b[i] = a[i];
          }
        }
        ASSERT_EQ(EditDistance(a, b), TableDistance(a, b))
            << "alphabet " << alphabet << ", lengths " << la << " and " << lb;
      }
    }
  }
}

TEST(ErrorRate, TwoTextsOfTwoHundredThousandCharacters) {
  // A reference of lower-case words and a hypothesis with 500 letters replaced by a digit in
  // 500 different words: each replacement costs one character and one word, and nothing can
  // do it cheaper (the reference has no digit).
  std::mt19937 rng(11);
  std::string ref;
  std::vector<std::size_t> word_starts;
  while (ref.size() < 200000) {
    if (!ref.empty()) ref += ' ';
    word_starts.push_back(ref.size());
    std::size_t len = 3 + rng() % 6;
    for (std::size_t i = 0; i < len; ++i) ref += static_cast<char>('a' + rng() % 26);
  }
  ref.resize(200000);
  while (ref.back() == ' ') ref.back() = 'q';
  std::string hyp = ref;
  const std::size_t kEdits = 500;
  const std::size_t step = (word_starts.size() - 1) / kEdits;
  for (std::size_t e = 0; e < kEdits; ++e) hyp[word_starts[e * step]] = '7';
  const auto words = NormalizeAndTokenize(ref);
  WERResult r = CalculateWER(ref, hyp);
  EXPECT_DOUBLE_EQ(r.cer, static_cast<double>(kEdits) / 200000);
  EXPECT_DOUBLE_EQ(r.wer, static_cast<double>(kEdits) / static_cast<double>(words.size()));
  EXPECT_EQ(r.ref_words, static_cast<std::int64_t>(words.size()));
  EXPECT_EQ(r.hyp_words, r.ref_words);
  EXPECT_EQ(r.missing.size(), 10u);
  EXPECT_EQ(r.extra.size(), 10u);
  EXPECT_EQ(r.extra[0].front(), '7');
}

}  // namespace
}  // namespace velto::app
