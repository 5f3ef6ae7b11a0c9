#include "util/archive.h"

namespace velto {

Status UntarGz(const std::filesystem::path& src, const std::filesystem::path& dest) {
  (void)dest;
  return Fail("open " + src.string() + ": not available yet");
}

}  // namespace velto
