#include "dictation/stretch.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <optional>
#include <sstream>

#include "dictation/quiet.h"
#include "logging/log.h"
#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

// A stretch with at least this much speech must have a word.
constexpr double kLeastUnwrittenSeconds = 0.5;
// With at least this much speech, it must have at least `kShareOfRate` of the words the
// speaker's rate gives.
constexpr double kLeastCheckedSeconds = 2.0;
constexpr double kShareOfRate = 0.5;
// The parts of a stretch recognised again are at least this long.
constexpr double kShortestPart = 1.0;

double Seconds(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

// How much of `seconds` of audio lies outside the pauses.
double SpeechIn(const std::vector<Pause>& pauses, double seconds) {
  double quiet = 0;
  for (const Pause& p : pauses) quiet += std::max(0.0, std::min(p.end, seconds) - std::max(p.start, 0.0));
  return std::max(0.0, seconds - quiet);
}

// The speech in the audio of `seconds` from `from` on, by its `pauses`.
double SpeechFrom(const std::vector<Pause>& pauses, double from, double seconds) {
  std::vector<Pause> after;
  for (const Pause& p : pauses) {
    if (p.end > from) after.push_back({std::max(p.start, from) - from, p.end - from});
  }
  return SpeechIn(after, seconds - from);
}

Result<Recognition> Recognise(Recogniser& recogniser, std::span<const float> samples, const std::string& prompt,
                              const StretchRequest& request) {
  try {
    return recogniser.RecognizeWords(
        samples, {.prompt = prompt, .abandon = request.abandon, .within = request.within, .loud = request.loud});
  } catch (const std::exception& e) {
    return Fail(std::format("recognition fault: {}", e.what()));
  }
}

// A recogniser without word times answers its text alone: its words, without times.
void WordsOfText(Recognition& r) {
  if (!r.words.empty() || r.text.empty()) return;
  std::istringstream in(r.text);
  for (std::string w; in >> w;) r.words.push_back({w, 0, 0});
}

// Where the context's words end in the recognition of the context and the stretch: `count`
// words at its start are the context's. Found by an alignment of least edits between the
// committed words of the context (all of them) and the start of what was written (a word misheard
// by a letter counts as the same), where words written before the first of them cost nothing
// (the recogniser may hear words of the context an earlier recognition missed, or copy its
// prompt); of equally good splits, the one nearest the end of the context's audio. `last` is the
// written word the last committed one was aligned with, when it was. None when more than half of
// the context's words (at least one) had to be edited: the recogniser wrote the context too
// differently to tell.
struct ContextSplit {
  std::size_t count = 0;
  std::optional<std::size_t> last;
};
std::optional<ContextSplit> SplitContext(const std::vector<std::string>& context, const std::vector<Word>& words,
                                         double context_seconds) {
  const std::size_t n = context.size(), m = words.size();
  if (n == 0) return ContextSplit{};
  std::vector<std::string> ck, wk;
  for (const auto& c : context) ck.push_back(WordKey(c));
  for (const auto& w : words) wk.push_back(WordKey(w.text));
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t same = HeardAlike(ck[i - 1], wk[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + same});
    }
  }
  // Where a split at j puts the boundary in time: between the last word it gives the context and
  // the first it leaves the stretch.
  auto distance = [&](std::size_t j) {
    const double at = j < m ? words[j].start : (m > 0 ? words[m - 1].end : 0.0);
    return std::abs(at - context_seconds);
  };
  std::size_t best = 0;
  for (std::size_t j = 1; j <= m; ++j) {
    if (d[n][j] < d[n][best] || (d[n][j] == d[n][best] && distance(j) < distance(best))) best = j;
  }
  if (d[n][best] > std::max<std::size_t>(1, n / 2)) return std::nullopt;
  ContextSplit out{best, std::nullopt};
  // The last committed word went with the written word before the split when the alignment paired
  // them (it was neither left out nor written as a word of its own).
  if (best > 0 && d[n][best] == d[n - 1][best - 1] + (HeardAlike(ck[n - 1], wk[best - 1]) ? 0 : 1)) out.last = best - 1;
  return out;
}

