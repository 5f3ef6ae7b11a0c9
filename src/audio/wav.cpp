#include "audio/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace velto::audio {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes all bytes, retrying partial writes and interrupted calls.
Status WriteAllFd(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kIo, ErrnoText(errno));
    }
    if (n == 0) return Fail("short write");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Reads exactly `size` bytes. "EOF" (end of file) when the file ends before the first byte,
// "unexpected EOF" (invalid input) when it ends inside them.
Status ReadExact(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kIo, ErrnoText(errno));
    }
    if (n == 0) {
      return done == 0 ? Fail(ErrorKind::kEndOfFile, "EOF") : Fail(ErrorKind::kInvalidInput, "unexpected EOF");
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::array<uint8_t, kWAVHeaderSize> MakeWAVHeader(uint32_t sample_rate, uint32_t data_size) {
  std::array<uint8_t, kWAVHeaderSize> h{};
  std::memcpy(&h[0], "RIFF", 4);
  Put32(&h[4], data_size + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 16);
  Put16(&h[20], 1);  // PCM
  Put16(&h[22], 1);  // channels
  Put32(&h[24], sample_rate);
  Put32(&h[28], sample_rate * 2);
  Put16(&h[32], 2);
  Put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  Put32(&h[40], data_size);
  return h;
}

Status WriteWAVHeader(int fd, uint32_t sample_rate, uint32_t data_size) {
  const auto header = MakeWAVHeader(sample_rate, data_size);
  return WriteAllFd(fd, header.data(), header.size());
}

Result<WAVWriter> NewWAVWriter(const std::filesystem::path& path, uint32_t sample_rate) {
  // Recordings hold the user's voice: private to the user.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailWrap("failed to create file", ErrnoText(errno));
  if (auto st = WriteWAVHeader(fd, sample_rate, 0); !st) {
    ::close(fd);
    return FailWrap("failed to write header", st.error());
  }
  return WAVWriter(fd, sample_rate);
}

WAVWriter::WAVWriter(WAVWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      sample_rate_(other.sample_rate_),
      num_channels_(other.num_channels_),
      data_size_(other.data_size_),
      max_data_size_(other.max_data_size_) {}

WAVWriter& WAVWriter::operator=(WAVWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    sample_rate_ = other.sample_rate_;
    num_channels_ = other.num_channels_;
    data_size_ = other.data_size_;
    max_data_size_ = other.max_data_size_;
  }
  return *this;
}

WAVWriter::~WAVWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status WAVWriter::WriteSamples(std::span<const float> samples) {
  if (fd_ < 0) return Fail("file already closed");
  const uint64_t bytes = 2 * static_cast<uint64_t>(samples.size());
  if (data_size_ + bytes > max_data_size_) {
    return Fail("recording too long: the WAV format's size fields hold at most " +
                std::to_string(max_data_size_) + " bytes of samples");
  }
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i < samples.size(); ++i) {
    float s = samples[i];
    int16_t v = 0;
    if (!std::isnan(s)) {
      if (s > 1.0f) s = 1.0f;
      if (s < -1.0f) s = -1.0f;
      v = static_cast<int16_t>(s * 32767.0f);
    }
    Put16(&pcm[2 * i], static_cast<uint16_t>(v));
  }
  if (auto st = WriteAllFd(fd_, pcm.data(), pcm.size()); !st) return st;
  data_size_ += static_cast<uint32_t>(bytes);
  return Ok();
}

Status WAVWriter::Close() {
  if (fd_ < 0) return Fail("file already closed");
  const int fd = std::exchange(fd_, -1);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return FailWrap("failed to seek to beginning of file", ErrnoText(err));
  }
  if (auto st = WriteWAVHeader(fd, sample_rate_, data_size_); !st) {
    ::close(fd);
    return FailWrap("failed to update header", st.error());
  }
  if (::close(fd) != 0) return Fail(ErrnoText(errno));
  return Ok();
}

Result<std::vector<float>> ReadWAV(const std::filesystem::path& path) {
  // Non-blocking: opening a FIFO (or a device) named like a recording must not wait for a
  // writer; the type check right after refuses it at once. Reads of a regular file never block.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FailWrap("failed to open file", ErrnoText(errno));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailWrap("failed to open file", ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return FailWrap("failed to open file", "not a regular file");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t riff[12];
  if (auto r = ReadExact(fd, riff, sizeof riff); !r) {
    return FailWrap("failed to read RIFF header", r.error());
  }
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return Fail(ErrorKind::kInvalidInput, "invalid WAV file");
  }

  uint64_t pos = 12;
  while (true) {
    uint8_t chunk[8];
    if (auto r = ReadExact(fd, chunk, sizeof chunk); !r) {
      if (r.error().Is(ErrorKind::kEndOfFile)) return Fail(ErrorKind::kInvalidInput, "data chunk not found");
      return FailWrap("failed to read chunk header", r.error());
    }
    pos += 8;
    const uint32_t size = Get32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // Never allocate more than the file can hold.
      const uint64_t left = file_size > pos ? file_size - pos : 0;
      if (size > left) {
        return FailWrap("failed to read data chunk", "declared size " + std::to_string(size) +
                                                         " exceeds the " + std::to_string(left) +
                                                         " bytes left in the file");
      }
      std::vector<uint8_t> data(size);
      if (auto r = ReadExact(fd, data.data(), data.size()); !r) {
        return FailWrap("failed to read data chunk", r.error());
      }
      std::vector<float> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8));
        samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
      }
      return samples;
    }
    const uint64_t skip = static_cast<uint64_t>(size) + (size % 2);
    pos += skip;
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) {
      return FailWrap("failed to seek to beginning of next chunk", ErrnoText(errno));
    }
  }
}

}  // namespace velto::audio
