/*
 * Splits the embedded word list into views at its newlines once, then answers each query by binary
 * search, which works only because the generated list is sorted by bytes; a typographic apostrophe
 * in the query becomes "'" first.
 */
#include "transcription/common_words.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velto::transcription {
namespace {

// The lines of the embedded list, built once at the first use.
const std::vector<std::string_view>& Words() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time.
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    const std::string_view data(reinterpret_cast<const char*>(detail::kCommonWordsData), detail::kCommonWordsSize);
    out.reserve(data.size() / 8);
    for (std::size_t pos = 0; pos < data.size();) {
      std::size_t end = data.find('\n', pos);
      if (end == std::string_view::npos) end = data.size();
      // Two newlines in a row give no empty entry.
      if (end > pos) out.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }();
  return words;
}

}  // namespace

bool IsCommonWord(std::string_view word) {
  if (word.empty()) return false;
  static constexpr std::string_view kTypographicApostrophe = "\u2019";
  std::string plain;
  if (word.find(kTypographicApostrophe) != std::string_view::npos) {
    plain.assign(word);
    for (std::size_t at; (at = plain.find(kTypographicApostrophe)) != std::string::npos;) {
      plain.replace(at, kTypographicApostrophe.size(), "'");
    }
    word = plain;
  }
  const auto& words = Words();
  return std::binary_search(words.begin(), words.end(), word);
}

std::size_t CommonWordCount() { return Words().size(); }

}  // namespace velto::transcription
