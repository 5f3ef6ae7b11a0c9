// Extraction of .tar.gz archives built here with libarchive, well-formed and hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "support/tar_writer.h"
#include "support/test_support.h"
#include "util/archive.h"

namespace velto {
namespace {
namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

using Entry = testing::TarEntry;
using testing::TarDir;
using testing::TarFifo;
using testing::TarFile;
using testing::TarHardlink;
using testing::TarSymlink;

// gzip=false writes a plain tar, used to check that input without a gzip header is refused.
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true) {
  testing::WriteTar(path, entries, gzip);
}

// lstat reports on a link itself rather than its target; masking with 07777 keeps the permission,
// set-id and sticky bits and drops the file type.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Everything below root except the destination: type, content or link target.
std::map<std::string, std::string> Outside(const fs::path& root, const fs::path& dest) {
  // Maps each path relative to root to "dir", "file:<content>" or "link:<target>", so two
  // snapshots compare equal only if nothing outside dest was added, removed or rewritten.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == dest) {
      // dest itself is skipped and not descended into, since extraction is expected to change it.
      it.disable_recursion_pending();
      continue;
    }
    std::string key = fs::relative(p, root).string();
    // symlink_status does not follow links, so an escaping link is recorded as a link and never
    // read through.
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

// Sets the process-wide umask for one scope and puts the previous mask back on destruction, so
// expected modes do not depend on the caller's umask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UntarGzTest, ExtractsATreeWithTheArchivesModes) {
  // With umask 022 the expected modes below are the archive's modes with group and other write
  // cleared.
  ScopedUmask umask(022);
  TempDir tmp;
  fs::path src = tmp.path() / "server.tar.gz";
  fs::path dest = tmp.path() / "out" / "server";
  fs::create_directories(dest);
  // A file already in place with mode 0600, later overwritten by an archive entry that says 0755.
  WriteAll(dest / "keep.txt", "previous");
  ::chmod((dest / "keep.txt").c_str(), 0600);
  // The root entries "./" and "." must be accepted without effect; names appear with and without a
  // leading "./", and the archive also has links, a set-uid file and a fifo.
  WriteArchive(src, {
                        TarDir("./"),
                        TarDir("."),
                        TarDir("./bin/"),
                        TarFile("./bin/tool", "#!/bin/sh\necho hi\n", 0700),
                        TarFile("lib/libx.so.1", "library", 0644),
                        TarSymlink("lib/libx.so", "libx.so.1"),
                        TarSymlink("bin/lib", "../lib"),
                        TarFile("share/doc/readme", "read me", 0600),
                        TarFile("bin/helper", "#!/bin/sh\n", 04755),
                        TarFile("share/data.bin", "data", 0664),
                        TarFifo("pipe"),
                        TarFile("keep.txt", "replaced", 0755),
                    });

  ASSERT_TRUE(UntarGz(src, dest));

