// What a dictation keeps of the recognitions of its stretches: the committed words, the prompt
// for the next recognition, and how fast the speaker speaks. Every stretch of audio is recognised
// on its own (the rolling loop cuts where the speaker paused, dictation/quiet.h) and all its
// words are committed, less what does not belong in the text: non-speech tokens, a word heard on
// both sides of a cut through speech, and a repeat of the last committed words at the stretch's
// start that was not said again (copied from the prompt: dictation/stretch.h tells).
//
// Pure and single-threaded: the rolling loop owns one per dictation, then the stop's final pass.
// Times are in seconds from the start of the recognised stretch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/recognition.h"

namespace velto::dictation {

using transcription::Pause;
using transcription::Span;
using transcription::Word;

struct CommitPolicyOptions {
  // The most words of a repeat of the committed words that are looked for.
  std::size_t max_repeat_words = 5;
  // Bytes of committed text used as the prompt (whisper reads at most 224 tokens of it).
  std::size_t prompt_bytes = 200;
};

class CommitPolicy {
 public:
  explicit CommitPolicy(CommitPolicyOptions options = {});

  // The words of one stretch's recognition, all taken, minus non-speech tokens and the first
  // `drop` words (a repeat that was not said again). A stretch that begins in the overlap of a
  // cut through speech (`after_cut`) drops its first one or two words when they are the last
  // committed ones (a letter apart counts): the word on the cut was heard by both sides. They
  // count as committed afterwards; returned in order.
  std::vector<Word> Commit(std::vector<Word> words, bool after_cut = false, std::size_t drop = 0);
  // How many of the first words of a recognition (as Commit would take them, before `drop`) are
  // the last committed words again; 0 when they are not.
  std::size_t RepeatAtStart(std::vector<Word> words, bool after_cut = false) const;

  // How many of the last words of a recognition (without non-speech tokens) are a phrase of at
  // least kLeastCopiedPhrase words that the prompt holds; 0 when they are not. A recogniser may
  // finish a stretch that ends mid-sentence with words of its prompt.
  std::size_t PromptPhraseAtEnd(std::vector<Word> words) const;
  static constexpr std::size_t kLeastCopiedPhrase = 3;

  // Notes `words` recognised in `speech_seconds` of speech: the speaker's own rate.
  void NoteRate(std::size_t words, double speech_seconds);
  // Words per second of speech so far; `fallback` until 20 words were heard.
  double Rate(double fallback) const;

  // Every committed word so far, joined by single spaces.
  const std::string& CommittedText() const { return committed_text_; }
  // How many words are committed.
  std::size_t Count() const { return committed_words_.size(); }
  // The first `count` committed words, joined by single spaces.
  std::string TextOfFirst(std::size_t count) const;
  // The last `count` committed words (all of them when fewer are committed).
  std::vector<std::string> LastWords(std::size_t count) const;
  // Replaces the last committed word with `text`: the same word written as the recogniser wrote it
  // when it heard what was said after it (a sentence that went on, a word a cut had split).
  void ReviseLast(std::string text);
  // The end of the committed text (at most prompt_bytes, starting at a word) for the prompt of
  // audio said after it; `before_last`: of audio that begins where the last `before_last`
  // committed words were said (they are heard again), so the prompt ends before them.
  std::string Prompt(std::size_t before_last = 0) const;

 private:
  void Append(const std::vector<Word>& words);
  void DropOverlap(std::vector<Word>& words) const;

  CommitPolicyOptions options_;
  std::vector<std::string> committed_keys_;  // comparison keys of the last committed words
  std::vector<std::string> committed_words_;
  std::string committed_text_;
  std::size_t rate_words_ = 0;
  double rate_seconds_ = 0;
};

// Removes what is not speech: spans in square or round brackets or between asterisks
// ("[BLANK_AUDIO]", "(silence)", "[Music]", "*laughs*"), and words without a letter or a digit
// (a lone "-", music notes).
std::vector<Word> WithoutNonSpeech(std::vector<Word> words);

// The words' texts joined by single spaces.
std::string JoinWords(const std::vector<Word>& words);

// A word's comparison key: lower case, letters and digits only ("Hello," and "hello" agree).
std::string WordKey(std::string_view word);

// Whether two recognitions of the same audio may have written the same word (two keys), one of
// them misheard by a letter ("beans" and "means"): the same key, or both at least four bytes long
// and one edit apart (a letter changed, added or left out).
bool HeardAlike(const std::string& a, const std::string& b);

}  // namespace velto::dictation
