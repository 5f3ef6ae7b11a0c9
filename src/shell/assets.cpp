#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velto::shell {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape or a NUL.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

bool HasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

const Asset* Find(AssetTable table, std::string_view path) {
  for (const Asset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace

ResolvedAsset ResolveAsset(AssetTable table, std::string_view request_path) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path;
  const Asset* not_found = Find(table, "/404.html");
  if (!DecodePath(raw, path) || path.empty() || path[0] != '/' || HasDotSegment(path)) {
    return {not_found, 404};
  }
  if (path.back() == '/') path += "index.html";
  if (const Asset* a = Find(table, path)) return {a, 200};
  // "/overlay" is the page "/overlay/"; "/overlay.html" as exported without trailing slashes.
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) {
    if (const Asset* a = Find(table, path + "/index.html")) return {a, 200};
    if (const Asset* a = Find(table, path + ".html")) return {a, 200};
  }
  return {not_found, 404};
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  }};
  std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace velto::shell
