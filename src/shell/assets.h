// The embedded web interface (the static export of frontend/) and how page paths map to it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velto::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/_next/static/..."
  std::string_view mime;
  std::span<const unsigned char> data;
};

// The files served by a shell; the build's embedded set is in web_assets.h.
using AssetTable = std::span<const Asset>;

struct ResolvedAsset {
  const Asset* asset = nullptr;  // nullptr: nothing to serve
  int status = 404;              // 200, or 404 with the not-found page when there is one
};

// Maps a request path ("/", "/overlay/", "/overlay", "/_next/x.js?v=1") to a file of the
// table. Paths that leave the root ("..") or hold a NUL are not found.
ResolvedAsset ResolveAsset(AssetTable table, std::string_view request_path);

// The media type of a file name, from its extension.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace velto::shell
