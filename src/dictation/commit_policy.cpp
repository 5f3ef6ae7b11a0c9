#include "dictation/commit_policy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "transcription/text_util.h"

namespace velto::dictation {

namespace text = transcription::text;

namespace {

// The cut between two neighbouring words: halfway through the gap between them; never inside
// the second word when the recogniser's times overlap.
double Boundary(const Word& before, const Word& after) {
  if (after.start >= before.end) return (before.end + after.start) / 2;
  return after.start;
}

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

// A pause after the last word must be this long: a shorter quiet stretch at the end of the
// buffer may be the soft start of the next word.
constexpr double kMinTrailingPause = 0.3;

// How much of the audio from the buffer's start to `until` lies outside the pauses.
double SpeechBefore(const std::vector<Pause>& pauses, double until) {
  double quiet = 0;
  for (const Pause& p : pauses) quiet += std::max(0.0, std::min(p.end, until) - std::max(p.start, 0.0));
  return std::max(0.0, until - quiet);
}

// Whether two recognitions of the same audio may have written the same word, one of them
// misheard by a letter ("beans" and "means"): the same key, or both at least four bytes long
// and one edit apart (a letter changed, added or left out).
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

}  // namespace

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

void CommitPolicy::DropRepeat(std::vector<Word>& hypothesis, const std::vector<Pause>& pauses) const {
  if (hypothesis.empty() || hypothesis.front().start >= options_.repeat_window_seconds) return;
  std::size_t most = std::min({options_.max_repeat_words, committed_keys_.size(), hypothesis.size()});
  for (std::size_t n = most; n >= 1; --n) {
    bool same = true;
    for (std::size_t j = 0; j < n && same; ++j) {
      same = committed_keys_[committed_keys_.size() - n + j] == WordKey(hypothesis[j].text);
    }
    if (!same) continue;
    // Said again, the words were heard after the committed ones by the last hypothesis (which
    // heard the committed words in the audio, not in the prompt): its uncommitted words begin
    // with them.
    bool heard_next = pending_.size() >= n;
    for (std::size_t j = 0; j < n && heard_next; ++j) heard_next = WordKey(pending_[j].text) == WordKey(hypothesis[j].text);
    // Or the audio before the word that follows them (before their end when none does) holds
    // speech enough for them.
    const double until = n < hypothesis.size() ? hypothesis[n].start : hypothesis[n - 1].end;
    if (!heard_next && SpeechBefore(pauses, until) < options_.min_repeat_speech_seconds) {
      hypothesis.erase(hypothesis.begin(), hypothesis.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return;
  }
}

void CommitPolicy::Commit(const std::vector<Word>& words) {
  if (words.empty()) return;
  if (!committed_text_.empty()) committed_text_ += ' ';
  committed_text_ += JoinWords(words);
  for (const auto& w : words) committed_keys_.push_back(WordKey(w.text));
  if (committed_keys_.size() > options_.max_repeat_words) {
    committed_keys_.erase(committed_keys_.begin(),
                          committed_keys_.end() - static_cast<std::ptrdiff_t>(options_.max_repeat_words));
  }
}

double CommitPolicy::PauseAfter(const std::vector<Word>& words, std::size_t k,
                               const std::vector<Pause>& pauses) const {
  // The estimated boundary after word j - 1: halfway between it and word j, or the end of the
  // last word.
  auto boundary = [&](std::size_t j) {
    return j == words.size() ? words[j - 1].end : (words[j - 1].end + words[j].start) / 2;
  };
  auto distance = [](double t, const Pause& p) { return t < p.start ? p.start - t : t > p.end ? t - p.end : 0.0; };
  const Word& before = words[k - 1];
  const bool last = k == words.size();
  double best = -1;
  double best_distance = options_.pause_tolerance_seconds;
  for (const Pause& p : pauses) {
    // The pause after a word begins after the word does (a pause at the buffer's start, before
    // any speech, follows no word), and ends before the next word does.
    if (p.start <= before.start || p.end <= before.start || (!last && p.start >= words[k].end)) continue;
    if (last && p.end - p.start < kMinTrailingPause) continue;
    const double d = distance(boundary(k), p);
    // A pause belongs to the boundary nearest to it; halfway between two it belongs to none. But
    // the recogniser ends a segment where it hears a break: a pause next to a segment's end
    // belongs to it rather than to a boundary inside a segment, such as one between the first
    // words of the next segment, whose times are often crowded at its start, in the pause.
    const double tie = d + 1e-6;
    auto rival = [&](std::size_t j) {  // the boundary after words[j - 1] competes for the pause
      return !(before.segment_end && !words[j - 1].segment_end) && distance(boundary(j), p) <= tie;
    };
    if ((k > 1 && rival(k - 1)) || (!last && rival(k + 1))) continue;
    if (d <= best_distance) {
      best_distance = d;
      best = (p.start + p.end) / 2;
    }
  }
  return best;
}

CommitStep CommitPolicy::Update(std::vector<Word> hypothesis, const std::vector<Pause>& pauses,
                                double buffer_seconds, bool speech) {
  CommitStep step;
  const double keep_from = std::max(0.0, buffer_seconds - options_.keep_seconds);
  if (!speech) {
    pending_.clear();
    pending_skips_speech_ = false;
    step.cut = keep_from;
    return step;
  }
  hypothesis = WithoutNonSpeech(std::move(hypothesis));
  std::vector<Word> missing = CloseSeam(hypothesis);
  DropRepeat(hypothesis, pauses);

  // The longest common prefix with the previous hypothesis.
  std::size_t agreed = 0;
  while (agreed < pending_.size() && agreed < hypothesis.size() &&
         WordKey(pending_[agreed].text) == WordKey(hypothesis[agreed].text)) {
    ++agreed;
  }
  const bool restart = buffer_seconds >= options_.restart_seconds;
  // Agreed words said too near the end of the buffer wait for a hypothesis that heard more (a
  // full buffer's restart below takes its words whether agreed or not).
  while (agreed > 0 && hypothesis[agreed - 1].end > buffer_seconds - options_.context_seconds) --agreed;
  // A recogniser that reports its segments is only cut where one ends: the times of the words
  // inside a segment are interpolated, and the last word before a long pause is often placed
  // after it, so a pause inside a segment may lie after a word that was never committed.
  const bool segments = std::any_of(hypothesis.begin(), hypothesis.end(), [](const Word& w) { return w.segment_end; });
  // The last pause between (or after) the agreed words; in a full buffer between any words.
  std::size_t take = 0;
  for (std::size_t k = restart ? hypothesis.size() : agreed; k > 0; --k) {
    if (segments && !restart && !hypothesis[k - 1].segment_end) continue;
    const double at = PauseAfter(hypothesis, k, pauses);
    if (at >= 0) {
      take = k;
      step.cut = at;
      break;
    }
  }
  if (restart && take == 0) {
    // No pause at all: cut at the estimated boundary before the last word that starts before
    // the buffer's last `keep_seconds` (the times of the words still being said are the least
    // reliable), or drop the buffer up to its only word, or but for its end.
    take = hypothesis.empty() ? 0 : hypothesis.size() - 1;
    while (take > 0 && hypothesis[take].start >= keep_from) --take;
    if (take > 0) {
      step.cut = Boundary(hypothesis[take - 1], hypothesis[take]);
    } else {
      step.cut = hypothesis.empty() ? keep_from : std::min(hypothesis.front().start, keep_from);
    }
  }
  step.cut = std::clamp(step.cut, 0.0, buffer_seconds);
  if (!restart && take > 0 && SkippedSpeech(hypothesis, pauses, step.cut)) {
    // The words to commit jump over speech the recogniser did not write: dropping the audio up
    // to the cut would lose it. Nothing is committed until a hypothesis writes it.
    take = 0;
    step.cut = 0;
  }
  step.committed.assign(hypothesis.begin(), hypothesis.begin() + static_cast<std::ptrdiff_t>(take));
  Commit(step.committed);
  step.committed.insert(step.committed.begin(), missing.begin(), missing.end());
  pending_skips_speech_ = SkippedSpeech(hypothesis, pauses, buffer_seconds).has_value();

  pending_.assign(hypothesis.begin() + static_cast<std::ptrdiff_t>(take), hypothesis.end());
  for (auto& w : pending_) {
    w.start = std::max(0.0, w.start - step.cut);
    w.end = std::max(0.0, w.end - step.cut);
  }
  return step;
}

std::vector<Word> CommitPolicy::Finish(std::vector<Word> hypothesis, const std::vector<Pause>& pauses) {
  hypothesis = WithoutNonSpeech(std::move(hypothesis));
  std::vector<Word> missing = CloseSeam(hypothesis);
  DropRepeat(hypothesis, pauses);
  Commit(hypothesis);
  pending_.clear();
  pending_skips_speech_ = false;
  missing.insert(missing.end(), hypothesis.begin(), hypothesis.end());
  return missing;
}

std::vector<Word> CommitPolicy::TakePending() {
  std::vector<Word> words = std::move(pending_);
  pending_.clear();
  pending_skips_speech_ = false;
  Commit(words);
  return words;
}

double CommitPolicy::RestartCut(const std::vector<Pause>& pauses, double buffer_seconds) const {
  double cut = -1;
  for (const Pause& p : pauses) {
    if (p.start > 0 && p.end <= buffer_seconds - options_.keep_seconds) cut = (p.start + p.end) / 2;
  }
  return cut;
}

double CommitPolicy::RestartCovered(const std::vector<Word>& words, const std::vector<Pause>& pauses,
                                    double cut) const {
  // Nothing written: nothing the recogniser would write is lost with the audio.
  if (words.empty()) return cut;
  // The first pause that is not wholly before the last word: the recogniser times a word before
  // a pause late, often well inside the pause, so the pause after the words may begin before
  // the last word is said to end. The words reach the cut when that pause is the cut's own.
  const double last = words.back().start;
  for (const Pause& p : pauses) {
    if (p.start > 0 && p.start <= cut && p.end > last) {
      return p.start <= cut && cut <= p.end ? cut : std::min(cut, (p.start + p.end) / 2);
    }
  }
  return cut;
}

CommitPolicy::RestartTake CommitPolicy::TakeRestart(const std::vector<Word>& words, const std::vector<Pause>& pauses,
                                                    double cut) const {
  const std::optional<Span> skipped = SkippedSpeech(words, pauses, cut);
  if (!skipped) return {RestartCovered(words, pauses, cut), words.size()};
  const auto before = static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const Word& w) { return w.start < skipped->start; }));
  if (before > 0) {
    // The last pause between the last word before the skipped speech and that speech.
    double at = (words[before - 1].end + skipped->start) / 2;
    for (const Pause& p : pauses) {
      if (p.end <= skipped->start + 1e-9 && p.start >= words[before - 1].start) at = (p.start + p.end) / 2;
    }
    return {std::clamp(at, 0.0, cut), before};
  }
  // The first pause after the skipped speech ends the narrowed part.
  for (const Pause& p : pauses) {
    if (p.start >= skipped->end && p.start < cut) return {0, 0, (p.start + p.end) / 2};
  }
  return {RestartCovered(words, pauses, cut), words.size()};
}

