// Judging recognised text against what was said: word error rate, phrases said once but
// written more often, and non-speech tokens.
#pragma once

#include <string>
#include <vector>

namespace velto::testing {

// Lower-case words of letters, digits and apostrophes; everything else separates them.
std::vector<std::string> NormalizedWords(const std::string& text);

// Word-level edit distance of `hypothesis` from `reference`, divided by the reference's words.
double WordErrorRate(const std::string& reference, const std::string& hypothesis);

// The most consecutive words of `reference` that `hypothesis` leaves out (a lost phrase), as an
// alignment of least edits has them; misheard words do not count.
int LongestMissingRun(const std::string& reference, const std::string& hypothesis);

// Occurrences of three-word phrases in `hypothesis` beyond how often `reference` has them: 0 when
// nothing is written twice that was said once.
int RepeatedPhrases(const std::string& reference, const std::string& hypothesis);

// Non-speech tokens in a text: spans in square or round brackets ("[BLANK_AUDIO]", "(silence)",
// "[Music]"), between asterisks, and music notes.
int NonSpeechTokens(const std::string& text);

}  // namespace velto::testing
