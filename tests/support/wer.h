// Judging recognised text against what was said: word error rate, phrases said once but
// written more often, and non-speech tokens.
#pragma once

#include <string>
#include <vector>

namespace velto::testing {

// Lower-case words of letters, digits and apostrophes; everything else separates them. "alright"
// counts as "all right".
std::vector<std::string> NormalizedWords(const std::string& text);

// Word-level edit distance of `hypothesis` from `reference`, divided by the reference's words.
double WordErrorRate(const std::string& reference, const std::string& hypothesis);

// The most consecutive words of `reference` that `hypothesis` leaves out (a lost phrase), as an
// alignment of least edits has them; misheard words do not count.
int LongestMissingRun(const std::string& reference, const std::string& hypothesis);

// Every run of at least `min_words` consecutive words of `reference` that `hypothesis` leaves out,
// by the same alignment, in the reference's order, each as its normalised words joined by spaces.
// With one recognition pass over the same audio as `reference`: the words a dictation lost.
std::vector<std::string> MissingRuns(const std::string& reference, const std::string& hypothesis, int min_words = 3);

// Occurrences of three-word phrases in `hypothesis` beyond how often `reference` has them: 0 when
// nothing is written twice that was said once.
int RepeatedPhrases(const std::string& reference, const std::string& hypothesis);

// Those phrases, each once, as "phrase (written N times, said M)", in the order of the text.
std::vector<std::string> RepeatedPhraseList(const std::string& reference, const std::string& hypothesis);

// Where `hypothesis` ends a sentence that `reference` (one recognition pass over the same audio)
// goes on with: a word both write, followed by a next word, that the hypothesis ends with ".", "?"
// or "!" and the reference follows with a comma or a word in lower case; and words the hypothesis writes as a fragment with an
// ellipsis ("pe...") where the reference writes the word. Each as the hypothesis writes it with
// the word after it ("cleaning. Because"), in order; words are matched by an alignment of least
// edits of their normalised forms.
std::vector<std::string> ExtraSentenceBreaks(const std::string& reference, const std::string& hypothesis);

// `items` joined as "a" | "b" | ..., or "none".
std::string ListOrNone(const std::vector<std::string>& items);

// Non-speech tokens in a text: spans in square or round brackets ("[BLANK_AUDIO]", "(silence)",
// "[Music]"), between asterisks, and music notes.
int NonSpeechTokens(const std::string& text);

}  // namespace velto::testing
