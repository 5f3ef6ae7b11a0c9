// Desktop entries and icons from a temporary XDG tree: lookups by id, window class and name, and
// the icons rendered from the theme (PNG, SVG), from a file, and refused where no icon may be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/xdg/app_icon.h"
#include "platform/xdg/desktop_entry.h"
#include "platform/xdg/xdg_tree.h"

namespace velto::platform::xdg {
namespace {

using velto::testing::DecodePng;
using velto::testing::XdgTree;

// Every lookup runs while the array is built, so all of them see the same tree before any check.
// XdgTree sets LANG to de_DE and clears LC_ALL and LC_MESSAGES, which is why the Editor entry is
// expected under its Name[de], "Texteditor".
TEST(DesktopEntries, LookupByIdWindowClassAndName) {
  XdgTree tree;
  struct Case {
    const char* how;
    std::optional<DesktopEntry> found;
    std::string id;  // empty: nothing found
    std::string name;
  };
  // How the expected ids follow from XdgTree: kde/org.kde.Tool.desktop in the system directory
  // gets the id "kde-org.kde.Tool". "TextEditor" must find the entry whose StartupWMClass is
  // "texteditor". "draw" must match the last dotted part of org.example.Draw. "Gone" finds nothing
  // because the user's entry of that name has Hidden=true. "Editeur" is only Name[fr]. "Helper"
  // has NoDisplay=true, so it is found by id but not by name.
  const Case cases[] = {
      {"id in the user's directory, named in the user's language", FindDesktopEntryById("org.example.Editor"),
       "org.example.Editor", "Texteditor"},
      {"id in a subdirectory", FindDesktopEntryById("kde-org.kde.Tool"), "kde-org.kde.Tool", "Tool"},
      {"window class instead of an id", FindDesktopEntryById("TextEditor"), "org.example.Editor", "Texteditor"},
      {"last dotted part of an id", FindDesktopEntryById("draw"), "org.example.Draw", "Dessin Caf\xC3\xA9"},
      {"menu-less entries by id", FindDesktopEntryById("org.example.Helper"), "org.example.Helper", "Helper"},
      {"hidden entry", FindDesktopEntryById("org.example.Hidden"), "", ""},
      {"system entry hidden by the user's", FindDesktopEntryById("org.example.Gone"), "", ""},
      {"unknown id", FindDesktopEntryById("org.example.Nothing"), "", ""},
      {"window", FindDesktopEntry("texteditor", "TextEditor"), "org.example.Editor", "Texteditor"},
      {"name in the user's language", FindDesktopEntryByName("texteditor"), "org.example.Editor", "Texteditor"},
      {"name as written, other case", FindDesktopEntryByName("  TEXT editor "), "org.example.Editor", "Texteditor"},
      {"name without its accent", FindDesktopEntryByName("dessin cafe"), "org.example.Draw", "Dessin Caf\xC3\xA9"},
      {"name with an accent it lacks", FindDesktopEntryByName("T\xC3\xB6ol"), "kde-org.kde.Tool", "Tool"},
      {"name without its apostrophe", FindDesktopEntryByName("toms notes"), "org.example.Quote", "Tom's Notes"},
      {"another language's name", FindDesktopEntryByName("Editeur"), "", ""},
      {"menu-less entries by name", FindDesktopEntryByName("Helper"), "", ""},
      {"hidden entry by name", FindDesktopEntryByName("Hidden App"), "", ""},
      {"empty name", FindDesktopEntryByName("  "), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (c.id.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when found
      // holds a value, so the dereference never touches an empty optional.
      EXPECT_FALSE(c.found) << c.found->id;
      continue;
    }
    // ASSERT returns from the whole test, so a missing entry stops the loop before the
    // dereferences below.
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.found->id, c.id);
    EXPECT_EQ(c.found->name, c.name);
  }
  // Icon= comes back as written: a theme name here, not a path.
  EXPECT_EQ(FindDesktopEntryById("org.example.Editor")->icon, "org.example.Editor");
}

// LC_ALL outranks the LANG of de_DE that XdgTree set. Under C only the plain Name= applies.
// fr_FR.UTF-8@euro must still select Name[fr], so the encoding and the modifier may not block the
// match.
TEST(DesktopEntries, NameOfTheCLocaleIsNameAsWritten) {
  XdgTree tree;
  velto::testing::ScopedEnv c("LC_ALL", "C");
  EXPECT_EQ(FindDesktopEntryById("org.example.Editor")->name, "Text Editor");
  velto::testing::ScopedEnv fr("LC_ALL", "fr_FR.UTF-8@euro");
  EXPECT_EQ(FindDesktopEntryById("org.example.Editor")->name, "Editeur");
}

// The entries are kept between lookups; every change of the application directories shows in the
// next lookup.
TEST(DesktopEntries, ChangesShowInTheNextLookup) {
  XdgTree tree;
  namespace fs = std::filesystem;
  // The system data directory that XdgTree put first in XDG_DATA_DIRS.
  const fs::path sys = tree.home() / "system/applications";
  // The user's directory under the default XDG_DATA_HOME of $HOME/.local/share.
  const fs::path user = tree.home() / ".local/share/applications";
  auto entry = [](const std::string& name) { return "[Desktop Entry]\nType=Application\nExec=true\nName=" + name + "\n"; };
  // This first lookup fills the entries that are kept, so every later step shows that a change on
  // disk is noticed and that the kept state is not simply reused.
  ASSERT_EQ(FindDesktopEntryById("org.example.Editor")->name, "Texteditor");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string id;
    std::optional<std::string> name;  // none: not found
  };
  const Step steps[] = {
      {"an entry added", [&] { velto::testing::WriteAll(sys / "org.example.New.desktop", entry("New")); },
       "org.example.New", "New"},
      {"an entry edited in place",
       [&] {
         // Truncating and rewriting keeps the same file and inode, so this change shows only in
         // the file's content and not in the directory listing.
         std::ofstream out(sys / "org.example.New.desktop", std::ios::trunc);
         out << entry("Renamed");
       },
       "org.example.New", "Renamed"},
      {"an entry removed", [&] { fs::remove(sys / "org.example.New.desktop"); }, "org.example.New", std::nullopt},
      {"an entry in a new subdirectory",
       [&] {
         // A subdirectory that did not exist at the first lookup. Its entry gets the id
         // "vendor-Sub" from the directory name.
         fs::create_directories(sys / "vendor");
         velto::testing::WriteAll(sys / "vendor/Sub.desktop", entry("Sub"));
       },
       "vendor-Sub", "Sub"},
      {"an entry moved in",
       [&] {
         // The file is written outside the application directories and renamed in, so it appears
         // complete in one step with no write inside the directory.
         velto::testing::WriteAll(tree.home() / "Moved.desktop", entry("Moved"));
         fs::rename(tree.home() / "Moved.desktop", sys / "org.example.Moved.desktop");
       },
       "org.example.Moved", "Moved"},
      {"the user's directory removed, then made again with an entry",
       [&] {
         // Removing the user's directory also removes the user's hidden Gone entry, so the
         // system's Gone shows again. An ASSERT inside this lambda returns only from the lambda,
         // not from the test.
         fs::remove_all(user);
         ASSERT_TRUE(FindDesktopEntryById("org.example.Gone")) << "the system's entry shows";
         // The directory comes back at the same path, and an entry written into it after the
         // removal must still be found.
         fs::create_directories(user);
         velto::testing::WriteAll(user / "org.example.Late.desktop", entry("Late"));
       },
       "org.example.Late", "Late"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto found = FindDesktopEntryById(s.id);
    // Presence is compared first, so *s.name below is read only when both sides hold a value.
    ASSERT_EQ(found.has_value(), s.name.has_value());
    if (found) {
      EXPECT_EQ(found->name, *s.name);
    }
  }
  // Another set of directories is read at once.
  velto::testing::ScopedEnv data("XDG_DATA_HOME", (tree.home() / "elsewhere").c_str());
  // XDG_DATA_HOME now points elsewhere, so the next lookup must read the new directory at once.
  // The old user directory, which holds org.example.Late, must drop out.
  fs::create_directories(tree.home() / "elsewhere/applications");
  velto::testing::WriteAll(tree.home() / "elsewhere/applications/org.example.Else.desktop", entry("Else"));
  EXPECT_EQ(FindDesktopEntryById("org.example.Else")->name, "Else");
  EXPECT_FALSE(FindDesktopEntryById("org.example.Late"));
}

// Each icon is asked for at 64 pixels and must come back as a 64x64 PNG. The checks read the
// centre, a point near the top edge and a point near the left edge.
TEST(AppIcons, RendersThemeAndFileIconsAsSquarePngs) {
  XdgTree tree;
  struct Case {
    std::string icon;
    std::uint32_t centre;
    bool transparent_rows;  // a picture wider than high leaves the top and bottom empty
  };
  const Case cases[] = {
      {"org.example.Editor", XdgTree::kRed, false},  // 48 px PNG of the theme, scaled up
      {"org.example.Draw", XdgTree::kBlue, true},    // scalable SVG of the theme
      {(tree.home() / "pictures/own.png").string(), XdgTree::kBlue, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    // A name without a slash is looked up in the theme, and the own.png case passes an absolute
    // path. The Editor icon exists only as a fixed 48 px PNG and the own picture is 16 px, so both
    // are scaled up to 64.
    auto png = RenderIconPng(c.icon, 64);
    ASSERT_TRUE(png) << png.error().message();
    auto pic = DecodePng(*png);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 64);
    EXPECT_EQ(pic->height, 64);
    EXPECT_EQ(pic->Pixel(32, 32), c.centre);
    // Pixel returns 0xRRGGBBAA, so & 0xFF is the alpha byte. Example: the Draw SVG is 128x64, so
    // at 64 pixels wide it takes 32 of the 64 rows. Row 2 must then have alpha 0, while (32, 32)
    // and (2, 32) must be blue.
    EXPECT_EQ(pic->Pixel(32, 2) & 0xFF, c.transparent_rows ? 0u : 0xFFu);
    EXPECT_EQ(pic->Pixel(2, 32), c.centre);
  }
}

// Each input must fail with a message containing the given phrase. Anything that isn't an absolute
// path but contains a slash, or is "..", counts as relative and is not looked up in the theme.
// /etc/passwd is readable but no picture. The missing file must carry the system's error text.
TEST(AppIcons, RefusesWhatIsNoIconToRead) {
  XdgTree tree;
  const std::pair<std::string, std::string> cases[] = {
      {"", "names no icon"},
      {"../../../../etc/passwd", "relative path"},
      {"icons/org.example.Editor", "relative path"},
      {"..", "relative path"},
      {"/dev/zero", "not a regular file"},
      {(tree.home() / "pictures/fifo.png").string(), "not a regular file"},  // never blocks
      {(tree.home() / "pictures").string(), "not a regular file"},
      {(tree.home() / "pictures/huge.png").string(), "too large"},
      {"/etc/passwd", "cannot decode"},
      {"/no/such/file.png", "No such file"},
      {"org.example.NotInTheTheme", "not found in the icon theme"},
  };
  for (const auto& [icon, why] : cases) {
    auto png = RenderIconPng(icon, 64);
    ASSERT_FALSE(png) << icon;
    // The message is built only on failure, and it names both the input and the actual error.
    EXPECT_NE(png.error().message().find(why), std::string::npos) << icon << ": " << png.error().message();
  }
}

}  // namespace
}  // namespace velto::platform::xdg
