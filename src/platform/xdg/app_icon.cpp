#include "platform/xdg/app_icon.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/xdg/dirs.h"

namespace velto::platform::xdg {
namespace {

constexpr std::size_t kMaxIconFile = 4 << 20;
constexpr std::uint32_t kMaxPngSide = 4096;  // a small file must not decode into gigabytes

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

std::string ErrorText(GError* e) {
  std::string text = e != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return text;
}

// The whole of a regular file; anything else (a directory, a FIFO, a device) is refused without
// blocking on it.
Result<std::string> ReadIconFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(std::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(std::format("{}: not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIconFile) {
    ::close(fd);
    return Fail(std::format("{}: larger than {} bytes", path, kMaxIconFile));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(std::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxIconFile) {
      ::close(fd);
      return Fail(std::format("{}: larger than {} bytes", path, kMaxIconFile));
    }
  }
  ::close(fd);
  return data;
}

// PNG files declare their size in the header; refuse the ones that would decode into a huge
// picture before anything is decoded.
Status CheckPngSize(std::string_view data) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, sizeof kSignature) != 0) return Ok();
  auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  };
  std::uint32_t w = be32(16), h = be32(20);
  if (w > kMaxPngSide || h > kMaxPngSide) return Fail(std::format("picture of {}x{} pixels is too large", w, h));
  return Ok();
}

// The icon theme's folders, the same places GTK searches by default.
std::vector<std::string> SearchPath() {
  std::vector<std::string> dirs;
  if (auto home = DataHome()) dirs.push_back((*home / "icons").string());
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') dirs.push_back(std::string(home) + "/.icons");
  const std::vector<std::filesystem::path> system = SystemDataDirs();
  for (const auto& d : system) dirs.push_back((d / "icons").string());
  for (const auto& d : system) dirs.push_back((d / "pixmaps").string());
  return dirs;
}

// GTK's icon themes are not made for several threads: one lookup at a time, each on a theme
// object of its own (never the display's default theme, which the main thread uses).
std::mutex theme_mu;

Result<std::string> ThemeIconFile(const std::string& name, int size) {
  std::lock_guard lock(theme_mu);
  GPtr<GtkIconTheme> theme(gtk_icon_theme_new());
  std::vector<std::string> dirs = SearchPath();
  std::vector<const gchar*> path;
  for (const auto& d : dirs) path.push_back(d.c_str());
  gtk_icon_theme_set_search_path(theme.get(), path.data(), static_cast<gint>(path.size()));
  GPtr<GtkIconInfo> info(gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info) return Fail(std::format("icon {} not found in the icon theme", name));
  const gchar* file = gtk_icon_info_get_filename(info.get());
  if (file == nullptr) return Fail(std::format("icon {} has no file", name));
  return std::string(file);
}

struct FitSize {
  int size;
};

Result<std::string> RenderPicture(std::string_view data, int size) {
  if (auto s = CheckPngSize(data); !s) return std::unexpected(s.error());
  GError* error = nullptr;
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  FitSize fit{size};
  // Scalable pictures are drawn at the size asked for, others as they are and scaled below.
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer p) {
                     int s = static_cast<FitSize*>(p)->size;
                     if (w <= 0 || h <= 0) return;
                     double scale = std::min(static_cast<double>(s) / w, static_cast<double>(s) / h);
                     gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<int>(w * scale + 0.5)),
                                                std::max(1, static_cast<int>(h * scale + 0.5)));
                   }),
                   &fit);
  bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()),
                                         data.size(), &error);
  // Closing is required whatever happened to the writes.
  bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) return Fail("cannot decode the picture: " + ErrorText(error));
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (picture == nullptr) return Fail("cannot decode the picture");
  int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  GPtr<GdkPixbuf> scaled;
  if (w > size || h > size || (w < size && h < size)) {
    double scale = std::min(static_cast<double>(size) / w, static_cast<double>(size) / h);
    w = std::max(1, std::min(size, static_cast<int>(w * scale + 0.5)));
    h = std::max(1, std::min(size, static_cast<int>(h * scale + 0.5)));
    scaled.reset(gdk_pixbuf_scale_simple(picture, w, h, GDK_INTERP_BILINEAR));
    if (!scaled) return Fail("cannot scale the picture");
    picture = scaled.get();
  }
  GPtr<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!square) return Fail("cannot allocate the picture");
  gdk_pixbuf_fill(square.get(), 0x00000000);
  gdk_pixbuf_composite(picture, square.get(), (size - w) / 2, (size - h) / 2, w, h, (size - w) / 2.0,
                       (size - h) / 2.0, 1, 1, GDK_INTERP_NEAREST, 255);
  gchar* png = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(square.get(), &png, &length, "png", &error, nullptr)) {
    return Fail("cannot write PNG: " + ErrorText(error));
  }
  std::string out(png, length);
  g_free(png);
  return out;
}

}  // namespace

Result<std::string> RenderIconPng(std::string_view icon, int size) {
  if (icon.empty()) return Fail("the application names no icon");
  if (size <= 0 || size > 1024) return Fail(std::format("icon size {} out of range", size));
  std::string file;
  if (icon.front() == '/') {
    file = std::string(icon);
  } else if (icon.find('/') != std::string_view::npos || icon == "." || icon == "..") {
    return Fail(std::format("icon name {} is a relative path", icon));
  } else {
    auto found = ThemeIconFile(std::string(icon), size);
    if (!found) return std::unexpected(found.error());
    file = std::move(*found);
  }
  auto data = ReadIconFile(file);
  if (!data) return std::unexpected(data.error());
  return RenderPicture(*data, size);
}

}  // namespace velto::platform::xdg
