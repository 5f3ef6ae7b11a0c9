// The answer of one recognition, as the recognition service gives it and the application's
// recognition port passes it on.
#pragma once

#include <string>

namespace velto::transcription {

// The text, trimmed, and the language code of the run.
struct Recognition {
  std::string text;
  std::string language;
};

}  // namespace velto::transcription
