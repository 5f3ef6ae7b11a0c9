// JSON helpers over nlohmann ordered_json that never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto {

using Json = nlohmann::ordered_json;

// Bounds on a JSON text read from outside (a page, a file, a server's answer). Deeper nesting
// would exhaust the stack of the recursive copies and writers; the size bounds the memory one
// text can take.
struct JsonLimits {
  // Longest text in bytes.
  std::size_t max_bytes = 8u << 20;
  // Most arrays and objects open at once: [] is 1 deep, a bare value 0.
  int max_depth = 64;
};

// Checks a text against the limits without parsing it (ParseJson does this first; a reader
// that parses in another way calls it itself). The errors are ParseJson's.
Status CheckJsonLimits(std::string_view text, JsonLimits limits = {});

// Parses a JSON text; a syntax error is returned, never thrown. A text over a limit is refused
// before anything is built: "JSON text of <n> bytes exceeds the limit of <max> bytes" or
// "JSON nests deeper than <max> levels".
Result<Json> ParseJson(std::string_view text, JsonLimits limits = {});

// Writes JSON with the given indentation (-1: compact). Invalid UTF-8 in strings is replaced
// with U+FFFD instead of throwing.
std::string DumpJson(const Json& value, int indent = 2);

// Replaces invalid UTF-8 sequences of a text with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// The kind of a value as messages about a file's contents name it: "null", "boolean", "text",
// "number", "array" or "object" ("binary" and "nothing" for the kinds no parsed text holds).
const char* JsonKindName(const Json& value);

}  // namespace velto