// Makes the recognition `r` of the context and a stretch of `seconds` the stretch's: the
// context's words and pauses left out, times from the start of the stretch. The context's words
// are found by their text (SplitContext); when the recogniser wrote them too differently for
// that, they are the words it wrote in the context's time. Answers the word the recogniser wrote
// for the last committed word when it differs (the same word with other punctuation or capitals,
// a whole word for a fragment, a word heard otherwise once what followed it was heard), or ""
// for none; `found`: whether the words were found by their text.
struct Placed {
  std::string revised;
  bool found = false;
};
Placed PlaceAfterContext(Recognition& r, const CommitPolicy& policy, const StretchContext& context, double seconds) {
  const double shift = Seconds(context.samples.size());
  const std::vector<std::string> committed = policy.LastWords(context.words);
  std::vector<Word> words = WithoutNonSpeech(std::move(r.words));
  std::optional<ContextSplit> split = SplitContext(committed, words, shift);
  Placed out{"", split.has_value()};
  if (!split) {
    split.emplace();
    while (split->count < words.size() && words[split->count].start + words[split->count].end < 2 * shift) {
      ++split->count;
    }
  }
  if (split->last && !committed.empty()) {
    const std::string& was = committed.back();
    const std::string& now = words[*split->last].text;
    // Written where the recogniser heard what followed it, it is the better judged.
    if (now != was) out.revised = now;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(split->count));
  for (Word& w : words) {
    w.start = std::clamp(w.start - shift, 0.0, seconds);
    w.end = std::clamp(w.end - shift, w.start, seconds);
  }
  r.words = std::move(words);
  r.text = JoinWords(r.words);
  std::vector<Pause> pauses;
  for (const Pause& p : r.pauses) {
    if (p.end - shift <= 0) continue;
    pauses.push_back({std::max(0.0, p.start - shift), std::min(seconds, p.end - shift)});
  }
  r.pauses = std::move(pauses);
  return out;
}

// Where a stretch of `seconds` is split to be recognised again: the middles of its pauses
// between speech, so that every part is at least kShortestPart long.
std::vector<double> SplitPoints(const std::vector<Pause>& pauses, double seconds) {
  std::vector<double> at;
  double from = 0;
  for (const Pause& p : pauses) {
    if (p.start <= 0.05 || p.end >= seconds - 0.05) continue;  // before or after all the speech
    const double mid = (p.start + p.end) / 2;
    if (mid - from < kShortestPart || seconds - mid < kShortestPart) continue;
    at.push_back(mid);
    from = mid;
  }
  return at;
}

// Whether `samples` are loud (QuietLevel of their own) for at least kLeastWordSeconds before
// the speech the voice-activity model found (the end of a first pause at their start): a short
// word it missed.
bool LoudBeforeTheSpeech(std::span<const float> samples, const std::vector<Pause>& pauses) {
  constexpr double kLeastWordSeconds = 0.1;
  if (pauses.empty() || pauses.front().start > 0.01) return false;
  const double until = pauses.front().end - 0.05;
  const auto end = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, until) * kSampleRate));
  double quiet = 0;
  for (const Pause& p : transcription::QuietStretches(samples.first(end), 0.01, transcription::QuietLevel(samples))) {
    quiet += p.end - p.start;
  }
  return Seconds(end) - quiet >= kLeastWordSeconds;
}

// How many of the first words of the recognition `r` of `samples` are a repeat of the committed
// words that was not said again. A recogniser may copy the end of its prompt into the start of
// what it writes, and word times at the start of a stretch are too rough to tell a copy from
// words said again: the repeat was said when loudness hears a word before the speech the
// voice-activity model found (a short word it missed), or when the stretch, recognised once
// more without the prompt, begins with it again. Nothing: abandoned.
std::optional<std::size_t> RepeatNotSaid(Recogniser& recogniser, const CommitPolicy& policy,
                                         std::span<const float> samples, const Recognition& r,
                                         const StretchRequest& request) {
  const std::size_t n = policy.RepeatAtStart(r.words, request.after_cut);
  if (n == 0) return 0;
  if (LoudBeforeTheSpeech(samples, r.pauses)) {
    logging::Info("a stretch begins with the last committed words: said again before the speech the voice model heard",
                  {{"words", n}});
    return 0;
  }
  Result<Recognition> again = Recognise(recogniser, samples, "", request);
  if (!again && again.error().Is(ErrorKind::kCancelled)) return std::nullopt;
  if (!again) return n;
  WordsOfText(*again);
  const bool said = policy.RepeatAtStart(again->words, request.after_cut) >= n;
  logging::Info("a stretch begins with the last committed words: recognised again without the prompt",
                {{"words", n}, {"said_again", said}});
  return said ? 0 : n;
}

