/*
 * Wraps ICU's UTF-8 macros and character properties, and every helper walks the text one code
 * point at a time through DecodeAt. A malformed byte steps forward by one and counts as neither
 * white space nor case-mappable, so such bytes stay in place.
 */
#include "transcription/text_util.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velto::transcription::text {

CodePoint DecodeAt(std::string_view s, size_t pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, n, c);
  // Reports length 1 however far U8_NEXT moved i over a bad sequence, so callers step one byte and
  // examine the following bytes again.
  if (c < 0) return CodePoint{static_cast<char32_t>(bytes[pos]), 1, false};
  // The length is how far U8_NEXT advanced, e.g. 2 for U+00E9.
  return CodePoint{static_cast<char32_t>(c), i - static_cast<int32_t>(pos), true};
}

bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool IsLetter(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool IsPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    CodePoint cp = DecodeAt(s, start);
    if (!cp.valid || !IsWhiteSpace(cp.value)) break;
    start += static_cast<size_t>(cp.length);
  }
  // Walk forward to find where the trailing white space begins (UTF-8 is decoded forwards only).
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    CodePoint cp = DecodeAt(s, pos);
    pos += static_cast<size_t>(cp.length);
    // end only moves past characters that are not white space, so for "  ab  " start is 2, end
    // reaches 4 and the result is "ab"; all-space text gives an empty view.
    if (!cp.valid || !IsWhiteSpace(cp.value)) end = pos;
  }
  return s.substr(start, end - start);
}

namespace {

template <class Map>
std::string MapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    CodePoint cp = DecodeAt(s, pos);
    // ASCII and invalid bytes are single bytes, and ASCII case maps stay within ASCII, so the
    // result fits back into one byte.
    if (!cp.valid || cp.value < 0x80) {
      const char ch = s[pos];
      if (cp.valid) {
        out.push_back(static_cast<char>(map(static_cast<UChar32>(static_cast<unsigned char>(ch)))));
      } else {
        out.push_back(ch);
      }
    } else {
      const UChar32 mapped = map(static_cast<UChar32>(cp.value));
      uint8_t buf[U8_MAX_LENGTH];
      int32_t len = 0;
      UBool error = false;
      U8_APPEND(buf, len, U8_MAX_LENGTH, mapped, error);
      if (error) {
        out.append(s.substr(pos, static_cast<size_t>(cp.length)));
      } else {
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
      }
    }
    // Advances by the input's byte length, since the mapped character may encode to a different
    // number of bytes.
    pos += static_cast<size_t>(cp.length);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase(s, [](UChar32 c) { return u_tolower(c); }); }

std::string ToUpper(std::string_view s) { return MapCase(s, [](UChar32 c) { return u_toupper(c); }); }

std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    CodePoint cp = DecodeAt(s, pos);
    // Malformed bytes are never white space, so they stay inside words; for " a  bc " the words
    // are "a" and "bc".
    const bool space = cp.valid && IsWhiteSpace(cp.value);
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += static_cast<size_t>(cp.length);
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string JoinWords(const std::vector<std::string_view>& words) {
  std::string out;
  // Reserves the separators plus the word lengths: {"a", "bc"} needs 1 + 1 + 2 = 4 bytes.
  size_t total = words.empty() ? 0 : words.size() - 1;
  for (auto w : words) total += w.size();
  out.reserve(total);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace velto::transcription::text
