// The settings decoder: whatever a settings.json holds, decoding never throws, and the record
// it yields is written and read back unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::settings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings decoded;
  (void)DecodeSettings(text, decoded);
  const std::string written = EncodeSettings(decoded);
  Settings again;
  auto st = DecodeSettings(written, again);
  FUZZ_CHECK(st.has_value(), "a written record decodes");
  // What was written reads back as a record that writes the same bytes. (Not always the same
  // record: a table that is empty is left out of the file and reads back as absent.)
  FUZZ_CHECK(EncodeSettings(again) == written, "a written record reads back the same");
  return 0;
}