// A word this short has no time of its own.
constexpr double kNoLength = 0.02;

// How many of the last words of `r` the recogniser wrote after the audio of `seconds` ended: a
// run of words that end with it, the last of them without a time of its own. A recogniser may
// finish a stretch whose audio ends mid-sentence with words of its own ("hopefully the" + "review
// will be good"); a word said there has its time in the audio, but word times at the end can
// also collapse on words that were said. 0 without word times.
std::size_t WrittenAfterTheAudio(const Recognition& r, double seconds) {
  constexpr double kEdge = 0.05;      // a word ending this near the end ends with the audio
  const std::vector<Word> words = WithoutNonSpeech(r.words);
  if (words.empty() || words.back().end <= 0) return 0;
  const Word& last = words.back();
  if (last.start < seconds - kEdge || last.end - last.start >= kNoLength) return 0;
  std::size_t n = 0;
  while (n < words.size() && words[words.size() - 1 - n].end >= seconds - kEdge) ++n;
  return n;
}

// Fast speech says a word in a quarter of a second or more.
constexpr double kLeastSecondsPerWord = 0.25;

// The speech after the last word of `r` with a time of its own, before the `n` words whose times
// collapsed on the end of the audio of `seconds`: words said where the recogniser gave them no
// time of their own have their speech there (kLeastSecondsPerWord each); words it invented to
// finish a stretch cut mid-sentence follow the audio's last word, with no speech left for them.
double SpeechForCollapsedWords(const Recognition& r, std::size_t n, double seconds) {
  const std::vector<Word> words = WithoutNonSpeech(r.words);
  if (n == 0 || n >= words.size()) return 0;
  const double from = words[words.size() - 1 - n].end;
  if (from <= 0 || from >= seconds) return 0;
  return SpeechFrom(r.pauses, from, seconds);
}

// Whether the last word of `r` has a time of its own that ends at least a second before the
// audio of `seconds` does: a phrase the recogniser copies to finish a stretch is written where
// the audio ends, not before a second of audio it wrote nothing for.
bool EndsWellBeforeTheAudio(const Recognition& r, double seconds) {
  constexpr double kBeforeTheEnd = 1.0;
  const std::vector<Word> words = WithoutNonSpeech(r.words);
  if (words.empty() || words.back().end <= 0) return false;
  return words.back().end - words.back().start >= kNoLength && words.back().end <= seconds - kBeforeTheEnd;
}

