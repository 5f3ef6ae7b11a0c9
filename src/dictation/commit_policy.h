// What a dictation keeps of its rolling recognitions. At every tick the audio that holds no
// committed word yet (the buffer) is recognised whole, with the committed text as the prompt.
// The words on which this hypothesis and the previous one agree from the start (their longest
// common prefix) are stable. Of them, those up to the last boundary between two words that
// falls in a pause of the audio are committed, and the buffer's audio up to the middle of that
// pause is dropped, so the next recognition starts in silence before a word. A word followed
// by a pause of at least 0.3 s can be committed before anything is said after it, but only
// once the hypothesis heard `context_seconds` of audio after it (silence included): heard
// without what follows, a sentence is misheard more often, and two hypotheses over nearly the
// same audio then agree on the same mistake. The
// recogniser's word times are estimates (a tenth of a second off, more inside long stretches
// of speech): they only say which pause lies between which two words, never where to cut.
//
// Before the buffer outgrows the recogniser's 30 s window it is restarted: it is cut at the
// last pause between words of the newest hypothesis, agreed or not, or else at the estimated
// boundary before its last word (the last one starting a second before the buffer's end), and
// everything before the cut is committed.
//
// Pure and single-threaded: the rolling loop owns one per dictation. Times are in seconds from
// the start of the buffer as it was when it was recognised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/recognition.h"

namespace velto::dictation {

using transcription::Pause;
using transcription::Span;
using transcription::Word;

struct CommitPolicyOptions {
  // How much audio a hypothesis must have heard after a word before the word can be committed
  // (a full buffer's restart takes its words regardless).
  double context_seconds = 0.0;
  // A buffer at least this long is restarted (the recogniser's window is 30 s).
  double restart_seconds = 24.0;
  // Audio kept at the end of a buffer that is dropped without a word in it (a word may be
  // starting there).
  double keep_seconds = 1.0;
  // How far a pause may lie from the estimated boundary between two words and still be taken
  // for the pause between them.
  double pause_tolerance_seconds = 0.25;
  // A new hypothesis may begin, within this time from the buffer's start, with the last
  // committed words again without their being said again: copied from the prompt, or written
  // for a word's last sound left before the cut. Such a repeat is left out unless it was said
  // again: the hypothesis that committed the words heard them once more right after them (its
  // uncommitted words begin with them), or the audio before the word that follows the repeat
  // holds at least `min_repeat_speech_seconds` of speech (outside the pauses: silence for the
  // voice-activity model, or quiet).
  double repeat_window_seconds = 1.0;
  std::size_t max_repeat_words = 5;
  double min_repeat_speech_seconds = 0.2;
  // The shortest stretch of speech without a written word that counts as skipped (a sentence;
  // a breath or a click the voice-activity model took for speech is shorter).
  double min_unwritten_seconds = 0.5;
  // Bytes of committed text used as the prompt (whisper reads at most 224 tokens of it).
  std::size_t prompt_bytes = 200;
};

// The outcome of one tick.
struct CommitStep {
  std::vector<Word> committed;  // newly committed words, in order
  double cut = 0;               // seconds to drop from the front of the buffer
};

class CommitPolicy {
 public:
  explicit CommitPolicy(CommitPolicyOptions options = {});

  // One hypothesis over the whole buffer of `buffer_seconds`, with the pauses found in it.
  // `speech` is false when the voice-activity model found no speech in the buffer (the
  // hypothesis is then ignored and the buffer dropped but for its last `keep_seconds`).
  CommitStep Update(std::vector<Word> hypothesis, const std::vector<Pause>& pauses, double buffer_seconds,
                    bool speech = true);

  // The stop: the words of the final pass over what is left of the buffer (with the pauses
  // found in it), all taken, minus a repeat of the committed words that was not said again and
  // non-speech tokens. They count as committed afterwards. Also the words of a buffer's restart
  // (RestartCut).
  std::vector<Word> Finish(std::vector<Word> hypothesis, const std::vector<Pause>& pauses);
  // The stop when the last hypothesis already heard the end of the speech: its uncommitted
  // words (Pending) are taken as they are (they were cleaned when they came) and count as
  // committed afterwards.
  std::vector<Word> TakePending();

