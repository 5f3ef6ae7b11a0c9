/*
 * Cleans a transcript word by word and corrects words toward a user's custom words.
 * FilterTranscriptionOutput runs the optional stutter and filler passes, then CleanWhitespace,
 * which collapses blanks, trims and closes up the space before punctuation. ApplyCustomWords
 * builds its lookup tables on each call, then tries an exact match, the nearest spelling and the
 * same phonetic code in turn, and puts each word's own punctuation back around the replacement.
 */
#include "transcription/filters.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "transcription/common_words.h"
#include "transcription/text_util.h"

namespace velto::transcription {

namespace {

// Filler words, lower case; built with the program and only read afterwards.
const std::unordered_set<std::string_view> kFillerWords = {
    "uh", "um", "uhm", "umm", "uhh", "uhhh", "ah", "eh", "hmm",
    "hm", "mmm", "mm", "mh", "ha", "ehh", "er", "erm",
};

// The white space of the repeated-blank clean-up: space, tab, line feed, carriage return and form
// feed (vertical tab and the other Unicode spaces are not part of it).
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Closed up in this order, each in one pass over the text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPunctuationPairs = {{
    {" .", "."},
    {" ,", ","},
    {" !", "!"},
    {" ?", "?"},
    {" :", ":"},
    {" ;", ";"},
}};

// Copies the stretches between hits into a new string, so each pass sees only the original text
// and a replacement is never searched again. Example: "a . b ." with " ." to "." gives "a. b.".
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The phonetic letter code of one upper-case byte, or 0 when it has none.
char SoundexCode(unsigned char c) {
  // Letters sharing a code sound alike; vowels, H, W, Y and any byte that is not an upper-case
  // ASCII letter get 0.
  switch (c) {
    case 'B': case 'F': case 'P': case 'V':
      return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
      return '2';
    case 'D': case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M': case 'N':
      return '5';
    case 'R':
      return '6';
    default:
      return 0;
  }
}

// Byte length of the run of punctuation characters at the start of `word`.
size_t LeadingPunctuation(std::string_view word) {
  size_t pos = 0;
  while (pos < word.size()) {
    const auto cp = text::DecodeAt(word, pos);
    if (!cp.valid || !text::IsPunctuation(cp.value)) break;
    pos += static_cast<size_t>(cp.length);
  }
  return pos;
}

// Byte offset where the run of punctuation at the end of `word` begins, never before `from`.
size_t TrailingPunctuationStart(std::string_view word, size_t from) {
  size_t end = from;  // just after the last character that is not punctuation
  size_t pos = from;
  while (pos < word.size()) {
    const auto cp = text::DecodeAt(word, pos);
    pos += static_cast<size_t>(cp.length);
    // Invalid bytes count as word characters, so the end moves past them; punctuation between
    // letters stays in the core, e.g. the apostrophe of "don't".
    if (!cp.valid || !text::IsPunctuation(cp.value)) end = pos;
  }
  return end;
}

}  // namespace

namespace filters {

std::string CollapseStutters(std::string_view text) {
  const auto words = text::SplitWords(text);
  if (words.size() < 3) return std::string(text);
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (auto w : words) lower.push_back(text::ToLower(w));

  std::vector<std::string_view> kept;
  kept.reserve(words.size());
  size_t i = 0;
  while (i < words.size()) {
    const std::string& candidate = lower[i];
    // Only words of at most three bytes count as stutters; longer repeats are kept in full.
    if (candidate.size() > 3) {
      kept.push_back(words[i]);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < words.size() && lower[j] == candidate) ++j;
    const size_t run = j - i;
    if (run < 3) {
      kept.push_back(words[i]);
      ++i;
      continue;
    }
    const bool false_start = j < words.size() && lower[j].starts_with(candidate);
    if (!false_start) kept.push_back(words[i]);
    i = j;
  }
  return text::JoinWords(kept);
}

std::string RemoveFillerWords(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto word : text::SplitWords(text)) {
    // Stripping and lowering lets "Um," match; the filler goes together with its punctuation.
    if (kFillerWords.contains(text::ToLower(StripPunctuation(word)))) continue;
    kept.push_back(word);
  }
  return text::JoinWords(kept);
}

std::string CleanWhitespace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (IsPatternSpace(text[i])) {
      size_t j = i + 1;
      while (j < text.size() && IsPatternSpace(text[j])) ++j;
      // Two or more pattern spaces become one space; a lone tab or newline is kept as it is, so "a
      // \n b" gives "a b" but "a\nb" is unchanged.
      if (j - i >= 2) {
        collapsed.push_back(' ');
      } else {
        collapsed.push_back(text[i]);
      }
      i = j;
    } else {
      collapsed.push_back(text[i]);
      ++i;
    }
  }
  return FixPunctuationSpacing(text::TrimSpace(collapsed));
}

std::string FixPunctuationSpacing(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : kPunctuationPairs) ReplaceAll(out, from, to);
  return out;
}

std::string_view StripPunctuation(std::string_view word) {
  // The end is searched from `start`, so a word of punctuation alone gives an empty view;
  // "(hello)," gives "hello".
  const size_t start = LeadingPunctuation(word);
  const size_t end = TrailingPunctuationStart(word, start);
  return word.substr(start, end - start);
}