void CommitPolicy::MarkRestart(const std::vector<Word>& taken, const std::vector<Word>& whole) {
  seam_.reset();
  std::vector<std::string> heard;
  for (const Word& w : WithoutNonSpeech(whole)) heard.push_back(WordKey(w.text));
  if (taken.empty() || heard.empty()) return;
  // The longest common subsequence of the words taken and the whole hypothesis (a word the two
  // recognitions wrote a letter apart counts as the same).
  const std::size_t n = taken.size(), m = heard.size();
  std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = HeardAlike(WordKey(taken[i].text), heard[j])
                         ? common[i + 1][j + 1] + 1
                         : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::size_t after = 0;  // one past the whole hypothesis's last word matched
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (HeardAlike(WordKey(taken[i].text), heard[j])) {
      after = ++j;
      ++i;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  if (after == 0) return;
  Seam seam;
  seam.whole = WithoutNonSpeech(whole);
  seam.from = after;
  seam_ = std::move(seam);
}

std::vector<Word> CommitPolicy::CloseSeam(std::vector<Word>& hypothesis) {
  if (!seam_) return {};
  const std::vector<Word>& whole = seam_->whole;
  const std::size_t from = seam_->from;
  // The first words of the new buffer's hypothesis, found in the whole one: at `from` the two
  // parts meet; later, the whole hypothesis has words between them that the part left out;
  // earlier, the new buffer repeats words the part took.
  const std::size_t probe = std::min<std::size_t>(kSeamProbeWords, hypothesis.size());
  if (probe < 2) return {};  // too little heard yet to tell: the next hypothesis is asked
  // The whole hypothesis heard only a second or two after the cut: near its end fewer words are
  // compared, never fewer than two.
  auto found_at = [&](std::size_t j) {
    if (j >= whole.size()) return false;
    const std::size_t n = std::min(probe, whole.size() - j);
    if (n < 2) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (WordKey(hypothesis[k].text) != WordKey(whole[j + k].text)) return false;
    }
    return true;
  };
  std::optional<std::size_t> at;
  for (std::size_t d = 0; d <= kSeamReachWords && !at; ++d) {
    if (found_at(from + d)) at = from + d;
    else if (d > 0 && d <= from && d <= options_.max_repeat_words && found_at(from - d)) at = from - d;
  }
  seam_.reset();
  if (!at || *at == from) return {};
  if (*at < from) {
    // Said once, heard by both sides of the cut: the new buffer's copy goes.
    hypothesis.erase(hypothesis.begin(), hypothesis.begin() + static_cast<std::ptrdiff_t>(from - *at));
    return {};
  }
  std::vector<Word> missing(whole.begin() + static_cast<std::ptrdiff_t>(from),
                            whole.begin() + static_cast<std::ptrdiff_t>(*at));
  for (Word& w : missing) w.start = w.end = 0;  // their audio is gone with the cut
  Commit(missing);
  return missing;
}

