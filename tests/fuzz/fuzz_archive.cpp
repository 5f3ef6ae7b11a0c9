// The archive extractor on any input: whatever it extracts stays inside the destination.
// The first byte chooses the layer: odd, the rest is a tar stream that is gzip-compressed
// here (so the tar reading gets fuzzed); even, the rest is the .tar.gz file itself.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "util/archive.h"
#include "util/fs.h"

namespace {
namespace fs = std::filesystem;

std::string Gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(size)) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Everything under root but the destination: a path and what it is.
std::map<std::string, std::string> Around(const fs::path& root, const fs::path& dest) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == dest) {
      it.disable_recursion_pending();
      continue;
    }
    auto st = fs::symlink_status(it->path());
    std::string what = fs::is_symlink(st) ? "link:" + fs::read_symlink(it->path()).string()
                       : fs::is_directory(st) ? "dir"
                                              : "file:" + std::to_string(fs::file_size(it->path()));
    seen[it->path().string()] = what;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    auto dir = velto::MakeTempDir("velto-fuzz-archive-");
    FUZZ_CHECK(dir.has_value(), "temporary directory");
    fs::create_directories(*dir / "a" / "b" / "c");
    for (const char* f : {"a/keep", "a/b/keep", "a/b/c/keep"}) std::ofstream(*dir / f) << "keep";
    return *dir;
  }();
  static const fs::path dest = root / "a" / "b" / "c" / "dest";
  static const fs::path input = root / "a" / "b" / "input.tar.gz";
  static const std::map<std::string, std::string> before = Around(root, dest);
  // The extractor's warnings go to standard output; keep the runner's own output readable.
  static const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const int saved = ::dup(STDOUT_FILENO);

  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directory(dest);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    if (size > 0 && (data[0] & 1)) {
      out << Gzip(data + 1, size - 1);
    } else if (size > 1) {
      out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
  }
  std::fflush(stdout);
  ::dup2(quiet, STDOUT_FILENO);
  (void)velto::UntarGz(input, dest);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  fs::remove(input, ec);

  auto after = Around(root, dest);
  after.erase(input.string());
  FUZZ_CHECK(after == before, "nothing outside the destination changed");
  return 0;
}
