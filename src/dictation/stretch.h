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

namespace velto::dictation {

// Until the speaker's own rate is known: words per second of speech (read speech runs at 2.5 to
// 3.5, a slow speaker at about 2).
inline constexpr double kAssumedRate = 2.0;

struct StretchRequest {
  std::function<bool()> abandon;         // see WordsRequest
  std::chrono::milliseconds within{0};   // see WordsRequest
  bool after_cut = false;                // the stretch begins in the overlap of a cut through speech
  float loud = 0;                        // see WordsRequest
  // A recognition of the stretch already made with the same prompt (the loop's, as the speaker
  // stopped): taken instead of a new one.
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
StretchResult RecogniseStretch(Recogniser& recogniser, CommitPolicy& policy, std::span<const float> samples,
                               const StretchRequest& request);

}  // namespace velto::dictation
