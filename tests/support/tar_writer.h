// Writing .tar.gz archives for tests, with entry names exactly as given (hostile ones too).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

struct TarEntry {
  enum Kind { kDir, kFile, kSymlink, kHardlink, kFifo };
  Kind kind;
  std::string name;
  std::string data;  // a file's content, or a link's target
  int mode = 0644;
};

inline TarEntry TarDir(std::string name) { return {TarEntry::kDir, std::move(name), "", 0755}; }
inline TarEntry TarFile(std::string name, std::string data, int mode = 0644) {
  return {TarEntry::kFile, std::move(name), std::move(data), mode};
}
inline TarEntry TarSymlink(std::string name, std::string target) {
  return {TarEntry::kSymlink, std::move(name), std::move(target), 0777};
}
inline TarEntry TarHardlink(std::string name, std::string target) {
  return {TarEntry::kHardlink, std::move(name), std::move(target)};
}
inline TarEntry TarFifo(std::string name) { return {TarEntry::kFifo, std::move(name), ""}; }

// Writes the entries into a pax archive, gzip-compressed unless told; failures are test failures.
void WriteTar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace velto::testing
