#include "audio/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velto::audio {
namespace {

using velto::testing::ReadAll;
using velto::testing::TempDir;
using velto::testing::WriteAll;

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string Chunk(const std::string& id, const std::string& body) { return id + Le32(body.size()) + body; }

const std::string kFmt = Chunk("fmt ", Le16(1) + Le16(1) + Le32(16000) + Le32(32000) + Le16(2) + Le16(16));

std::string Riff(const std::string& chunks) { return "RIFF" + Le32(4 + chunks.size()) + "WAVE" + chunks; }

TEST(WavHeader, GoldenBytes) {
  const auto h = MakeWAVHeader(16000, 32000);
  const std::vector<uint8_t> golden = {
      'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x7d, 0x00, 0x00,
      0x02, 0x00, 0x10, 0x00, 'd', 'a', 't', 'a', 0x00, 0x7d, 0x00, 0x00,
  };
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), golden);
}

TEST(WAVWriter, LargestRecordingKeepsBothSizeFields) {
  // The RIFF size field holds data size + 36 in 32 bits: the largest recording the writer accepts
  // must still fit it, or a 37-hour recording would end with a wrapped size at offset 4.
  TempDir dir;
  auto writer = NewWAVWriter(dir.path() / "big.wav", 16000);
  ASSERT_TRUE(writer) << writer.error().message();
  const uint64_t limit = writer->max_data_size();
  EXPECT_EQ(limit, kMaxWAVDataSize);
  EXPECT_GE(limit, uint64_t{0xffffff00});  // still about 37 hours at 16 kHz
  const auto h = MakeWAVHeader(16000, static_cast<uint32_t>(limit));
  const std::string header(h.begin(), h.end());
  uint64_t riff_size = 0;
  for (int i = 3; i >= 0; --i) riff_size = riff_size << 8 | static_cast<uint8_t>(header[4 + static_cast<size_t>(i)]);
  EXPECT_EQ(riff_size, limit + 36);
  EXPECT_EQ(header.substr(40, 4), Le32(static_cast<uint32_t>(limit)));
}

TEST(WAVWriter, OneSecondFile) {
  TempDir dir;
  const auto path = dir.path() / "one.wav";
  auto writer = NewWAVWriter(path, 16000);
  ASSERT_TRUE(writer) << writer.error().message();
  // While the recording runs, the header holds the creation sizes.
  EXPECT_EQ(ReadAll(path).substr(4, 4), Le32(36));
  EXPECT_EQ(ReadAll(path).substr(40, 4), Le32(0));
  std::vector<float> block(1600, 0.25f);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->WriteSamples(block));
  ASSERT_TRUE(writer->Close());

  const std::string bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(bytes.substr(4, 4), Le32(32036));
  EXPECT_EQ(bytes.substr(40, 4), Le32(32000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto samples = ReadWAV(path);
  ASSERT_TRUE(samples) << samples.error().message();
  ASSERT_EQ(samples->size(), 16000u);
  EXPECT_FLOAT_EQ((*samples)[0], 8191.0f / 32768.0f);  // 0.25 * 32767 truncated
}

TEST(WAVWriter, SampleConversion) {
  struct Case {
    float in;
    int16_t out;
  };
  const std::vector<Case> cases = {
      {1.5f, 32767},   {-2.0f, -32767}, {1.0f, 32767},  {-1.0f, -32767},
      {0.5f, 16383},   {0.0000152f, 0}, {-0.5f, -16383}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  TempDir dir;
  const auto path = dir.path() / "conv.wav";
  auto writer = NewWAVWriter(path, 16000);
  ASSERT_TRUE(writer);
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  ASSERT_TRUE(writer->WriteSamples(in));
  EXPECT_EQ(writer->data_size(), 2 * cases.size());
  ASSERT_TRUE(writer->Close());
  const std::string bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 44 + 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, cases[i].out) << "sample " << cases[i].in;
  }
}

TEST(WAVWriter, CreateAndWriteFailures) {
  TempDir dir;
  // A directory in the file's place.
  std::filesystem::create_directory(dir.path() / "taken");
  auto taken = NewWAVWriter(dir.path() / "taken", 16000);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("failed to create file: ")) << taken.error().message();
  // A device that refuses every write.
  auto full = NewWAVWriter("/dev/full", 16000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "failed to write header: no space left on device");
  // A full size field: the block is refused and nothing is counted.
  auto writer = NewWAVWriter(dir.path() / "limit.wav", 16000);
  ASSERT_TRUE(writer);
  writer->set_max_data_size_for_testing(10);
  ASSERT_TRUE(writer->WriteSamples(std::vector<float>(5, 0.1f)));
  EXPECT_FALSE(writer->WriteSamples(std::vector<float>(1, 0.1f)));
  EXPECT_EQ(writer->data_size(), 10u);
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadAll(dir.path() / "limit.wav").size(), 54u);
}

