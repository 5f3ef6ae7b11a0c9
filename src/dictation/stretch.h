// The recognition of one stretch of a dictation's audio, recognised on its own with the committed
// text as the prompt, checked against its speech, and committed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/commit_policy.h"
#include "dictation/ports.h"
#include "dictation/quiet.h"

namespace velto::dictation {

// Until the speaker's own rate is known: words per second of speech (read speech runs at 2.5 to
// 3.5, a slow speaker at about 2).
inline constexpr double kAssumedRate = 2.0;

// One of the stretches a context is made of: its samples and the committed words it gave.
struct ContextPart {
  std::size_t samples = 0;
  std::size_t words = 0;
};

// The audio said just before a stretch (the stretches closed before it, up to the cut), heard
// with it as one pass over the dictation would hear it: a sentence that goes on across the cut is
// written as one, a word the cut split is heard whole, and the recogniser hears the stretch's
// first words after the voice before them. `words`: how many of the last committed words were
// said in it.
struct StretchContext {
  std::span<const float> samples;
  std::size_t words = 0;
  // The stretches it is made of, oldest first (their samples and words add up to the context's);
  // empty: one stretch.
  std::vector<ContextPart> parts;
};

// How many of the closed stretches of `lengths` (in samples, oldest first) are heard again before
// the next stretch: the latest ones that together last at most `most` samples, and at least the
// last one.
std::size_t StretchesHeardAgain(std::span<const std::size_t> lengths, std::size_t most);

// A stretch and its context are heard in one of the recogniser's 30 s windows.
inline constexpr std::size_t kHeardWindowSamples = 29 * kSampleRate + kSampleRate / 2;

// What of `context` is heard before a stretch of `stretch` samples: its latest stretches that fit
// in one window with it (none when not even the last does).
StretchContext FitContext(const StretchContext& context, std::size_t stretch);

struct StretchRequest {
  std::function<bool()> abandon;         // see WordsRequest
  std::chrono::milliseconds within{0};   // see WordsRequest
  bool after_cut = false;                // the stretch begins in the overlap of a cut through speech
  float loud = 0;                        // see WordsRequest
  StretchContext context;
  // A recognition of the stretch already made by HearStretch with the same prompt and context
  // (the loop's, as the speaker stopped): taken instead of a new one.
  std::optional<Recognition> heard;
};

struct StretchResult {
  enum class Outcome { kCommitted, kAbandoned, kFailed };
  Outcome outcome = Outcome::kCommitted;
  std::vector<Word> words;  // committed
  std::string language;
  bool again = false;  // recognised again in parts
};

// Recognises `samples` with `policy`'s prompt and commits its words to `policy`. A recognition
// whose words cannot account for its speech (speech the voice-activity model or the loudness
// found, and no word, or far fewer than the speaker's rate gives) is recognised again in parts
// split at its pauses, and the parts' words are taken when they are more. A repeat of the
// committed words at its start, or a phrase of the prompt or words written after the audio ended
// at its end, is left out when the stretch recognised without the prompt does not write it.
// Abandoned or failed, nothing is committed.
// With a context, the stretch is heard after it: the words of the context are found at the
// start of what the recogniser wrote and left out, and the last committed word becomes the word
// the recogniser wrote for it there, hearing what followed (its punctuation when the sentence
// went on, a word a cut had split); when the recogniser wrote the context too differently to
// find its words by their text, they are the words it wrote in the context's time. When the
// words left cannot account for the stretch's speech, the stretch is recognised on its own.
StretchResult RecogniseStretch(Recogniser& recogniser, CommitPolicy& policy, std::span<const float> samples,
                               const StretchRequest& request);

// The first recognition RecogniseStretch makes of `samples` (with the request's context before
// them), for a caller that makes it ahead of time and hands it back as `heard`.
Result<Recognition> HearStretch(Recogniser& recogniser, const CommitPolicy& policy, std::span<const float> samples,
                                const StretchRequest& request);

}  // namespace velto::dictation
