// JSON helpers over nlohmann ordered_json that never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto {

using Json = nlohmann::ordered_json;

// Parses a JSON text; a syntax error is returned, never thrown.
Result<Json> ParseJson(std::string_view text);

// Writes JSON with the given indentation (-1: compact). Invalid UTF-8 in strings is replaced
// with U+FFFD instead of throwing.
std::string DumpJson(const Json& value, int indent = 2);

// Replaces invalid UTF-8 sequences of a text with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace velto
