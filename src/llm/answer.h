// Pieces of the refinement request that stand on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::llm {

// Trims the answer and removes the leading labels "Here's the cleaned text:", "Here is the
// cleaned text:", "Cleaned text:", "Output:" and "Result:", each at most once, in this order.
std::string CleanAnswer(std::string_view content);

// The answer's token limit: twice the text's bytes, at least 256, at most 512.
int PredictLimit(std::size_t text_bytes);

}  // namespace velto::llm