  EXPECT_EQ(ReadAll(dest / "bin" / "tool"), "#!/bin/sh\necho hi\n");
  // Files keep their modes as packaged (data files are not made executable), within the
  // umask and without set-id bits.
  EXPECT_EQ(ModeOf(dest / "bin" / "tool"), 0700u);
  EXPECT_EQ(ModeOf(dest / "lib" / "libx.so.1"), 0644u);
  EXPECT_EQ(ModeOf(dest / "share" / "doc" / "readme"), 0600u);
  // 04755 comes out 0755: the set-uid bit is dropped.
  EXPECT_EQ(ModeOf(dest / "bin" / "helper"), 0755u);
  // 0664 with umask 022 gives 0644.
  EXPECT_EQ(ModeOf(dest / "share" / "data.bin"), 0644u);
  // Directories come out 0755 whether listed in the archive, as bin is, or only implied by a file
  // below them, as lib and share are.
  for (const char* dir : {"bin", "lib", "share", "share/doc"}) EXPECT_EQ(ModeOf(dest / dir), 0755u) << dir;
  EXPECT_EQ(fs::read_symlink(dest / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(ReadAll(dest / "lib" / "libx.so"), "library");
  // bin/lib points at ../lib, which resolves inside dest, so reading through it reaches the
  // extracted library.
  EXPECT_EQ(ReadAll(dest / "bin" / "lib" / "libx.so.1"), "library");
  // The fifo entry leaves nothing behind, not even a dangling entry, which symlink_status would
  // still see.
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
  // Every ".." component is refused even when the path would stay inside, every hard link is
  // refused wherever it points, and links inside dest may not be walked through by later entries;
  // messages quote the entry name as stored.
  const std::vector<Case> cases = {
      {"absolute name", {TarFile("@/abs.txt", "x")}, "illegal file path: @/abs.txt"},
      {"absolute name over an existing file", {TarFile("@/outside.txt", "x")}, "illegal file path: @/outside.txt"},
      {"parent step", {TarFile("../escape.txt", "x")}, "illegal file path: ../escape.txt"},
      {"climbing through a subdirectory", {TarFile("./sub/../../escape.txt", "x")},
       "illegal file path: ./sub/../../escape.txt"},
      {"parent step that stays inside", {TarFile("sub/../inside.txt", "x")}, "illegal file path: sub/../inside.txt"},
      {"sibling with the same prefix", {TarFile("../dest-sibling/x", "x")}, "illegal file path: ../dest-sibling/x"},
      {"directory outside", {TarDir("../newdir/")}, "illegal file path: ../newdir/"},
      {"absolute symlink out, then a file through it", {TarSymlink("out", "@"), TarFile("out/pwned", "x")},
       "illegal symlink target: out -> @"},
      {"relative symlink out, then a file through it", {TarSymlink("up", ".."), TarFile("up/outside.txt", "x")},
       "illegal symlink target: up -> .."},
      {"symlink climbing too far from a subdirectory", {TarSymlink("sub/l", "../../outside.txt")},
       "illegal symlink target: sub/l -> ../../outside.txt"},
      {"symlink climbing through another link", {TarSymlink("self", "."), TarSymlink("esc", "self/..")},
       "illegal symlink target: esc -> self/.."},
      {"hard link inside", {TarHardlink("h", "first.txt")}, "illegal hard link: h"},
      {"hard link out", {TarHardlink("h", "../outside.txt")}, "illegal hard link: h"},
      {"file through a link inside", {TarDir("real/"), TarSymlink("in", "real"), TarFile("in/f", "x")},
       "illegal file path: in/f (passes through a symbolic link)"},
      {"directory through a link inside", {TarDir("real/"), TarSymlink("in", "real"), TarDir("in/d/")},
       "illegal file path: in/d/ (passes through a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string root = tmp.path().string();
    // Replaces only the first "@" with the temporary root; each name and message here holds at
    // most one.
    auto expand = [&](std::string s) {
      if (s.find('@') != std::string::npos) s.replace(s.find('@'), 1, root);
      return s;
    };
    fs::path dest = tmp.path() / "dest";
    WriteAll(tmp.path() / "outside.txt", "keep");
    fs::create_directories(tmp.path() / "dest-sibling");
    // A harmless entry goes first, so the test can check that entries extracted before the refused
    // one are kept.
    std::vector<Entry> entries = {TarFile("first.txt", "first")};
    for (Entry e : c.entries) {
      e.name = expand(e.name);
      // Symlink data is the link target, so it is expanded too; hard link targets are used as
      // written.
      if (e.kind == Entry::kSymlink) e.data = expand(e.data);
      entries.push_back(e);
    }
    fs::path src = tmp.path() / "a.tar.gz";
    WriteArchive(src, entries);
    // Taken after the archive is written, so the archive itself is part of the snapshot and must
    // be unchanged by extraction.
    auto before = Outside(tmp.path(), dest);

    auto r = UntarGz(src, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expand(c.error));
    EXPECT_EQ(ReadAll(dest / "first.txt"), "first");  // entries before stay
    EXPECT_EQ(Outside(tmp.path(), dest), before);
    // Covers the two link-walking cases: the file must not have been written into real through the
    // link.
    EXPECT_FALSE(fs::exists(dest / "real" / "f"));
  }
}

TEST(UntarGzTest, LinksAreReplacedNeverWrittenThrough) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  fs::path src = tmp.path() / "a.tar.gz";
  // The second "l" is a file following a symlink of the same name; it must replace the link, not
  // write through it into target.txt.
  WriteArchive(src, {TarFile("target.txt", "target"), TarSymlink("l", "target.txt"), TarFile("l", "new file")});
  ASSERT_TRUE(UntarGz(src, dest));
  EXPECT_FALSE(fs::is_symlink(dest / "l"));
  EXPECT_EQ(ReadAll(dest / "l"), "new file");
  EXPECT_EQ(ReadAll(dest / "target.txt"), "target");

  // A link over a file and over a link.
  WriteArchive(src, {TarSymlink("target.txt", "l"), TarSymlink("target.txt", "other")});
  ASSERT_TRUE(UntarGz(src, dest));
  EXPECT_EQ(fs::read_symlink(dest / "target.txt"), "other");
  EXPECT_EQ(ReadAll(dest / "l"), "new file");
}

TEST(UntarGzTest, LinkThatCannotBeCreatedWarnsOnStandardOutputAndGoesOn) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // busy is a non-empty directory, so a symlink cannot be put in its place.
  fs::create_directories(dest / "busy" / "inner");
  fs::path src = tmp.path() / "a.tar.gz";
  WriteArchive(src, {TarSymlink("busy", "inner"), TarFile("after.txt", "after")});

  ::testing::internal::CaptureStdout();
  auto r = UntarGz(src, dest);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  std::string link = (dest / "busy").string();
  // The warning names the link path, then the failed call with its target and path, then the error
  // text in lower case.
  EXPECT_EQ(out, "Warning: failed to create symlink " + link + ": symlink inner " + link + ": file exists\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "busy")));
  // The entry after the failed link is still extracted, and UntarGz succeeds.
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
  WriteArchive(plain, {TarFile("a.txt", "a")}, /*gzip=*/false);
  r = UntarGz(plain, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gzip: invalid header");
  // dest is not created when the gzip header is rejected.
  EXPECT_FALSE(fs::exists(dest));

  // Cut in the middle of a large entry: the error comes back, the entry before stays.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  fs::path cut = tmp.path() / "cut.tar.gz";
  WriteArchive(cut, {TarFile("a.txt", "a"), TarFile("big.bin", noise)});
  fs::resize_file(cut, fs::file_size(cut) / 2);
  r = UntarGz(cut, dest);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(ReadAll(dest / "a.txt"), "a");

  // A file where the destination belongs.
  fs::path src = tmp.path() / "ok.tar.gz";
  WriteArchive(src, {TarFile("a.txt", "a")});
  WriteAll(tmp.path() / "file", "x");
  // The destination's parent is a regular file, so making it fails with ENOTDIR, reported with the
  // path that could not be made a directory.
  r = UntarGz(src, tmp.path() / "file" / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp.path() / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace velto
