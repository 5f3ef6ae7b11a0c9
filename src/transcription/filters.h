// Transcript clean-up: stutters, filler words, white space and the spacing before punctuation,
// and correction of words that look or sound like one of the user's custom words. All functions
// are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::transcription {

// The two filter switches, filled from the settings' filterFillerWords and collapseStutters.
struct FilterConfig {
  bool RemoveFillerWords = false;
  bool CollapseStutters = false;
};

// Collapses stutters and removes fillers as configured, then always tidies white space and the
// spacing before punctuation. An empty text gives an empty result.
std::string FilterTranscriptionOutput(std::string_view text, const FilterConfig& config);

// Words shorter than this (in letters) are replaced by a custom word only when they are that word.
inline constexpr size_t kMinCorrectedLetters = 4;
// The largest normalised edit distance at which a word that sounds like a custom word (the same
// phonetic code) is taken for it.
inline constexpr double kMaxSoundAlikeScore = 0.4;

// Replaces every word that matches a custom word exactly (ignoring case and the word's own
// leading and trailing punctuation) by that custom word as written. A word of at least
// kMinCorrectedLetters letters that is not a common English word (IsCommonWord) is also replaced
// when it lies within `threshold` normalised edit distance of a custom word (the nearest, the
// earliest among equals), or else when it has the phonetic code of one and lies within
// kMaxSoundAlikeScore of it. An empty list or text is returned unchanged.
std::string ApplyCustomWords(std::string_view text, const std::vector<std::string>& custom_words,
                             double threshold);

// The individual steps, exposed for tests and benchmarks.
namespace filters {

std::string CollapseStutters(std::string_view text);
std::string RemoveFillerWords(std::string_view text);
std::string CleanWhitespace(std::string_view text);
std::string FixPunctuationSpacing(std::string_view text);
std::string_view StripPunctuation(std::string_view word);
size_t LevenshteinDistance(std::string_view a, std::string_view b);
std::string Soundex(std::string_view text);
std::string PreservePunctuation(std::string_view word, std::string_view replacement);
// The letters (Unicode alphabetic characters) of a word.
size_t CountLetters(std::string_view word);

}  // namespace filters

}  // namespace velto::transcription
