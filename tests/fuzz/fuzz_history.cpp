// The history decoder: a history.json either decodes whole or not at all, and what decodes is
// written and read back unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "history/history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = history::DecodeHistory(text);
  if (!entries) return 0;
  Json doc = Json::object();
  doc["version"] = 1;
  Json list = Json::array();
  for (const auto& e : *entries) list.push_back(history::ToJson(e));
  doc["entries"] = std::move(list);
  const std::string written = DumpJson(doc, 2);
  auto again = history::DecodeHistory(written);
  FUZZ_CHECK(again.has_value(), "a written history decodes");
  FUZZ_CHECK(*again == *entries, "a written history reads back the same");
  return 0;
}
