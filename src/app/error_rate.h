// Word and character error rates of a hypothesis against a reference text, for evaluating
// recognition.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velto::app {

struct WERResult {
  double wer = 0;       // word error rate, 0 to 1
  double cer = 0;       // character error rate, 0 to 1
  double accuracy = 0;  // (1 - wer) * 100
  std::int64_t ref_words = 0;
  std::int64_t hyp_words = 0;
  std::vector<std::string> missing;  // reference words the hypothesis lacks (at most 10)
  std::vector<std::string> extra;    // hypothesis words the reference lacks (at most 10)
};

// {"wer", "cer", "accuracy", "refWords", "hypWords", "missing", "extra"}; an empty list is null.
Json ToJson(const WERResult& r);

// The words of a text: lower-cased (Unicode simple case mapping), every character other than
// a-z, 0-9, the space and the apostrophe turned into a space, split at runs of spaces.
std::vector<std::string> NormalizeAndTokenize(std::string_view text);

// The Levenshtein distance of two symbol sequences (unit costs). Memory grows with the
// lengths, never with their product.
std::size_t EditDistance(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

WERResult CalculateWER(std::string_view reference, std::string_view hypothesis);

}  // namespace velto::app
