// Unicode text helpers of the language table and the transcript filters: code-point decoding,
// white space, punctuation and case mapping over UTF-8 strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::transcription::text {

// One decoded character: its code point and its byte length in the text. A byte that does not
// start a valid UTF-8 sequence decodes as itself with length 1 and valid == false.
struct CodePoint {
  char32_t value = 0;
  int length = 1;
  bool valid = true;
};

// Decodes the character that starts at byte offset `pos` (pos < s.size()).
CodePoint DecodeAt(std::string_view s, size_t pos);

// Unicode white space: space, tab, line feed, carriage return, form feed, vertical tab,
// no-break space and the other characters with the White_Space property.
bool IsWhiteSpace(char32_t c);

// Unicode general category P (connector, dash, open, close, initial, final, other).
bool IsPunctuation(char32_t c);

// Unicode alphabetic characters (letters of every script).
bool IsLetter(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Unicode simple case mappings, one code point at a time, no locale rules. Bytes that are not
// valid UTF-8 pass through unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Splits at runs of Unicode white space; the words never contain white space and are never empty.
std::vector<std::string_view> SplitWords(std::string_view s);

// Joins with single spaces.
std::string JoinWords(const std::vector<std::string_view>& words);

}  // namespace velto::transcription::text
