// The common English words, built into the program: a word list made at build time from the
// system's list of common American English words (scripts/gen-common-words.py), without the
// capitalised entries (names, acronyms). Custom-word correction never turns one of these into a
// custom word that merely looks or sounds like it.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::transcription {

// Whether `word`, in lower case and without the punctuation around it, is a common English word.
// A typographic apostrophe (U+2019) counts as "'" ("don’t" is "don't"). Safe from any thread.
bool IsCommonWord(std::string_view word);

// How many words the list holds.
std::size_t CommonWordCount();

namespace detail {
// The generated list: one word a line, sorted by bytes. Defined by the generated source.
extern const unsigned char kCommonWordsData[];
extern const std::size_t kCommonWordsSize;
}  // namespace detail

}  // namespace velto::transcription
