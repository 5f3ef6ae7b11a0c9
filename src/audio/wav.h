// WAV recordings: 16-bit mono PCM with the canonical 44-byte header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include "util/error.h"

namespace velto::audio {

inline constexpr size_t kWAVHeaderSize = 44;

// The most sample data a recording holds: the RIFF size field at offset 4 stores the data size
// plus 36 in 32 bits, so it overflows 36 bytes before the data size field does.
inline constexpr uint32_t kMaxWAVDataSize = std::numeric_limits<uint32_t>::max() - 36;

// The 44 header bytes for 16-bit mono PCM at `sample_rate` with `data_size` bytes of samples.
std::array<uint8_t, kWAVHeaderSize> MakeWAVHeader(uint32_t sample_rate, uint32_t data_size);

// Writes the header at the descriptor's current position; the write error comes back unwrapped.
Status WriteWAVHeader(int fd, uint32_t sample_rate, uint32_t data_size);

class WAVWriter;

// Creates (or truncates) the file, mode 0600, and writes the header with data size 0.
// Errors: "failed to create file: ..." or "failed to write header: ...".
Result<WAVWriter> NewWAVWriter(const std::filesystem::path& path, uint32_t sample_rate);

// Writes a recording: the header first (sizes 0), the samples as they come, the final sizes on
// Close. Move-only; the destructor closes a writer that was not closed (ignoring errors).
class WAVWriter {
 public:
  WAVWriter(WAVWriter&& other) noexcept;
  WAVWriter& operator=(WAVWriter&& other) noexcept;
  WAVWriter(const WAVWriter&) = delete;
  WAVWriter& operator=(const WAVWriter&) = delete;
  ~WAVWriter();

  // Clamps each sample to [-1, 1], scales by 32767 (truncating toward zero; not-a-number is 0) and
  // appends the block in one write. On failure nothing is counted.
  Status WriteSamples(std::span<const float> samples);

  // Rewrites the header with the final size and closes the file.
  // Errors: "failed to seek to beginning of file: ...", "failed to update header: ...", or the
  // error of closing.
  Status Close();

  uint32_t data_size() const { return data_size_; }
  uint32_t sample_rate() const { return sample_rate_; }

  // The largest sample data the writer accepts (kMaxWAVDataSize unless a test lowers it).
  uint64_t max_data_size() const { return max_data_size_; }
  void set_max_data_size_for_testing(uint64_t max) { max_data_size_ = max; }

 private:
  friend Result<WAVWriter> NewWAVWriter(const std::filesystem::path& path, uint32_t sample_rate);
  WAVWriter(int fd, uint32_t sample_rate) : fd_(fd), sample_rate_(sample_rate) {}

  int fd_ = -1;
  uint32_t sample_rate_ = 0;
  int num_channels_ = 1;
  uint32_t data_size_ = 0;
  uint64_t max_data_size_ = kMaxWAVDataSize;
};

// Reads the samples of a WAV file as 16-bit mono PCM (the format chunk is not interpreted),
// scaled by 1/32768. Declared sizes are checked against the file's real size before anything is
// allocated. Errors: "failed to open file: ...", "failed to read RIFF header: ...",
// "invalid WAV file", "failed to read chunk header: ...", "data chunk not found",
// "failed to read data chunk: ...", "failed to seek to beginning of next chunk: ...".
Result<std::vector<float>> ReadWAV(const std::filesystem::path& path);

}  // namespace velto::audio
