// Extraction of .tar.gz archives built here with libarchive, well-formed and hostile.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "support/test_support.h"
#include "util/archive.h"

namespace velto {
namespace {
namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

struct Entry {
  enum Kind { kDir, kFile, kSymlink, kHardlink, kFifo };
  Kind kind;
  std::string name;
  std::string data;  // a file's content, or a link's target
  int mode = 0644;
};

Entry Dir(std::string name) { return {Entry::kDir, std::move(name), "", 0755}; }
Entry File(std::string name, std::string data, int mode = 0644) {
  return {Entry::kFile, std::move(name), std::move(data), mode};
}
Entry Symlink(std::string name, std::string target) { return {Entry::kSymlink, std::move(name), std::move(target), 0777}; }
Entry Hardlink(std::string name, std::string target) { return {Entry::kHardlink, std::move(name), std::move(target)}; }
Entry Fifo(std::string name) { return {Entry::kFifo, std::move(name), ""}; }

// Writes the entries, names exactly as given, into a pax archive (gzip-compressed unless told).
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::kDir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case Entry::kFifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Everything below root except the destination: type, content or link target.
std::map<std::string, std::string> Outside(const fs::path& root, const fs::path& dest) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == dest) {
      it.disable_recursion_pending();
      continue;
    }
    std::string key = fs::relative(p, root).string();
    auto status = fs::symlink_status(p);
    if (fs::is_symlink(status)) {
      out[key] = "link:" + fs::read_symlink(p).string();
    } else if (fs::is_directory(status)) {
      out[key] = "dir";
    } else {
      out[key] = "file:" + ReadAll(p);
    }
  }
  return out;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UntarGzTest, ExtractsATreeWithExecutableBits) {
  ScopedUmask umask(022);
  TempDir tmp;
  fs::path src = tmp.path() / "server.tar.gz";
  fs::path dest = tmp.path() / "out" / "server";
  fs::create_directories(dest);
  WriteAll(dest / "keep.txt", "previous");
  ::chmod((dest / "keep.txt").c_str(), 0600);
  WriteArchive(src, {
                        Dir("./"),
                        Dir("."),
                        Dir("./bin/"),
                        File("./bin/tool", "#!/bin/sh\necho hi\n", 0700),
                        File("lib/libx.so.1", "library", 0644),
                        Symlink("lib/libx.so", "libx.so.1"),
                        Symlink("bin/lib", "../lib"),
                        File("share/doc/readme", "read me", 0600),
                        Fifo("pipe"),
                        File("keep.txt", "replaced", 0755),
                    });

  ASSERT_TRUE(UntarGz(src, dest));

  EXPECT_EQ(ReadAll(dest / "bin" / "tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ModeOf(dest / "bin" / "tool"), 0755u);
  EXPECT_EQ(ModeOf(dest / "lib" / "libx.so.1"), 0755u);
  EXPECT_EQ(ModeOf(dest / "share" / "doc" / "readme"), 0755u);
  for (const char* dir : {"bin", "lib", "share", "share/doc"}) EXPECT_EQ(ModeOf(dest / dir), 0755u) << dir;
  EXPECT_EQ(fs::read_symlink(dest / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(ReadAll(dest / "lib" / "libx.so"), "library");
  EXPECT_EQ(ReadAll(dest / "bin" / "lib" / "libx.so.1"), "library");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pipe")));
  // An existing file gets the new content and keeps its mode.
  EXPECT_EQ(ReadAll(dest / "keep.txt"), "replaced");
  EXPECT_EQ(ModeOf(dest / "keep.txt"), 0600u);
}

TEST(UntarGzTest, HostileEntriesAreRefusedAndNothingOutsideChanges) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;  // after a harmless first entry
    std::string error;           // "@" stands for the temporary root
  };
  const std::vector<Case> cases = {
      {"absolute name", {File("@/abs.txt", "x")}, "illegal file path: @/abs.txt"},
      {"absolute name over an existing file", {File("@/outside.txt", "x")}, "illegal file path: @/outside.txt"},
      {"parent step", {File("../escape.txt", "x")}, "illegal file path: ../escape.txt"},
      {"climbing through a subdirectory", {File("./sub/../../escape.txt", "x")},
       "illegal file path: ./sub/../../escape.txt"},
      {"parent step that stays inside", {File("sub/../inside.txt", "x")}, "illegal file path: sub/../inside.txt"},
      {"sibling with the same prefix", {File("../dest-sibling/x", "x")}, "illegal file path: ../dest-sibling/x"},
      {"directory outside", {Dir("../newdir/")}, "illegal file path: ../newdir/"},
      {"absolute symlink out, then a file through it", {Symlink("out", "@"), File("out/pwned", "x")},
       "illegal symlink target: out -> @"},
      {"relative symlink out, then a file through it", {Symlink("up", ".."), File("up/outside.txt", "x")},
       "illegal symlink target: up -> .."},
      {"symlink climbing too far from a subdirectory", {Symlink("sub/l", "../../outside.txt")},
       "illegal symlink target: sub/l -> ../../outside.txt"},
      {"symlink climbing through another link", {Symlink("self", "."), Symlink("esc", "self/..")},
       "illegal symlink target: esc -> self/.."},
      {"hard link inside", {Hardlink("h", "first.txt")}, "illegal hard link: h"},
      {"hard link out", {Hardlink("h", "../outside.txt")}, "illegal hard link: h"},
      {"file through a link inside", {Dir("real/"), Symlink("in", "real"), File("in/f", "x")},
       "illegal file path: in/f (passes through a symbolic link)"},
      {"directory through a link inside", {Dir("real/"), Symlink("in", "real"), Dir("in/d/")},
       "illegal file path: in/d/ (passes through a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string root = tmp.path().string();
    auto expand = [&](std::string s) {
      if (s.find('@') != std::string::npos) s.replace(s.find('@'), 1, root);
      return s;
    };
    fs::path dest = tmp.path() / "dest";
    WriteAll(tmp.path() / "outside.txt", "keep");
    fs::create_directories(tmp.path() / "dest-sibling");
    std::vector<Entry> entries = {File("first.txt", "first")};
    for (Entry e : c.entries) {
      e.name = expand(e.name);
      if (e.kind == Entry::kSymlink) e.data = expand(e.data);
      entries.push_back(e);
    }
    fs::path src = tmp.path() / "a.tar.gz";
    WriteArchive(src, entries);
    auto before = Outside(tmp.path(), dest);

    auto r = UntarGz(src, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expand(c.error));
    EXPECT_EQ(ReadAll(dest / "first.txt"), "first");  // entries before stay
    EXPECT_EQ(Outside(tmp.path(), dest), before);
    EXPECT_FALSE(fs::exists(dest / "real" / "f"));
  }
}

TEST(UntarGzTest, LinksAreReplacedNeverWrittenThrough) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  fs::path src = tmp.path() / "a.tar.gz";
  WriteArchive(src, {File("target.txt", "target"), Symlink("l", "target.txt"), File("l", "new file")});
  ASSERT_TRUE(UntarGz(src, dest));
  EXPECT_FALSE(fs::is_symlink(dest / "l"));
  EXPECT_EQ(ReadAll(dest / "l"), "new file");
  EXPECT_EQ(ReadAll(dest / "target.txt"), "target");

  // A link over a file and over a link.
  WriteArchive(src, {Symlink("target.txt", "l"), Symlink("target.txt", "other")});
  ASSERT_TRUE(UntarGz(src, dest));
  EXPECT_EQ(fs::read_symlink(dest / "target.txt"), "other");
  EXPECT_EQ(ReadAll(dest / "l"), "new file");
}

TEST(UntarGzTest, LinkThatCannotBeCreatedWarnsOnStandardOutputAndGoesOn) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  fs::create_directories(dest / "busy" / "inner");
  fs::path src = tmp.path() / "a.tar.gz";
  WriteArchive(src, {Symlink("busy", "inner"), File("after.txt", "after")});

  ::testing::internal::CaptureStdout();
  auto r = UntarGz(src, dest);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  std::string link = (dest / "busy").string();
  EXPECT_EQ(out, "Warning: failed to create symlink " + link + ": symlink inner " + link + ": file exists\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "busy")));
  EXPECT_EQ(ReadAll(dest / "after.txt"), "after");
}

TEST(UntarGzTest, BadInputs) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";

  fs::path missing = tmp.path() / "missing.tar.gz";
  auto r = UntarGz(missing, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing.string() + ": no such file or directory");

  fs::path plain = tmp.path() / "plain.tar";
  WriteArchive(plain, {File("a.txt", "a")}, /*gzip=*/false);
  r = UntarGz(plain, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gzip: invalid header");
  EXPECT_FALSE(fs::exists(dest));

  // Cut in the middle of a large entry: the error comes back, the entry before stays.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  fs::path cut = tmp.path() / "cut.tar.gz";
  WriteArchive(cut, {File("a.txt", "a"), File("big.bin", noise)});
  fs::resize_file(cut, fs::file_size(cut) / 2);
  r = UntarGz(cut, dest);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(ReadAll(dest / "a.txt"), "a");

  // A file where the destination belongs.
  fs::path src = tmp.path() / "ok.tar.gz";
  WriteArchive(src, {File("a.txt", "a")});
  WriteAll(tmp.path() / "file", "x");
  r = UntarGz(src, tmp.path() / "file" / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp.path() / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace velto
