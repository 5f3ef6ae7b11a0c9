#include "transcription/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::transcription {
namespace {

using filters::CleanWhitespace;
using filters::CollapseStutters;
using filters::LevenshteinDistance;
using filters::PreservePunctuation;
using filters::RemoveFillerWords;
using filters::Soundex;
using filters::StripPunctuation;

struct FilterCase {
  std::string in;
  bool fillers;
  bool stutters;
  std::string out;
};

TEST(FilterTranscriptionOutput, Table) {
  const std::vector<FilterCase> cases = {
      {"", true, true, ""},
      {"um, so I think", true, true, "so I think"},
      {"  Uh  okay  ", true, true, "okay"},
      {"Like I said", true, true, "Like I said"},
      {"Um. Uh! Hmm?", true, true, ""},
      {"(uh) well, er... fine", true, false, "well, fine"},
      {"um, so I think", false, false, "um, so I think"},
      {"I I I think", true, true, "I think"},
      {"The the THE end", false, true, "The end"},
      {"so so so so", false, true, "so"},
      {"th th th the cat", false, true, "the cat"},
      {"no no", true, true, "no no"},
      {"no no no", false, true, "no"},
      {"that that that", false, true, "that that that"},
      {"I, I, I think", false, true, "I, I, I think"},
      {"go go go go home go go", false, true, "go home go go"},
      {"um um um umbrella", false, true, "umbrella"},  // a false start, even of a filler
      {"Hello , world .", false, false, "Hello, world."},
      {"Really ? Yes ! a : b ; c", false, false, "Really? Yes! a: b; c"},
      {"a  b\tc", false, true, "a b c"},  // a word step joins with single blanks
      {"hello\nworld", false, false, "hello\nworld"},
      {"hello\n\nworld", false, false, "hello world"},
      {"hello \t world", false, false, "hello world"},
      // Vertical tab and no-break space are not part of the repeated-blank pattern, but are
      // trimmed at the ends.
      {"a\v\vb", false, false, "a\v\vb"},
      {"a\u00a0\u00a0b", false, false, "a\u00a0\u00a0b"},
      {"\u00a0\u2003 x \u3000", false, false, "x"},
      // A word step splits at every Unicode white space.
      {"a\u00a0\u00a0b\u2003c", true, false, "a b c"},
      {"ÉÉÉ ééé ééé", false, true, "ÉÉÉ ééé ééé"},  // 'ééé' is 6 bytes: never a stutter
      {"ÉT ét ét", false, true, "ÉT"},  // 3 bytes, Unicode lower-casing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterTranscriptionOutput(c.in, {c.fillers, c.stutters}), c.out)
        << "in '" << c.in << "' fillers " << c.fillers << " stutters " << c.stutters;
  }
}

TEST(FilterSteps, ShortTextsAreNotRejoined) {
  EXPECT_EQ(CollapseStutters("  a \n b "), "  a \n b ");
  EXPECT_EQ(CollapseStutters("a  b  c"), "a b c");
  EXPECT_EQ(RemoveFillerWords("um uh"), "");
  EXPECT_EQ(RemoveFillerWords("a\n\nb"), "a b");
}

TEST(FilterSteps, StripAndPreservePunctuation) {
  struct Case {
    std::string word;
    std::string stripped;
    std::string preserved;  // with replacement "X"
  };
  const std::vector<Case> cases = {
      {"hello", "hello", "X"},
      {"\"hello,\"", "hello", "\"X,\""},
      {"--", "", "--X"},  // the end run never overlaps the start run
      {"¿qué?", "qué", "¿X?"},
      {"«mot»", "mot", "«X»"},
      {"$5+", "$5+", "X"},  // symbols are not punctuation
      {"node.js,", "node.js", "X,"},
      {"", "", "X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripPunctuation(c.word), c.stripped) << c.word;
    EXPECT_EQ(PreservePunctuation(c.word, "X"), c.preserved) << c.word;
  }
}

TEST(FilterSteps, CleanWhitespaceAndPairs) {
  EXPECT_EQ(CleanWhitespace("a ,b , c"), "a,b, c");
  EXPECT_EQ(CleanWhitespace("wait . . ."), "wait...");
  EXPECT_EQ(CleanWhitespace("x  ."), "x.");  // blanks collapse before the pairs close up
}

TEST(Soundex, Codes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"Ashcraft", "A226"}, {"Pfister", "P236"}, {"3D", "3300"},
      {"Lee", "L000"},    {"Robert", "R163"},   {"rupert", "R163"},  {"Tymczak", "T522"},
      {"Visual Studio", "V242"}, {"visual", "V240"}, {"a", "A000"}, {"Bbbb", "B000"},
      {"ébc", "\xc3" "120"},  // only the first byte of a multi-byte letter leads the code
  };
  for (const auto& [in, code] : cases) EXPECT_EQ(Soundex(in), code) << in;
}

TEST(Levenshtein, Bytes) {
  EXPECT_EQ(LevenshteinDistance("", "abc"), 3u);
  EXPECT_EQ(LevenshteinDistance("abc", ""), 3u);
  EXPECT_EQ(LevenshteinDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(LevenshteinDistance("cubernetes", "kubernetes"), 1u);
  EXPECT_EQ(LevenshteinDistance("é", "e"), 2u);  // two bytes against one
}

struct CustomCase {
  std::string text;
  std::vector<std::string> words;
  double threshold;
  std::string out;
};

TEST(ApplyCustomWords, Table) {
  const std::vector<CustomCase> cases = {
      {"we use cubernetes, daily", {"Kubernetes"}, 0.4, "we use Kubernetes, daily"},
      {"Hello kubernetes!", {"Kubernetes"}, 0.4, "Hello Kubernetes!"},
      {"call rupert now", {"Robert"}, 0.2, "call Robert now"},
      {"wait -- what", {"Kubernetes"}, 0.4, "wait -- what"},
      {"cob", {"Bob", "Rob"}, 0.4, "Bob"},
      {"ask bob", {"Bob", "BOB"}, 0.4, "ask BOB"},
      {"Inc.", {"Inc."}, 0.4, "Inc.."},
      {"we love disney+ and node.js,", {"Disney+", "Node.js"}, 0.4, "we love Disney+ and Node.js,"},
      {"I use visual studio", {"Visual Studio"}, 0.4, "I use visual studio"},
      {"  keep \n spacing ", {}, 0.4, "  keep \n spacing "},
      {"", {"Bob"}, 0.4, ""},
      {"a  b", {""}, 1.0, "a b"},  // an empty custom word is never a match
      {"\"kubernetes\"", {"Kubernetes"}, 0.4, "\"Kubernetes\""},
      {"KUBERNETES", {"kubernetes"}, 0.0, "kubernetes"},  // the custom word's own capitals
      {"zzz", {"Bob"}, 0.4, "zzz"},
      // Sound-alike replaces without any distance check.
      {"Roberto", {"Robert"}, 0.0, "Robert"},
      // The first custom word with the code wins the sound-alike step.
      {"rapid", {"Robot", "Rabbit"}, 0.0, "Robot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyCustomWords(c.text, c.words, c.threshold), c.out) << "text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace velto::transcription