size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Row by row; only the previous row is needed for the last cell.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deletion, insertion, or a match or substitution; "kitten" and "sitting" end at 3.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string Soundex(std::string_view input) {
  if (input.empty()) return {};
  const std::string upper = text::ToUpper(input);
  // The first byte is kept as the letter itself, and its code seeds `previous`, so a following
  // letter with the same code is not repeated.
  std::string code(1, upper[0]);
  char previous = SoundexCode(static_cast<unsigned char>(upper[0]));
  for (size_t i = 1; i < upper.size() && code.size() < 4; ++i) {
    const char c = SoundexCode(static_cast<unsigned char>(upper[i]));
    if (c != 0 && c != previous) code.push_back(c);
    // `previous` is updated even to 0, so a letter without a code between two of the same code
    // lets the second in: "Robert" gives R163.
    previous = c;
  }
  code.resize(4, '0');
  return code;
}

size_t CountLetters(std::string_view word) {
  size_t letters = 0;
  for (size_t pos = 0; pos < word.size();) {
    const auto cp = text::DecodeAt(word, pos);
    if (cp.valid && text::IsLetter(cp.value)) ++letters;
    pos += static_cast<size_t>(cp.length);
  }
  return letters;
}

std::string PreservePunctuation(std::string_view word, std::string_view replacement) {
  if (word.empty()) return std::string(replacement);
  const size_t start = LeadingPunctuation(word);
  const size_t end = TrailingPunctuationStart(word, start);
  std::string out;
  // The word's own leading and trailing punctuation wraps the replacement: "(foo)," with "Bar"
  // gives "(Bar),".
  out.reserve(start + replacement.size() + (word.size() - end));
  out.append(word.substr(0, start));
  out.append(replacement);
  out.append(word.substr(end));
  return out;
}

}  // namespace filters

std::string FilterTranscriptionOutput(std::string_view text, const FilterConfig& config) {
  if (text.empty()) return {};
  std::string result(text);
  if (config.CollapseStutters) result = filters::CollapseStutters(result);
  if (config.RemoveFillerWords) result = filters::RemoveFillerWords(result);
  return filters::CleanWhitespace(result);
}

std::string ApplyCustomWords(std::string_view text, const std::vector<std::string>& custom_words,
                             double threshold) {
  if (custom_words.empty() || text.empty()) return std::string(text);

  std::unordered_map<std::string, const std::string*> exact;
  std::unordered_map<std::string, std::vector<std::size_t>> by_sound;  // indices into custom_words
  std::vector<std::string> lowered;
  lowered.reserve(custom_words.size());
  for (std::size_t k = 0; k < custom_words.size(); ++k) {
    lowered.push_back(text::ToLower(custom_words[k]));
    // insert_or_assign lets the last of several custom words that differ only in case win an exact
    // match, unlike `nearest`, which prefers the earliest.
    exact.insert_or_assign(lowered.back(), &custom_words[k]);
    by_sound[filters::Soundex(custom_words[k])].push_back(k);
  }
  // The custom word nearest to a spoken core by normalised edit distance among `candidates` (the
  // earliest among equals), when it lies within `limit`.
  auto nearest = [&](const std::string& core, const std::vector<std::size_t>& candidates,
                     double limit) -> const std::string* {
    const std::string* match = nullptr;
    double best = limit;
    for (std::size_t k : candidates) {
      if (custom_words[k].empty()) continue;
      const size_t distance = filters::LevenshteinDistance(core, lowered[k]);
      const size_t longer = std::max(core.size(), lowered[k].size());
      // Normalised by the longer byte length, so 0 means identical. Example: "zefyrine" against
      // "zephyrine" is 2 edits over 9 bytes, about 0.22, within a threshold of 0.25.
      const double score = static_cast<double>(distance) / static_cast<double>(longer);
      // The first candidate is taken at a score equal to the limit; later ones must be strictly
      // better, so among equal scores the earliest wins.
      if (match == nullptr ? score <= best : score < best) {
        best = score;
        match = &custom_words[k];
      }
    }
    return match;
  };
  std::vector<std::size_t> all(custom_words.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;

  std::vector<std::string> out;
  const auto words = text::SplitWords(text);
  out.reserve(words.size());
  for (auto word : words) {
    const std::string core = text::ToLower(filters::StripPunctuation(word));
    if (core.empty()) {
      out.emplace_back(word);
      continue;
    }
    // An exact match is replaced whatever its length, even when it is a common word.
    if (auto it = exact.find(core); it != exact.end()) {
      out.push_back(filters::PreservePunctuation(word, *it->second));
      continue;
    }
    // A short word or an ordinary word is the user's only when it is the custom word itself.
    if (filters::CountLetters(core) < kMinCorrectedLetters || IsCommonWord(core)) {
      out.emplace_back(word);
      continue;
    }
    // Spelling within `threshold` is tried first; the phonetic search runs only when that finds
    // nothing, and only among custom words with the same code.
    const std::string* match = nearest(core, all, threshold);
    if (match == nullptr) {
      // Sounds alike: the same phonetic code, and still near in spelling.
      if (auto it = by_sound.find(filters::Soundex(core)); it != by_sound.end()) {
        match = nearest(core, it->second, kMaxSoundAlikeScore);
      }
    }
    if (match != nullptr) {
      out.push_back(filters::PreservePunctuation(word, *match));
      continue;
    }
    out.emplace_back(word);
  }
  std::vector<std::string_view> views(out.begin(), out.end());
  return text::JoinWords(views);
}

}  // namespace velto::transcription