// How many of the last words of the recognition `r` of `samples` were not said: a phrase of the
// prompt that a recogniser may copy to finish a stretch that ends mid-sentence ("hopefully" +
// "the original video" said a sentence before), or words it wrote after the audio ended
// (WrittenAfterTheAudio). The stretch, recognised once more without the prompt, tells: words
// said are written there too (most of them, near its end). Kept when that recognition fails.
// A phrase of the prompt that ends well before the audio does (EndsWellBeforeTheAudio: the
// speaker said it again and stopped) is kept without that. Nothing: abandoned.
std::optional<std::size_t> EndNotSaid(Recogniser& recogniser, const CommitPolicy& policy,
                                      std::span<const float> samples, const Recognition& r,
                                      const StretchRequest& request) {
  std::size_t n = policy.PromptPhraseAtEnd(r.words);
  const char* what = "a stretch ends with words of its prompt: recognised again without the prompt";
  if (n > 0 && EndsWellBeforeTheAudio(r, Seconds(samples.size()))) {
    logging::Info("a stretch ends with words of its prompt said well before its audio ends: kept", {{"words", n}});
    return 0;
  }
  if (n == 0) {
    n = WrittenAfterTheAudio(r, Seconds(samples.size()));
    what = "a stretch ends with words written after its audio: recognised again without the prompt";
    if (const double speech = SpeechForCollapsedWords(r, n, Seconds(samples.size()));
        n > 0 && speech >= kLeastSecondsPerWord * static_cast<double>(n)) {
      logging::Info("a stretch ends with words whose times collapsed on its end, its speech there for them: kept",
                    {{"words", n}, {"speech_s", speech}});
      return 0;
    } else if (n > 0) {
      logging::Info("words whose times collapsed on the end of a stretch", {{"words", n}, {"speech_s", speech}});
    }
  }
  if (n == 0) return 0;
  Result<Recognition> again = Recognise(recogniser, samples, "", request);
  if (!again && again.error().Is(ErrorKind::kCancelled)) return std::nullopt;
  if (!again) return 0;
  WordsOfText(*again);
  const std::vector<Word> written = WithoutNonSpeech(r.words);
  const std::vector<Word> doubted(written.end() - static_cast<std::ptrdiff_t>(n), written.end());
  const std::vector<Word> plain = WithoutNonSpeech(again->words);
  std::vector<std::string> near;
  for (std::size_t i = plain.size() > n + 2 ? plain.size() - n - 2 : 0; i < plain.size(); ++i) {
    near.push_back(WordKey(plain[i].text));
  }
  std::size_t found = 0;
  for (const Word& w : doubted) found += std::ranges::count(near, WordKey(w.text)) > 0 ? 1 : 0;
  const bool said = 2 * found >= n;
  logging::Info(what, {{"words", n}, {"said_again", said}});
  return said ? 0 : n;
}

// Where the speech begins that a recognition wrote no words for after its last word: the
// recogniser may stop writing before the end of the audio it heard (seen on a soft speaker's last
// sentence after a pause). Nothing when less than kLeastUnwrittenTail of speech follows the last
// word's end (with a margin: word times are rough); else the start of the pause after the last
// word, or its end when no pause follows it.
std::optional<double> UnwrittenEnd(const Recognition& r, double seconds) {
  constexpr double kMargin = 0.5;
  constexpr double kLeastUnwrittenTail = 0.8;
  const std::vector<Word> words = WithoutNonSpeech(r.words);
  if (!r.speech || words.empty()) return std::nullopt;
  const double last = words.back().end;
  const double from = last + kMargin;
  if (from >= seconds) return std::nullopt;
  if (SpeechFrom(r.pauses, from, seconds) < kLeastUnwrittenTail) return std::nullopt;
  for (const Pause& p : r.pauses) {
    if (p.end <= last) continue;
    if (p.start > from + 1e-6) break;  // speech comes first
    return std::max(last, p.start);
  }
  return last;
}

// The words of the recognition `r` of `samples` that `policy` commits: without a repeat at its
// start that was not said again (RepeatNotSaid) and without words at its end that were not said
// (EndNotSaid); `unsaid` is how many were left out at the end. Nothing: abandoned.
struct Taken {
  std::vector<Word> words;
  std::size_t unsaid = 0;
};
std::optional<Taken> TakeWords(Recogniser& recogniser, CommitPolicy& policy, std::span<const float> samples,
                               Recognition& r, const StretchRequest& request) {
  const std::optional<std::size_t> drop = RepeatNotSaid(recogniser, policy, samples, r, request);
  if (!drop) return std::nullopt;
  const std::optional<std::size_t> unsaid = EndNotSaid(recogniser, policy, samples, r, request);
  if (!unsaid) return std::nullopt;
  if (*unsaid > 0) {
    r.words = WithoutNonSpeech(std::move(r.words));
    // The words a repeat at the start leaves out stay out; the end left out never takes them.
    const std::size_t keep = std::max(r.words.size() - *unsaid, std::min(r.words.size(), *drop + 2));
    r.words.resize(keep);
  }
  return Taken{policy.Commit(std::move(r.words), request.after_cut, *drop), *unsaid};
}

}  // namespace

