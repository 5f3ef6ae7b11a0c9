#include "transcription/filters.h"
#include "transcription/common_words.h"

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
      // Sounds alike (R163) and within the sound-alike bound, though past the threshold.
      {"call rupert now", {"Robert"}, 0.2, "call Robert now"},
      {"wait -- what", {"Kubernetes"}, 0.4, "wait -- what"},
      {"ask bob", {"Bob", "BOB"}, 0.4, "ask BOB"},
      {"we love disney+ and node.js,", {"Disney+", "Node.js"}, 0.4, "we love Disney+ and Node.js,"},
      {"I use visual studio", {"Visual Studio"}, 0.4, "I use visual studio"},
      {"  keep \n spacing ", {}, 0.4, "  keep \n spacing "},
      {"", {"Bob"}, 0.4, ""},
      {"a  b", {""}, 1.0, "a b"},  // an empty custom word is never a match
      {"\"kubernetes\"", {"Kubernetes"}, 0.4, "\"Kubernetes\""},
      {"KUBERNETES", {"kubernetes"}, 0.0, "kubernetes"},  // the custom word's own capitals
      {"zzz", {"Bob"}, 0.4, "zzz"},
      {"Roberto", {"Robert"}, 0.0, "Robert"},  // sounds alike, one edit in seven
      // Short words match only exactly: 'cob' is not 'Bob', 'Inc.' keeps its one period.
      {"cob", {"Bob", "Rob"}, 0.4, "cob"},
      {"Inc.", {"Inc."}, 0.4, "Inc."},
      {"ok sam", {"Sam"}, 0.4, "ok Sam"},
      // The nearest custom word wins, the earliest among equals.
      {"grafanna and postgressql", {"PostgreSQL", "Grafana"}, 0.4, "Grafana and PostgreSQL"},
      {"kubernetis", {"Kubernetez", "Kubernetes"}, 0.4, "Kubernetes"},
      {"kubernetex", {"Kubernetez", "Kubernetes"}, 0.4, "Kubernetez"},
      // Sounding alike is not enough: 'rapid' and 'Robot' share R130 but are four edits apart.
      {"rapidz", {"Robot", "Rabbit"}, 0.0, "rapidz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyCustomWords(c.text, c.words, c.threshold), c.out) << "text '" << c.text << "'";
  }
}

// A dictionary of names and product words, as a user would keep it, with short entries that
// sound like ordinary words.
const std::vector<std::string> kDictionary = {"Velto",   "Kubernetes", "PostgreSQL", "Grafana", "Siobhan",
                                              "Nguyen",  "AI",         "Sam",        "GitHub",  "Anya"};

TEST(ApplyCustomWords, OrdinaryWordsNeverChange) {
  // Each of these sounds like (same phonetic code) or is spelled near one of the dictionary's
  // words, is shorter than four letters, or is a function word.
  const std::vector<std::string> words = {
      "a",    "am",    "I",      "an",    "any",   "as",     "is",      "so",     "some",  "same",  "seem",
      "soon", "seen",  "sign",   "snow",  "swim",  "away",   "anyway",  "anew",   "volt",  "vault", "valid",
      "graph", "gather", "about", "with",  "that",  "this",   "from",    "their",  "there", "which", "would",
      "should", "because", "through", "into", "upon", "while", "don't", "don’t", "won't", "I'll", "it's",
      "2024", "ninety", "engine", "nation", "posture", "summer", "signal", "sample", "simple", "kitten",
  };
  for (const auto& w : words) {
    for (const std::string& spoken : {w, w + ",", "\"" + w + ".\""}) {
      EXPECT_EQ(ApplyCustomWords(spoken, kDictionary, 0.4), spoken);
    }
  }
  // Also through the whole sentence, and at the loosest threshold.
  const std::string sentence = "I am sure some of them will soon sign a form, as we said, and then go away.";
  EXPECT_EQ(ApplyCustomWords(sentence, kDictionary, 0.4), sentence);
  EXPECT_EQ(ApplyCustomWords(sentence, kDictionary, 1.0), sentence);
  // A word that is itself a custom word still takes its spelling.
  EXPECT_EQ(ApplyCustomWords("ask sam about ai on github", kDictionary, 0.4), "ask Sam about AI on GitHub");
}

TEST(ApplyCustomWords, MisspelledNamesAndProductsTakeTheDictionarySpelling) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cubernetes", "Kubernetes"}, {"Kubernetis", "Kubernetes"}, {"postgres", "PostgreSQL"},
      {"Postgressql,", "PostgreSQL,"}, {"Grafanna", "Grafana"},   {"Graffana.", "Grafana."},
      {"Veltoh", "Velto"},          {"Veldo", "Velto"},           {"Siobahn", "Siobhan"},
      {"Nguyan", "Nguyen"},         {"Githab", "GitHub"},         {"Anyah", "Anya"},
      {"Samm", "Sam"},
  };
  for (const auto& [spoken, written] : cases) {
    EXPECT_EQ(ApplyCustomWords(spoken, kDictionary, 0.4), written) << spoken;
  }
}

TEST(CommonWords, ListedInLowerCaseWithoutNames) {
  EXPECT_GT(CommonWordCount(), 20000u);
  for (const char* w : {"the", "some", "because", "don't", "don’t", "volt", "anyway"}) {
    EXPECT_TRUE(IsCommonWord(w)) << w;
  }
  // Names, acronyms and words not in the language are not listed; the lookup takes lower case.
  for (const char* w : {"", "robert", "Robert", "sam", "kubernetes", "velto", "The", "zzzq"}) {
    EXPECT_FALSE(IsCommonWord(w)) << w;
  }
}

}  // namespace
}  // namespace velto::transcription
