// White space of the model's answers and the server's output.
#pragma once

#include <string>
#include <string_view>

namespace velto::llm {

// Removes leading and trailing Unicode white space (the characters with the White_Space
// property: tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
std::string TrimSpace(std::string_view text);

}  // namespace velto::llm