std::size_t StretchesHeardAgain(std::span<const std::size_t> lengths, std::size_t most) {
  std::size_t kept = 0, samples = 0;
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it, ++kept) {
    samples += *it;
    if (kept > 0 && samples > most) break;
  }
  return kept;
}

StretchContext FitContext(const StretchContext& context, std::size_t stretch) {
  if (context.samples.size() + stretch <= kHeardWindowSamples) return context;
  std::size_t from = 0, words = context.words;
  for (std::size_t i = 0; i < context.parts.size(); ++i) {
    from += context.parts[i].samples;
    words -= std::min(words, context.parts[i].words);
    if (from > context.samples.size()) break;
    if (context.samples.size() - from + stretch <= kHeardWindowSamples) {
      return {context.samples.subspan(from), words,
              std::vector<ContextPart>(context.parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, context.parts.end())};
    }
  }
  return {};
}

Result<Recognition> HearStretch(Recogniser& recogniser, const CommitPolicy& policy, std::span<const float> samples,
                                const StretchRequest& request) {
  const StretchContext context = FitContext(request.context, samples.size());
  if (context.samples.empty()) return Recognise(recogniser, samples, policy.Prompt(), request);
  std::vector<float> heard(context.samples.begin(), context.samples.end());
  heard.insert(heard.end(), samples.begin(), samples.end());
  return Recognise(recogniser, heard, policy.Prompt(context.words), request);
}

