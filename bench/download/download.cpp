// Streams a large body from a loopback server into a file and extracts a large archive,
// printing throughput and the process's peak memory (which must not grow with the size).
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "util/archive.h"
#include "util/download.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  size_t size = mib << 20;
  auto dir = velto::MakeTempDir("velto-bench-download");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().what());
    return 1;
  }

  std::string block(1 << 20, 'x');
  httplib::Server server;
  server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min(length, block.size() - offset % block.size());
                               return sink.write(block.data(), n);
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  server.wait_until_ready();

  long rss_before = PeakRssKib();
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto done = velto::DownloadFile("http://127.0.0.1:" + std::to_string(port) + "/big", *dir / "big.bin",
                                  [&](double) { ++calls; });
  double secs = Seconds(start);
  server.stop();
  thread.join();
  if (!done) {
    std::fprintf(stderr, "download: %s\n", done.error().what());
    return 1;
  }
  std::printf("download: %zu MiB in %.2f s = %.0f MiB/s, %d progress calls, peak RSS %ld -> %ld KiB\n", mib,
              secs, static_cast<double>(mib) / secs, calls, rss_before, PeakRssKib());

  // An archive holding the downloaded file.
  fs::path tar = *dir / "big.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, tar.c_str());
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "bin/big.bin");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  for (size_t written = 0; written < size; written += block.size()) archive_write_data(a, block.data(), block.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);

  rss_before = PeakRssKib();
  start = std::chrono::steady_clock::now();
  auto extracted = velto::UntarGz(tar, *dir / "out");
  secs = Seconds(start);
  if (!extracted) {
    std::fprintf(stderr, "extract: %s\n", extracted.error().what());
    return 1;
  }
  std::printf("extract: %zu MiB in %.2f s = %.0f MiB/s, peak RSS %ld -> %ld KiB\n", mib, secs,
              static_cast<double>(mib) / secs, rss_before, PeakRssKib());
  fs::remove_all(*dir);
  return 0;
}
