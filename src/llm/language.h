// Language of a dictated text, and the language hints of the prompt.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velto::llm {

// ISO 639-1 code -> "answer in this language" instruction (27 languages, no English).
const std::map<std::string, std::string>& LanguageInstructions();
// ISO 639-1 code -> prefill that opens the answer ("[Verbessert]: ", ...), same 27 keys.
const std::map<std::string, std::string>& AssistantPrefixes();

// The most likely of the 15 supported languages (en, de, fr, es, ar, nl, it, pt, ru, zh, ja,
// ko, tr, pl, sv) as a lower-case ISO 639-1 code, or the empty text when none can be told.
// Thread-safe; the detector's models are loaded with the program.
std::string DetectLanguage(std::string_view text);

}  // namespace velto::llm