StretchResult RecogniseStretch(Recogniser& recogniser, CommitPolicy& policy, std::span<const float> samples,
                               const StretchRequest& request) {
  StretchResult out;
  const double seconds = Seconds(samples.size());
  Result<Recognition> r =
      request.heard ? Result<Recognition>(*request.heard) : HearStretch(recogniser, policy, samples, request);
  auto failed = [&]() -> bool {
    if (r) return false;
    if (r.error().Is(ErrorKind::kCancelled)) {
      out.outcome = StretchResult::Outcome::kAbandoned;
    } else {
      logging::Error("transcription error", {{"error", r.error()}});
      out.outcome = StretchResult::Outcome::kFailed;
    }
    return true;
  };
  if (failed()) return out;
  WordsOfText(*r);
  // Whether the words cannot account for the speech: speech and no word, or far fewer words than
  // the speaker's rate gives.
  double speech = 0, expected = 0;
  std::size_t written = 0;
  auto short_of_words = [&] {
    speech = r->speech ? SpeechIn(r->pauses, seconds) : 0.0;
    written = WithoutNonSpeech(r->words).size();
    expected = policy.Rate(kAssumedRate) * speech;
    return (speech >= kLeastUnwrittenSeconds && written == 0) ||
           (speech >= kLeastCheckedSeconds && static_cast<double>(written) < kShareOfRate * expected);
  };
  StretchRequest alone = request;  // the later recognitions hear the stretch on its own
  alone.context = {};
  alone.heard.reset();
  std::string revised;  // the last committed word as written after the context
  if (const StretchContext context = FitContext(request.context, samples.size()); !context.samples.empty()) {
    Placed placed = PlaceAfterContext(*r, policy, context, seconds);
    if (!placed.found) logging::Info("a stretch heard after its context: the context's words found by their time");
    // Words the context's recognition cannot account for (the recogniser may end what it writes
    // early): the stretch is recognised alone.
    if (short_of_words()) {
      logging::Info("a stretch heard after its context: recognised again on its own",
                    {{"stretch_s", seconds}, {"context_found", placed.found}});
      r = Recognise(recogniser, samples, policy.Prompt(), alone);
      if (failed()) return out;
      WordsOfText(*r);
    } else {
      revised = std::move(placed.revised);
      alone.after_cut = false;  // a word on the cut was heard once, with the context
    }
  }
  out.language = r->language;
  const bool short_now = short_of_words();
  if (!revised.empty()) policy.ReviseLast(revised);
  bool tried_parts = false;
  if (short_now) {
    // Recognised again in parts split at its pauses: a recogniser that skipped some of the speech
    // of a longer stretch hears each part on its own.
    const std::vector<double> at = SplitPoints(r->pauses, seconds);
    tried_parts = !at.empty();
    if (tried_parts) {
      CommitPolicy parts = policy;
      std::vector<Word> words;
      bool whole = true;
      double from = 0;
      for (std::size_t i = 0; i <= at.size() && whole; ++i) {
        const double to = i < at.size() ? at[i] : seconds;
        const auto first = static_cast<std::size_t>(std::lround(from * kSampleRate));
        const auto last = std::min(samples.size(), static_cast<std::size_t>(std::lround(to * kSampleRate)));
        Result<Recognition> part = Recognise(recogniser, samples.subspan(first, last - first), parts.Prompt(), alone);
        if (!part && part.error().Is(ErrorKind::kCancelled)) {
          out.outcome = StretchResult::Outcome::kAbandoned;
          return out;
        }
        whole = part.has_value();
        if (!whole) break;
        WordsOfText(*part);
        StretchRequest part_request = alone;
        part_request.after_cut = i == 0 && alone.after_cut;
        const std::span<const float> part_samples = samples.subspan(first, last - first);
        std::optional<Taken> taken = TakeWords(recogniser, parts, part_samples, *part, part_request);
        if (!taken) {
          out.outcome = StretchResult::Outcome::kAbandoned;
          return out;
        }
        words.insert(words.end(), taken->words.begin(), taken->words.end());
        from = to;
      }
      logging::Info("stretch recognised again in parts: its words left out some of its speech",
                    {{"stretch_s", seconds}, {"speech_s", speech}, {"words", written}, {"expected", expected},
                     {"parts", at.size() + 1}, {"words_in_parts", words.size()}});
      if (whole && words.size() > written) {
        policy = std::move(parts);
        policy.NoteRate(words.size(), speech);
        out.words = std::move(words);
        out.again = true;
        return out;
      }
    }
  }
  // Not when it was recognised again in parts already.
  std::optional<double> unwritten = tried_parts ? std::nullopt : UnwrittenEnd(*r, seconds);
  std::optional<Taken> kept = TakeWords(recogniser, policy, samples, *r, alone);
  if (!kept) {
    out.outcome = StretchResult::Outcome::kAbandoned;
    return out;
  }
  out.words = std::move(kept->words);
  std::size_t rate_words = written - std::min(written, kept->unsaid);
  std::span<const float> rest;
  if (unwritten) {
    rest = samples.subspan(std::min(samples.size(), static_cast<std::size_t>(std::lround(*unwritten * kSampleRate))));
    // Loud audio the voice-activity model hears no speech in (a breath, a cough, a noise), which
    // the recogniser heard with the stretch and wrote nothing for: not recognised once more.
    if (const std::optional<std::vector<Span>> speech = recogniser.SpeechIn(rest); speech && speech->empty()) {
      logging::Info("loud audio after the last word of a stretch, no speech the voice-activity model hears: not recognised",
                    {{"stretch_s", seconds}, {"from_s", *unwritten}});
      unwritten.reset();
    }
  }
  if (unwritten) {
    // The speech after the last word is recognised on its own, after the words before it.
    // Abandoned or failed, the words before it stand.
    Result<Recognition> tail = Recognise(recogniser, rest, policy.Prompt(), alone);
    std::size_t taken = 0;
    if (tail) {
      // Its first words may be the stretch's last ones again (their times were early), and it is
      // checked as a stretch is; abandoned meanwhile, its words are taken as written.
      WordsOfText(*tail);
      StretchRequest tail_request = alone;
      tail_request.after_cut = true;
      std::optional<Taken> checked = TakeWords(recogniser, policy, rest, *tail, tail_request);
      std::vector<Word> more =
          checked ? std::move(checked->words) : policy.Commit(std::move(tail->words), /*after_cut=*/true);
      taken = more.size();
      rate_words += taken;
      out.words.insert(out.words.end(), more.begin(), more.end());
    }
    out.again = true;
    logging::Info("speech after the last word of a stretch recognised on its own",
                  {{"stretch_s", seconds}, {"from_s", *unwritten}, {"words", taken}});
  }
  policy.NoteRate(rate_words, speech);
  return out;
}

}  // namespace velto::dictation
