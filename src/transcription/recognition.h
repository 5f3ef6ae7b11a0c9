// The answer of one recognition, as the recognition service gives it and the application's
// recognition port passes it on.
#pragma once

#include <string>
#include <vector>

namespace velto::transcription {

// One recognised word as the recogniser wrote it ("Hello," "world."), without blanks; times in
// seconds from the start of the recognised samples. `segment_end`: the recogniser ended a
// segment after this word (it predicted a timestamp there, as it does at the ends of sentences
// and before pauses).
struct Word {
  std::string text;
  double start = 0;
  double end = 0;
  bool segment_end = false;
};

// A stretch of audio, in seconds.
struct Span {
  double start = 0;
  double end = 0;
};
// A stretch without speech.
using Pause = Span;

// The text, trimmed, and the language code of the run. A recognition that asked for words also
// has them with their times, the pauses of the samples, and whether any speech was heard.
struct Recognition {
  std::string text;
  std::string language;
  std::vector<Word> words{};
  std::vector<Pause> pauses{};
  bool speech = true;
};

}  // namespace velto::transcription