std::optional<Span> CommitPolicy::SkippedSpeech(const std::vector<Word>& words, const std::vector<Pause>& pauses,
                                                double until) const {
  if (words.empty()) return std::nullopt;
  const double tolerance = options_.pause_tolerance_seconds;
  const double last_word = words.back().start;
  // The stretches of speech are the gaps between the pauses (and before the first one).
  double from = 0;
  for (std::size_t i = 0; i <= pauses.size(); ++i) {
    const double to = i < pauses.size() ? pauses[i].start : until;
    const Span core{from + tolerance, std::min(to, until) - tolerance};
    if (i < pauses.size()) from = std::max(from, pauses[i].end);
    // Only speech before the last written word counts: what follows it may still be written.
    if (core.end - core.start < options_.min_unwritten_seconds || core.end > last_word) continue;
    const bool written =
        std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.start < core.end && w.end > core.start; });
    if (!written) return core;
    if (to >= until) break;
  }
  return std::nullopt;
}

std::string CommitPolicy::Prompt() const {
  std::string_view text = committed_text_;
  if (text.size() <= options_.prompt_bytes) return std::string(text);
  std::size_t from = text.size() - options_.prompt_bytes;
  std::size_t space = text.find(' ', from);
  if (space == std::string_view::npos) return "";
  return std::string(text.substr(space + 1));
}

}  // namespace velto::dictation