  // Where a buffer of `buffer_seconds` that has grown to the restart length is cut: the middle
  // of its last pause that ends at least `keep_seconds` before the buffer does; negative when it
  // has none (the restart then falls back on the word times of Update). The audio before the cut
  // is recognised on its own and all its words taken with Finish, so no word's time decides what
  // is dropped: a recogniser that writes one segment for its whole 30 s window spreads the times
  // of the words over the window, beyond the buffer's end.
  double RestartCut(const std::vector<Pause>& pauses, double buffer_seconds) const;
  // After the audio before a restart `cut` was recognised alone into `words`: the cut when the
  // words reach the pause it lies in; otherwise (the recogniser ended early and skipped the
  // speech after a pause) the middle of the first pause that ends after the last word begins
  // (the last word's end is often timed inside that pause), so the speech not written stays in
  // the buffer.
  double RestartCovered(const std::vector<Word>& words, const std::vector<Pause>& pauses, double cut) const;
  // The first stretch of speech (between two pauses) before `until` in which the recogniser
  // wrote no word although it wrote words after it: it skipped that speech, most often the
  // first sentence of a buffer that begins after a long pause. Its ends are shortened by the
  // tolerance of word times, and it is at least `min_unwritten_seconds` long. Empty when every
  // stretch before `until` holds a word.
  std::optional<Span> SkippedSpeech(const std::vector<Word>& words, const std::vector<Pause>& pauses,
                                    double until) const;
  // What a restart takes of the part before its `cut`, recognised alone into `words`. When the
  // recogniser skipped speech in that part, the words before the skipped speech are taken and
  // the buffer is cut in the pause before it; when it skipped the part's first speech, nothing
  // is taken and the part is narrowed to that speech (`retry`) to be recognised alone. Otherwise
  // every word, up to RestartCovered.
  struct RestartTake {
    double cut = 0;         // seconds dropped from the buffer's front
    std::size_t words = 0;  // how many of the words are taken
    double retry = -1;      // positive: recognise the buffer up to here alone instead
  };
  RestartTake TakeRestart(const std::vector<Word>& words, const std::vector<Pause>& pauses, double cut) const;
  bool NeedsRestart(double buffer_seconds) const { return buffer_seconds >= options_.restart_seconds; }
  // After a restart took `taken` for the part before its cut (recognised alone): `whole`, the
  // hypothesis over the whole buffer, heard the audio on both sides of the cut. The first
  // hypothesis of the new buffer (an Update or the Finish) is then checked against it: words the
  // whole hypothesis has between the last word the part took and the first words of the new
  // buffer were left out by the part's recognition (it ended early) and are committed before
  // the new buffer's; words the new buffer begins with that the part already took (heard once,
  // written on both sides of the cut) are left out. Nothing is done when the new buffer's first
  // words are not found in the whole hypothesis near the seam.
  void MarkRestart(const std::vector<Word>& taken, const std::vector<Word>& whole);

  // Every committed word so far, joined by single spaces.
  const std::string& CommittedText() const { return committed_text_; }
  // The end of the committed text (at most prompt_bytes, starting at a word) for the prompt.
  std::string Prompt() const;
  // The uncommitted words of the last hypothesis.
  const std::vector<Word>& Pending() const { return pending_; }
  // Whether the last hypothesis left out speech before its last word (SkippedSpeech): its
  // pending words then miss some of what was said.
  bool PendingSkipsSpeech() const { return pending_skips_speech_; }

 private:
  void Commit(const std::vector<Word>& words);
  // The seam of the last restart (MarkRestart): the words it left out, committed now, or none;
  // a repeat of what it took is taken from `hypothesis`. Asked once, by the first hypothesis
  // of at least two words.
  std::vector<Word> CloseSeam(std::vector<Word>& hypothesis);
  // Drops a leading repeat of the last committed words from a hypothesis unless it was said
  // again (see `repeat_window_seconds`).
  void DropRepeat(std::vector<Word>& hypothesis, const std::vector<Pause>& pauses) const;
  // The middle of the pause that lies between words[k - 1] and words[k] (or after the last
  // word when k == words.size()); negative when there is none.
  double PauseAfter(const std::vector<Word>& words, std::size_t k, const std::vector<Pause>& pauses) const;

  CommitPolicyOptions options_;
  std::vector<std::string> committed_keys_;  // comparison keys of the last committed words
  std::string committed_text_;
  std::vector<Word> pending_;  // the last hypothesis beyond what was committed
  bool pending_skips_speech_ = false;
  // How far the seam of a restart is looked for: the new buffer's first words are compared,
  // and the whole hypothesis may have this many words the part left out.
  static constexpr std::size_t kSeamProbeWords = 3;
  static constexpr std::size_t kSeamReachWords = 12;
  struct Seam {
    std::vector<Word> whole;  // the hypothesis over the restarted buffer, non-speech removed
    std::size_t from = 0;     // one past its last word the part took
  };
  std::optional<Seam> seam_;
};

// Removes what is not speech: spans in square or round brackets or between asterisks
// ("[BLANK_AUDIO]", "(silence)", "[Music]", "*laughs*"), and words without a letter or a digit
// (a lone "-", music notes).
std::vector<Word> WithoutNonSpeech(std::vector<Word> words);

// The words' texts joined by single spaces.
std::string JoinWords(const std::vector<Word>& words);

// A word's comparison key: lower case, letters and digits only ("Hello," and "hello" agree).
std::string WordKey(std::string_view word);

}  // namespace velto::dictation
