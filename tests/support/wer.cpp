/*
 * Scores a transcript against the text that was spoken. NormalizedWords reduces both to lowercase
 * runs of letters, digits and apostrophes, which are compared by word-level edit distance.
 * WordErrorRate keeps only two rows of the table. DeletedRuns keeps the whole table, walks one
 * least-edit alignment back, and collects the left-out runs that LongestMissingRun and MissingRuns
 * report. Trigram counts expose phrases the hypothesis repeats more often than the reference.
 * ExtraSentenceBreaks aligns whitespace-split words by their normalised keys to find sentence ends
 * the hypothesis adds.
 */
#include "support/wer.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

namespace velto::testing {
namespace {

std::map<std::string, int> Trigrams(const std::vector<std::string>& w) {
  std::map<std::string, int> out;
  // `i + 2 < size` avoids unsigned underflow, and fewer than three words give an empty map. For
  // example, "a b c a b c" gives "a b c":2, "b c a":1 and "c a b":1.
  for (std::size_t i = 0; i + 2 < w.size(); ++i) ++out[w[i] + ' ' + w[i + 1] + ' ' + w[i + 2]];
  return out;
}

}  // namespace

std::vector<std::string> NormalizedWords(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // "alright" is written "all right" as often: both count as the same two words.
  auto flush = [&] {
    if (cur == "alright") {
      out.push_back("all");
      out.push_back("right");
    } else if (!cur.empty()) {
      out.push_back(cur);
    }
    cur.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Any other character splits words: "don't" stays one word, but "well-known" becomes two.
    // Lowercasing makes every comparison case-insensitive.
    if (std::isalnum(c) || c == '\'') {
      cur += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

double WordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto r = NormalizedWords(reference);
  const auto h = NormalizedWords(hypothesis);
  // prev[j] is the distance from the first i-1 reference words to the first j hypothesis words;
  // row 0 is j insertions.
  std::vector<std::size_t> prev(h.size() + 1), cur(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      // The three options are a deletion, an insertion, or a substitution that costs nothing when
      // the words match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    // After the swap prev holds row i, so prev[h.size()] is the full distance at the end. For an
    // empty reference it is still row 0.
    std::swap(prev, cur);
  }
  // An empty reference gives 0 when both texts are empty and 1 otherwise, instead of dividing by
  // zero. Reference "the cat sat" against "the sat on" has distance 2, so the rate is 2/3. A long
  // hypothesis can push the rate above 1.
  return r.empty() ? (h.empty() ? 0.0 : 1.0) : static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

namespace {

// The runs of `reference`'s words that `hypothesis` leaves out, as [first, last) word indexes, in
// order: the deletions of one alignment of least edits, read back from the end of the table.
std::vector<std::pair<std::size_t, std::size_t>> DeletedRuns(const std::vector<std::string>& r,
                                                             const std::vector<std::string>& h) {
  std::vector<std::vector<std::size_t>> d(r.size() + 1, std::vector<std::size_t>(h.size() + 1));
  for (std::size_t i = 0; i <= r.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= h.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    for (std::size_t j = 1; j <= h.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t run_end = 0;  // one past the last deleted word of the current run; 0: no run
  auto close = [&](std::size_t first) {
    if (run_end != 0) runs.emplace_back(first, run_end);
    run_end = 0;
  };
  std::size_t i = r.size(), j = h.size();
  while (i > 0 || j > 0) {
    // On ties the walk prefers the diagonal, then a deletion, then an insertion, which fixes one
    // alignment among equally short ones.
    if (i > 0 && j > 0 && d[i][j] == d[i - 1][j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)) {
      // Reference word i-1 is kept here, so an open run began at word i.
      close(i);
      --i, --j;
    } else if (i > 0 && d[i][j] == d[i - 1][j] + 1) {
      // Walking backwards, the first deletion seen is the run's last word, so it sets the end.
      if (run_end == 0) run_end = i;
      --i;
    } else {
      --j;  // a word written that was not said: the run of left-out words goes on
    }
  }
  // A run that reaches the first reference word is closed at 0. The runs were gathered back to
  // front, hence the reverse. Reference "a b c d" against "a d" gives one run, [1, 3).
  close(0);
  std::reverse(runs.begin(), runs.end());
  return runs;
}

}  // namespace

int LongestMissingRun(const std::string& reference, const std::string& hypothesis) {
  std::size_t longest = 0;
  for (const auto& [first, last] : DeletedRuns(NormalizedWords(reference), NormalizedWords(hypothesis))) {
    longest = std::max(longest, last - first);
  }
  return static_cast<int>(longest);
}

std::vector<std::string> MissingRuns(const std::string& reference, const std::string& hypothesis, int min_words) {
  const auto r = NormalizedWords(reference);
  std::vector<std::string> out;
  for (const auto& [first, last] : DeletedRuns(r, NormalizedWords(hypothesis))) {
    // A min_words below 1 acts as 1.
    if (last - first < static_cast<std::size_t>(std::max(1, min_words))) continue;
    std::string words;
    for (std::size_t k = first; k < last; ++k) words += (words.empty() ? "" : " ") + r[k];
    out.push_back(words);
  }
  return out;
}

int RepeatedPhrases(const std::string& reference, const std::string& hypothesis) {
  const auto said = Trigrams(NormalizedWords(reference));
  int extra = 0;
  for (const auto& [phrase, n] : Trigrams(NormalizedWords(hypothesis))) {
    auto it = said.find(phrase);
    // Each trigram may appear once for free, or as often as the reference has it, so only surplus
    // copies count. "a b c a b c" against "a b c" has "a b c" written twice and allowed once: 1
    // extra.
    const int allowed = std::max(1, it == said.end() ? 0 : it->second);
    extra += std::max(0, n - allowed);
  }
  return extra;
}

std::vector<std::string> RepeatedPhraseList(const std::string& reference, const std::string& hypothesis) {
  const auto said = Trigrams(NormalizedWords(reference));
  const auto written = Trigrams(NormalizedWords(hypothesis));
  const auto h = NormalizedWords(hypothesis);
  std::vector<std::string> out;
  std::set<std::string> listed;
  // Walking the hypothesis in order lists phrases by first appearance, and `listed` stops
  // duplicates. written.at cannot throw, because every phrase here comes from the same words.
  for (std::size_t i = 0; i + 2 < h.size(); ++i) {
    const std::string phrase = h[i] + ' ' + h[i + 1] + ' ' + h[i + 2];
    auto it = said.find(phrase);
    const int times_said = it == said.end() ? 0 : it->second;
    const int times_written = written.at(phrase);
    if (times_written > std::max(1, times_said) && listed.insert(phrase).second) {
      out.push_back(phrase + " (written " + std::to_string(times_written) + " times, said " + std::to_string(times_said) +
                    ")");
    }
  }
  return out;
}

std::string ListOrNone(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "\"" : " | \"") + item + "\"";
  return out;
}

int NonSpeechTokens(const std::string& text) {
  int n = 0;
  std::string_view t = text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A bracketed, parenthesised or starred span counts as one token and is skipped whole. An
    // opener without a closer counts nothing.
    const char close = c == '[' ? ']' : c == '(' ? ')' : c == '*' ? '*' : '\0';
    if (close != '\0') {
      std::size_t end = t.find(close, i + 1);
      if (end != std::string_view::npos) {
        ++n;
        i = end;
      }
    } else if (t.substr(i, 3) == "\xE2\x99\xAA" || t.substr(i, 3) == "\xE2\x99\xAB") {  // notes
      ++n;
      // With the loop's own ++, this steps over all three bytes of the note.
      i += 2;
    }
  }
  return n;
}

namespace {

// The text's words as written (split at white space), with each one's normalised form joined
// ("ill-disposed," -> "illdisposed"); words without a letter or digit are left out.
struct Written {
  std::string text;
  std::string key;
};
std::vector<Written> WrittenWords(const std::string& text) {
  std::vector<Written> out;
  std::string word;
  auto flush = [&] {
    std::string key;
    // The key joins the normalised pieces, so "alright" becomes "allright".
    for (const std::string& w : NormalizedWords(word)) key += w;
    // Pure punctuation such as a lone "-" has an empty key and is dropped, so it cannot shift the
    // alignment.
    if (!key.empty()) out.push_back({word, key});
    word.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

bool EndsSentence(std::string_view w) {
  while (!w.empty() && (w.back() == '"' || w.back() == '\'' || w.back() == ')')) w.remove_suffix(1);
  return !w.empty() && (w.back() == '.' || w.back() == '?' || w.back() == '!');
}

bool Ellipsis(std::string_view w) { return w.ends_with("...") || w.ends_with("\u2026"); }

}  // namespace

std::vector<std::string> ExtraSentenceBreaks(const std::string& reference, const std::string& hypothesis) {
  const std::vector<Written> r = WrittenWords(reference), h = WrittenWords(hypothesis);
  std::vector<std::vector<std::size_t>> d(r.size() + 1, std::vector<std::size_t>(h.size() + 1));
  for (std::size_t i = 0; i <= r.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= h.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    for (std::size_t j = 1; j <= h.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (r[i - 1].key == h[j - 1].key ? 0 : 1)});
    }
  }
  // The pairs of the alignment (reference index, hypothesis index), read back from the end.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Unlike DeletedRuns, this walk stops as soon as either side runs out, since only the paired
  // words are used.
  for (std::size_t i = r.size(), j = h.size(); i > 0 && j > 0;) {
    const std::size_t same = r[i - 1].key == h[j - 1].key ? 0 : 1;
    if (d[i][j] == d[i - 1][j - 1] + same) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  std::vector<std::ptrdiff_t> paired(h.size(), -1);  // the reference word of each
  for (const auto& [i, j] : pairs) paired[j] = static_cast<std::ptrdiff_t>(i);
  // Whether the reference goes on with the sentence after its word i: no full stop there, and a
  // comma or a next word in lower case (a capital after no stop may begin a sentence).
  auto goes_on = [&](std::size_t i) {
    if (EndsSentence(r[i].text)) return false;
    // Every kept token has a nonempty key and so nonempty text, which makes back() and front()
    // valid.
    const char last = r[i].text.back();
    if (last == ',' || last == ';' || last == ':') return true;
    return i + 1 < r.size() && std::islower(static_cast<unsigned char>(r[i + 1].text.front()));
  };
  std::vector<std::string> out;
  // j stops before the last word, so a stop at the very end is never reported. Each report adds
  // the next hypothesis word for context.
  for (std::size_t j = 0; j + 1 < h.size(); ++j) {
    const Written* ref = paired[j] >= 0 ? &r[static_cast<std::size_t>(paired[j])] : nullptr;
    // A break counts only where the words match exactly, not at a substitution, where the
    // hypothesis ends a sentence and the reference goes on.
    const bool broken = ref != nullptr && ref->key == h[j].key && EndsSentence(h[j].text) &&
                        goes_on(static_cast<std::size_t>(paired[j]));
    // An ellipsis that the paired reference word lacks also counts, as does one on an unpaired
    // word.
    const bool fragment = Ellipsis(h[j].text) && (ref == nullptr || !Ellipsis(ref->text));
    if (broken || fragment) out.push_back(h[j].text + " " + h[j + 1].text);
  }
  return out;
}

}  // namespace velto::testing
