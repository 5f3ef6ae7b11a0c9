#include "dictation/commit_policy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "transcription/text_util.h"

namespace velto::dictation {

namespace text = transcription::text;

namespace {

// The first and last characters that are neither white space nor punctuation other than the
// brackets themselves: "[Music]." opens with '[' and closes with ']'.
char Opener(std::string_view w) {
  return w.empty() ? '\0' : w.front();
}
char Closer(std::string_view w) {
  while (!w.empty() && (w.back() == '.' || w.back() == ',' || w.back() == '!' || w.back() == '?')) {
    w.remove_suffix(1);
  }
  return w.empty() ? '\0' : w.back();
}

char Matching(char open) {
  switch (open) {
    case '[': return ']';
    case '(': return ')';
    case '*': return '*';
    default: return '\0';
  }
}

constexpr std::size_t kMaxBracketWords = 8;

}  // namespace

bool HeardAlike(const std::string& a, const std::string& b) {
  constexpr std::size_t kShortest = 4;
  if (a == b) return true;
  if (a.size() < kShortest || b.size() < kShortest) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  // The rest must agree after one changed letter (same lengths) or one extra letter.
  const std::size_t skip = longer.size() == shorter.size() ? 1 : 0;
  return longer.compare(i + 1, std::string::npos, shorter, i + skip, std::string::npos) == 0;
}

std::string WordKey(std::string_view word) {
  std::string lower = text::ToLower(word);
  std::string key;
  for (std::size_t pos = 0; pos < lower.size();) {
    text::CodePoint cp = text::DecodeAt(lower, pos);
    if (cp.valid && u_isalnum(static_cast<UChar32>(cp.value))) key.append(lower, pos, cp.length);
    pos += cp.length;
  }
  return key;
}

std::string JoinWords(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

std::vector<Word> WithoutNonSpeech(std::vector<Word> words) {
  std::vector<Word> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    const char close = Matching(Opener(w));
    if (close != '\0') {
      // The span ends at the first word (this one included, past its opener) that closes it.
      std::size_t end = i;
      bool closed = w.size() > 1 && Closer(std::string_view(w).substr(1)) == close;
      while (!closed && end + 1 < words.size() && end + 1 - i < kMaxBracketWords) {
        ++end;
        closed = Closer(words[end].text) == close;
      }
      i = closed ? end : i;  // an opener never closed drops only itself
      continue;
    }
    if (WordKey(w).empty()) continue;
    out.push_back(std::move(words[i]));
  }
  return out;
}

CommitPolicy::CommitPolicy(CommitPolicyOptions options) : options_(options) {}

std::size_t CommitPolicy::RepeatAtStart(std::vector<Word> words, bool after_cut) const {
  words = WithoutNonSpeech(std::move(words));
  if (after_cut) DropOverlap(words);
  const std::size_t most = std::min({options_.max_repeat_words, committed_keys_.size(), words.size()});
  for (std::size_t n = most; n >= 1; --n) {
    bool same = true;
    for (std::size_t j = 0; j < n && same; ++j) {
      same = committed_keys_[committed_keys_.size() - n + j] == WordKey(words[j].text);
    }
    if (same) return n;
  }
  return 0;
}

std::size_t CommitPolicy::PromptPhraseAtEnd(std::vector<Word> words) const {
  constexpr std::size_t kMostCopiedPhrase = 8;
  words = WithoutNonSpeech(std::move(words));
  std::vector<std::string> prompt;
  const std::string prompt_text = Prompt();
  for (std::string_view word : text::SplitWords(prompt_text)) {
    std::string key = WordKey(word);
    if (!key.empty()) prompt.push_back(std::move(key));
  }
  std::vector<std::string> keys;
  for (const Word& w : words) keys.push_back(WordKey(w.text));
  // The longest phrase wins: a copy of five words is not taken for one of three.
  for (std::size_t n = std::min({kMostCopiedPhrase, keys.size(), prompt.size()}); n >= kLeastCopiedPhrase; --n) {
    const auto tail = keys.end() - static_cast<std::ptrdiff_t>(n);
    if (std::search(prompt.begin(), prompt.end(), tail, keys.end()) != prompt.end()) return n;
  }
  return 0;
}

void CommitPolicy::DropOverlap(std::vector<Word>& words) const {
  constexpr std::size_t kMost = 2;
  for (std::size_t n = std::min({kMost, committed_keys_.size(), words.size()}); n >= 1; --n) {
    bool same = true;
    for (std::size_t j = 0; j < n && same; ++j) {
      same = HeardAlike(committed_keys_[committed_keys_.size() - n + j], WordKey(words[j].text));
    }
    if (same) {
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
      return;
    }
  }
}

void CommitPolicy::Append(const std::vector<Word>& words) {
  if (words.empty()) return;
  if (!committed_text_.empty()) committed_text_ += ' ';
  committed_text_ += JoinWords(words);
  for (const auto& w : words) {
    committed_keys_.push_back(WordKey(w.text));
    committed_words_.push_back(w.text);
  }
  if (committed_keys_.size() > options_.max_repeat_words) {
    committed_keys_.erase(committed_keys_.begin(),
                          committed_keys_.end() - static_cast<std::ptrdiff_t>(options_.max_repeat_words));
  }
}

std::vector<Word> CommitPolicy::Commit(std::vector<Word> words, bool after_cut, std::size_t drop) {
  words = WithoutNonSpeech(std::move(words));
  if (after_cut) DropOverlap(words);
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(drop, words.size())));
  Append(words);
  return words;
}

void CommitPolicy::NoteRate(std::size_t words, double speech_seconds) {
  if (speech_seconds <= 0) return;
  rate_words_ += words;
  rate_seconds_ += speech_seconds;
}

double CommitPolicy::Rate(double fallback) const {
  constexpr std::size_t kKnown = 20;
  return rate_words_ >= kKnown && rate_seconds_ > 0 ? static_cast<double>(rate_words_) / rate_seconds_ : fallback;
}

std::string CommitPolicy::TextOfFirst(std::size_t count) const {
  std::string out;
  for (std::size_t i = 0; i < std::min(count, committed_words_.size()); ++i) {
    if (i > 0) out += ' ';
    out += committed_words_[i];
  }
  return out;
}

std::vector<std::string> CommitPolicy::LastWords(std::size_t count) const {
  const std::size_t n = std::min(count, committed_words_.size());
  return {committed_words_.end() - static_cast<std::ptrdiff_t>(n), committed_words_.end()};
}

void CommitPolicy::ReviseLast(std::string text) {
  if (committed_words_.empty() || text.empty() || committed_words_.back() == text) return;
  committed_text_.resize(committed_text_.size() - committed_words_.back().size());
  committed_text_ += text;
  if (!committed_keys_.empty()) committed_keys_.back() = WordKey(text);
  committed_words_.back() = std::move(text);
}

std::string CommitPolicy::Prompt(std::size_t before_last) const {
  const std::size_t end = committed_words_.size() - std::min(before_last, committed_words_.size());
  // Whole words from the end, as many as fit.
  std::size_t from = end, bytes = 0;
  while (from > 0) {
    const std::size_t more = committed_words_[from - 1].size() + (from < end ? 1 : 0);
    if (bytes + more > options_.prompt_bytes) break;
    bytes += more;
    --from;
  }
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = from; i < end; ++i) {
    if (i > from) out += ' ';
    out += committed_words_[i];
  }
  return out;
}

}  // namespace velto::dictation