TEST(ReadWAV, SampleValues) {
  TempDir dir;
  const auto path = dir.path() / "v.wav";
  WriteAll(path, Riff(kFmt + Chunk("data", Le16(16384) + Le16(0x8000) + Le16(32767) + Le16(0) + "\x01")));
  auto samples = ReadWAV(path);
  ASSERT_TRUE(samples) << samples.error().message();
  ASSERT_EQ(samples->size(), 4u);  // the odd last byte is ignored
  EXPECT_EQ((*samples)[0], 0.5f);
  EXPECT_EQ((*samples)[1], -1.0f);
  EXPECT_EQ((*samples)[2], 32767.0f / 32768.0f);
  EXPECT_EQ((*samples)[3], 0.0f);
}

TEST(ReadWAV, ChunkWalk) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    size_t samples;
  };
  const std::vector<Case> cases = {
      // A recording that was never finished keeps data size 0.
      {"unfinished", Riff(kFmt) + "data" + Le32(0) + std::string(3200, '\x01'), 0},
      // An odd-sized chunk is skipped with its pad byte.
      {"odd list chunk", Riff(kFmt + Chunk("LIST", std::string(15, 'x')) + std::string(1, '\0') + Chunk("data", Le16(1) + Le16(2))), 2},
      // The format chunk is not interpreted.
      {"stereo declared", Riff(Chunk("fmt ", std::string(16, '\x07')) + Chunk("data", Le16(1))), 1},
      {"no fmt at all", Riff(Chunk("data", Le16(1) + Le16(2) + Le16(3))), 3},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "case.wav";
    WriteAll(path, c.bytes);
    auto samples = ReadWAV(path);
    ASSERT_TRUE(samples) << c.name << ": " << samples.error().message();
    EXPECT_EQ(samples->size(), c.samples) << c.name;
  }
}

TEST(ReadWAV, MalformedFilesAreRejected) {
  TempDir dir;
  std::string truncated_data = Riff(kFmt) + "data" + Le32(1000) + std::string(10, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    ErrorKind kind;  // what code tests instead of the text
  };
  using enum ErrorKind;
  const std::vector<Case> cases = {
      {"empty", "", "failed to read RIFF header: EOF", kEndOfFile},
      {"truncated header", "RIFF\x10\0\0\0WA", "failed to read RIFF header: unexpected EOF", kInvalidInput},
      {"not RIFF", "RIFX" + Le32(4) + "WAVE" + kFmt, "invalid WAV file", kInvalidInput},
      {"not WAVE", "RIFF" + Le32(4) + "AVI " + kFmt, "invalid WAV file", kInvalidInput},
      {"no data chunk", Riff(kFmt), "data chunk not found", kInvalidInput},
      {"truncated chunk header", Riff(kFmt) + "dat", "failed to read chunk header: unexpected EOF", kInvalidInput},
      // A chunk that claims more than the file holds is skipped; the search then ends.
      {"chunk past the end", Riff(kFmt + "LIST" + Le32(100000) + "abc"), "data chunk not found", kInvalidInput},
      {"data size larger than the file", truncated_data,
       "failed to read data chunk: declared size 1000 exceeds the 10 bytes left in the file", kOther},
      {"huge data size", Riff(kFmt) + "data" + Le32(0xffffffffu),
       "failed to read data chunk: declared size 4294967295 exceeds the 0 bytes left in the file", kOther},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "bad.wav";
    WriteAll(path, c.bytes);
    auto samples = ReadWAV(path);
    ASSERT_FALSE(samples) << c.name;
    EXPECT_EQ(samples.error().message(), c.error) << c.name;
    EXPECT_EQ(samples.error().kind(), c.kind) << c.name;
  }
  auto missing = ReadWAV(dir.path() / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open file: no such file or directory");
  auto directory = ReadWAV(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().message().starts_with("failed to open file: ")) << directory.error().message();
}

TEST(ReadWAV, FifoAndDeviceAreRefusedAtOnce) {
  TempDir dir;
  // A FIFO named like a recording: no writer will ever come, so an open that waits would hang.
  const auto fifo = dir.path() / "0b7f3c1e-fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return ReadWAV(fifo); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open return so that the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    read.wait();
    FAIL() << "ReadWAV waited for a writer on a FIFO";
  }
  auto fifo_result = read.get();
  ASSERT_FALSE(fifo_result);
  EXPECT_EQ(fifo_result.error().message(), "failed to open file: not a regular file");

  auto device = ReadWAV("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "failed to open file: not a regular file");
}

}  // namespace
}  // namespace velto::audio
