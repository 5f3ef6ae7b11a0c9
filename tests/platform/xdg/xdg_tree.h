// A temporary XDG tree for the application lookup: HOME with its own applications and icons,
// one system data directory, desktop entries with PNG and SVG icons, hidden, shadowed and
// menu-less entries, and entries whose Icon= points where no icon may be read from.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace velto::testing {

// An RGBA colour as 0xRRGGBBAA.
inline std::string SolidPng(int width, int height, std::uint32_t rgba) {
  // has_alpha TRUE with 8 bits per sample gives four channels, and gdk_pixbuf_fill takes its
  // colour as 0xRRGGBBAA, the same layout as kRed and kBlue.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  // GLib allocates the buffer, so it is copied into the string and then released with g_free, not
  // delete.
  gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(p);
  return out;
}

// A decoded picture: its size and the colour of one pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::uint32_t Pixel(int x, int y) const {
    // Byte offset of (x, y): y rows of stride bytes plus four bytes per pixel. Example: with a
    // stride of 256 bytes, (32, 2) is 2*256 + 32*4 = 640. The R, G, B and A bytes are then packed
    // as 0xRRGGBBAA to compare with kRed and kBlue.
    std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    // Each byte goes through unsigned char first, so values of 0x80 and above don't sign-extend
    // into the high bits of the result.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[i])); };
    return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
  }
  std::string pixels;
  // Bytes per row as gdk-pixbuf reports it. This can exceed width*4, which is why Pixel uses it
  // instead of the width.
  std::size_t stride = 0;
};

// The loader accepts only PNG. Only a decoded picture with alpha and four channels becomes a
// Picture; anything else gives nullopt.
inline std::optional<Picture> DecodePng(const std::string& png) {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // close is called before && ok, so the loader is finished even when the write already failed.
  ok = gdk_pixbuf_loader_close(l, nullptr) && ok;
  // The loader owns this pixbuf and adds no reference, so its pixels are copied into the Picture
  // before g_object_unref(l) releases it.
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(l) : nullptr;
  std::optional<Picture> out;
  if (p != nullptr && gdk_pixbuf_get_has_alpha(p) && gdk_pixbuf_get_n_channels(p) == 4) {
    Picture pic;
    pic.width = gdk_pixbuf_get_width(p);
    pic.height = gdk_pixbuf_get_height(p);
    pic.stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
    pic.pixels.assign(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(p)),
                      pic.stride * static_cast<std::size_t>(pic.height));
    out = std::move(pic);
  }
  g_object_unref(l);
  return out;
}

inline std::string Base64Decode(std::string_view text) {
  gsize len = 0;
  std::string copy(text);
  // g_base64_decode needs a NUL-terminated string and a string_view need not end in one, hence the
  // copy.
  guchar* bytes = g_base64_decode(copy.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(bytes), len);
  g_free(bytes);
  return out;
}

// Sets HOME to a temporary directory and points XDG_DATA_DIRS and LANG at the tree while the
// object lives, so every lookup in a test sees only these entries and icons.
class XdgTree {
 public:
  // Opaque colours in SolidPng's and Pixel's 0xRRGGBBAA layout.
  static constexpr std::uint32_t kRed = 0xFF0000FF;
  static constexpr std::uint32_t kBlue = 0x0000FFFF;

