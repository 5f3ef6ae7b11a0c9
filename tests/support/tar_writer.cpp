/*
 * Writes a tar archive through libarchive. Each TarEntry becomes one header, followed by data for
 * a regular file, in the given order, in pax-restricted format, with a gzip filter unless that is
 * turned off. Every libarchive failure is a gtest assertion, which fails the test and returns from
 * WriteTar at once.
 */
#include "support/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace velto::testing {

void WriteTar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  // The filter and the format must be chosen before the file is opened.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::kDir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::kHardlink:
        // A hard link is a regular-file entry that names an earlier path, with size 0, so no data
        // follows its header.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case TarEntry::kFifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Only regular files carry data, and an empty file writes nothing after its header.
    if (e.kind == TarEntry::kFile && !e.data.empty()) {
      // archive_write_data returns the number of bytes written, so a short write also fails the
      // test.
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace velto::testing
