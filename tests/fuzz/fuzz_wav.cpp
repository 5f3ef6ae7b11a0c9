// The WAV reader on any file: refused with an error, or samples that the file really holds,
// each in [-1, 1).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as a regular file without touching the disk.
  static const int fd = ::memfd_create("fuzz.wav", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(::ftruncate(fd, 0) == 0, "ftruncate");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite");
    done += static_cast<std::size_t>(n);
  }
  auto samples = velto::audio::ReadWAV(path);
  if (!samples) {
    FUZZ_CHECK(!samples.error().message().empty(), "an error says what went wrong");
    return 0;
  }
  FUZZ_CHECK(size >= 20 && samples->size() * 2 <= size - 20, "no more samples than the file holds");
  for (float s : *samples) FUZZ_CHECK(s >= -1.0f && s < 1.0f, "a sample is in range");
  return 0;
}