  // The system data directories are the tree's own and one that only lends the picture
  // decoders their configuration and the MIME database (they are found through
  // XDG_DATA_DIRS too).
  XdgTree()
      : dirs_("XDG_DATA_DIRS", ((home_.path() / "system").string() + ":" + (home_.path() / "codecs").string()).c_str()),
        lang_("LANG", "de_DE.UTF-8"), lc_all_("LC_ALL", nullptr), lc_messages_("LC_MESSAGES", nullptr) {
    namespace fs = std::filesystem;
    const fs::path user = home_.path() / ".local/share";
    const fs::path sys = home_.path() / "system";
    fs::create_directories(home_.path() / "codecs");
    // Links the system's glycin-loaders and mime directories into codecs so the picture decoders
    // find their data there. Errors go into ec and are not checked, so a system without them still
    // gets a tree.
    for (const char* shared : {"glycin-loaders", "mime"}) {
      std::error_code ec;
      fs::create_directory_symlink(fs::path("/usr/share") / shared, home_.path() / "codecs" / shared, ec);
    }
    fs::create_directories(user / "applications");
    fs::create_directories(sys / "applications/kde");
    fs::create_directories(sys / "icons/hicolor/48x48/apps");
    fs::create_directories(sys / "icons/hicolor/scalable/apps");
    fs::create_directories(home_.path() / "pictures");
    // The theme has one fixed 48 px directory and one scalable directory from 8 to 512 px, so a 64
    // px request finds no fixed icon of its exact size.
    WriteAll(sys / "icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n\n"
             "[48x48/apps]\nSize=48\nType=Fixed\n\n"
             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    WriteAll(sys / "icons/hicolor/48x48/apps/org.example.Editor.png", SolidPng(48, 48, kRed));
    // Twice as wide as high.
    WriteAll(sys / "icons/hicolor/scalable/apps/org.example.Draw.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="64"><rect width="128" height="64" fill="#0000ff"/></svg>)");
    WriteAll(home_.path() / "pictures/own.png", SolidPng(16, 16, kBlue));
    // Declares a picture of 100000 x 100000 pixels in a file of a few bytes.
    std::string huge = SolidPng(2, 2, kRed);
    // In a PNG, the eight bytes at offset 16 are the IHDR width and height, after the 8-byte
    // signature and the chunk's length and type. Only the declared size changes; the data stays
    // that of a 2x2 picture.
    huge.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));
    WriteAll(home_.path() / "pictures/huge.png", huge);
    ::mkfifo((home_.path() / "pictures/fifo.png").c_str(), 0600);

    // Type and Exec are the same in every entry; the body adds the name, the icon and the flags
    // each lookup case needs.
    auto entry = [](const std::string& body) { return "[Desktop Entry]\nType=Application\nExec=true\n" + body; };
    // Lives in the user's directory. LANG de_DE picks Name[de], and StartupWMClass lets a window
    // class find the entry.
    WriteAll(user / "applications/org.example.Editor.desktop",
             entry("Name=Text Editor\nName[de]=Texteditor\nName[fr]=Editeur\nIcon=org.example.Editor\n"
                   "StartupWMClass=texteditor\n"));
    WriteAll(sys / "applications/org.example.Draw.desktop", entry("Name=Dessin Caf\xC3\xA9\nIcon=org.example.Draw\n"));
    WriteAll(sys / "applications/org.example.Own.desktop",
             entry("Name=Own Picture\nIcon=" + (home_.path() / "pictures/own.png").string() + "\n"));
    WriteAll(sys / "applications/org.example.NoIcon.desktop", entry("Name=No Icon\n"));
    WriteAll(sys / "applications/org.example.Hidden.desktop", entry("Name=Hidden App\nHidden=true\nIcon=org.example.Editor\n"));
    // The user's own entry hides the system's.
    WriteAll(user / "applications/org.example.Gone.desktop", entry("Name=Gone\nHidden=true\n"));
    // Same file name as the user's hidden entry, which shadows it.
    WriteAll(sys / "applications/org.example.Gone.desktop", entry("Name=Gone\nIcon=org.example.Editor\n"));
    // NoDisplay=true: found by id, left out of name lookups.
    WriteAll(sys / "applications/org.example.Helper.desktop", entry("Name=Helper\nNoDisplay=true\nIcon=org.example.Editor\n"));
    // In the kde subdirectory, so its id is "kde-org.kde.Tool".
    WriteAll(sys / "applications/kde/org.kde.Tool.desktop", entry("Name=Tool\nIcon=org.example.Editor\n"));
    WriteAll(sys / "applications/org.example.Quote.desktop", entry("Name=Tom's Notes\n"));
    // Icons no lookup may read.
    WriteAll(sys / "applications/org.example.Relative.desktop", entry("Name=Relative\nIcon=../../../../etc/passwd\n"));
    // Like the Relative entry above, these name a device, a FIFO, an oversized picture and a text
    // file, and RenderIconPng is expected to refuse each of them.
    WriteAll(sys / "applications/org.example.Device.desktop", entry("Name=Device\nIcon=/dev/zero\n"));
    WriteAll(sys / "applications/org.example.Fifo.desktop",
             entry("Name=Fifo\nIcon=" + (home_.path() / "pictures/fifo.png").string() + "\n"));
    WriteAll(sys / "applications/org.example.Huge.desktop",
             entry("Name=Huge\nIcon=" + (home_.path() / "pictures/huge.png").string() + "\n"));
    WriteAll(sys / "applications/org.example.Text.desktop", entry("Name=Text\nIcon=/etc/passwd\n"));
  }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  // Declared before the ScopedEnv members, so it is built first (dirs_'s initializer reads
  // home_.path()) and destroyed last.
  ScopedHome home_;
  ScopedEnv dirs_, lang_, lc_all_, lc_messages_;
};

}  // namespace velto::testing
