// The release manifest: versions, decoding and the check.
#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "logging/log.h"
#include "updater/updater.h"

namespace velto::updater {
namespace {

// Splits on every dot and keeps empty parts: "1.2" gives {"1","2"}, "1..2" gives {"1","","2"}, and
// "" gives {""}.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The optionally signed decimal number at the start of `part`; 0 when there is none (or it
// does not fit).
long long LeadingNumber(std::string_view part) {
  // A sign is taken off first, so that "-2" yields -2 and "+3" yields 3.
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // No digits, or a number too large for long long, gives 0. For example, "rc1" gives 0, while
  // "3rc1" gives 3 because parsing stops at the first non-digit.
  if (ec != std::errc() || end == part.data()) return 0;
  return negative ? -value : value;
}

// Manifest fields: absent and null keep their default, anything else must be a string.
Status ReadText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // A missing key or JSON null leaves `out` as it was, so the caller's default stays in place.
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(std::string("field \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return Ok();
}

// 1 << 20 is 1048576 bytes. The same limit applies to the fetched body and to the JSON check in
// DecodeManifest.
constexpr size_t kMaxManifestBytes = 1 << 20;

struct Fetched {
  std::string body;
  bool too_large = false;
};

// curl write callback. Returning CURL_WRITEFUNC_ERROR aborts the transfer, and the flag lets
// FetchManifest tell this case apart from other failures. A body of exactly 1048576 bytes passes,
// and one more byte fails.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* fetched = static_cast<Fetched*>(user);
  size_t n = size * count;
  if (fetched->body.size() + n > kMaxManifestBytes) {
    fetched->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  fetched->body.append(data, n);
  return n;
}

struct ManifestAnswer {
  // Stays 0 when no HTTP response arrived.
  long code = 0;
  std::string body;
};

// GET `url` with `limit` for the whole exchange: http and https only, redirects followed
// (at most nine, never from https down to http), loopback never through a proxy.
Result<ManifestAnswer> FetchManifest(const std::string& url, std::chrono::milliseconds limit) {
  static std::once_flag init;
  // curl's global setup is done once per process, and call_once keeps it safe when several threads
  // fetch at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("cannot create HTTP client");
  Fetched fetched;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool https = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) == b;
               });
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // After an https start, redirects may only go to https, which keeps a redirect from dropping to
  // plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 9L);
  // Stops curl from using signals for its timeouts, since those are unsafe in a threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // The limit is raised to at least 1 ms, because 0 would mean no timeout at all for curl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit.count())));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched);
  CURLcode rc = curl_easy_perform(curl);
  ManifestAnswer answer;
  // Read before cleanup, while the handle is still valid.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.code);
  curl_easy_cleanup(curl);
  // Checked before rc because the abort in OnBody also makes curl_easy_perform fail, and this
  // message is the clearer one.
  if (fetched.too_large) return Fail("answer larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  // Prefers curl's detailed error buffer when it was filled, and otherwise uses the generic text
  // for the code.
  if (rc != CURLE_OK) return Fail(CauseText(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  answer.body = std::move(fetched.body);
  return answer;
}

std::string WithTimeQuery(const std::string& url) {
  // Adds "t=<current seconds>" as a new query or as an extra parameter, so each check uses a
  // distinct URL and a cache keyed on the URL cannot return an older manifest.
  return url + (url.find('?') == std::string::npos ? "?t=" : "&t=") + std::to_string(std::time(nullptr));
}

}  // namespace

int CompareVersions(std::string_view v1, std::string_view v2) {
  // Only a lowercase leading 'v' is ignored, so "v1.2" equals "1.2".
  if (v1.starts_with('v')) v1.remove_prefix(1);
  if (v2.starts_with('v')) v2.remove_prefix(1);
  auto a = SplitDots(v1);
  auto b = SplitDots(v2);
  // Missing parts count as 0 and text after a part's number is ignored. "1.2" equals "1.2.0",
  // "1.10" is greater than "1.9", and "1.2.0-rc1" equals "1.2.0".
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    long long x = i < a.size() ? LeadingNumber(a[i]) : 0;
    long long y = i < b.size() ? LeadingNumber(b[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

Result<UpdateManifest> DecodeManifest(std::string_view body) {
  // Within the limits of all outside JSON, as large as a fetched manifest may be.
  if (auto within = CheckJsonLimits(body, {.max_bytes = kMaxManifestBytes}); !within) {
    return std::unexpected(within.error());
  }
  // Only the first JSON value counts; what follows it is ignored.
  std::istringstream in(SanitizeUtf8(body));
  // A malformed document throws during parsing, and the exception's message becomes the error.
  Json doc;
  try {
    in >> doc;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) return Fail("the manifest is not a JSON object");
  UpdateManifest m;
  // Any of the three top-level fields that is present but not a string rejects the whole manifest.
  for (auto [key, out] : {std::pair{"version", &m.version}, {"url", &m.download_url}, {"pub_date", &m.pub_date}}) {
    if (auto ok = ReadText(doc, key, *out); !ok) return std::unexpected(ok.error());
  }
  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Fail("field \"platforms\" is not an object");
    for (const auto& [key, entry] : platforms->items()) {
      PlatformInfo info;
      // A null platform entry is kept with an empty url and signature, which CheckForUpdates
      // treats as not installable.
      if (!entry.is_null()) {
        if (!entry.is_object()) return Fail("platform \"" + key + "\" is not an object");
        if (auto ok = ReadText(entry, "url", info.url); !ok) return std::unexpected(ok.error());
        if (auto ok = ReadText(entry, "signature", info.signature); !ok) return std::unexpected(ok.error());
      }
      m.platforms[key] = std::move(info);
    }
  }
  return m;
}

Json ToJson(const UpdateInfo& info) {
  return Json{{"available", info.available},
              {"version", info.version},
              {"downloadUrl", info.download_url},
              {"pubDate", info.pub_date}};
}

Json ToJson(const UpdateProgress& progress) {
  return Json{{"progress", progress.progress}, {"status", progress.status}, {"error", progress.error}};
}

Result<UpdateInfo> UpdaterService::CheckForUpdates() {
  // The "nothing to install" answer, which reports the running version.
  UpdateInfo none{false, std::string(kRunningVersion), "", ""};
  if (config_.manifest_url.empty() || config_.public_key.empty()) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = !unconfigured_logged_;
      unconfigured_logged_ = true;
    }
    if (first) {
      logging::Info("update checks are not configured",
                    {{"missing", config_.manifest_url.empty() ? "manifest address" : "public key"}});
    }
    return none;
  }

  auto answer = FetchManifest(WithTimeQuery(config_.manifest_url), config_.manifest_timeout);
  if (!answer) return FailWrap("failed to fetch update manifest", answer.error());
  // Only 200 is accepted, so any other status fails the check, 204 included.
  if (answer->code != 200) return Fail("failed to fetch update manifest: status " + std::to_string(answer->code));
  auto manifest = DecodeManifest(answer->body);
  if (!manifest) return FailWrap("failed to decode update manifest", manifest.error());

  // Only a newer version with a signed archive for this platform can be installed: anything
  // else is no offer, and withdraws an earlier one.
  auto entry = manifest->platforms.find(std::string(kPlatformKey));
  const bool installable = entry != manifest->platforms.end() && !entry->second.url.empty() &&
                           !entry->second.signature.empty();
  // A manifest that is not newer, or has no signed archive here, clears last_offer_.
  // PrepareInstall then refuses the URL of any earlier offer.
  if (CompareVersions(manifest->version, kRunningVersion) <= 0 || !installable) {
    // Warns only in the case where a newer version exists but cannot be installed on this
    // platform.
    if (CompareVersions(manifest->version, kRunningVersion) > 0) {
      logging::Warn("update not offered: the manifest has no signed archive for this platform",
                    {{"version", manifest->version}, {"platform", kPlatformKey}});
    }
    std::lock_guard lock(mu_);
    last_offer_.reset();
    return none;
  }
  UpdateInfo info{true, manifest->version, entry->second.url, manifest->pub_date};
  std::lock_guard lock(mu_);
  // The stored URL is what PrepareInstall compares a request against, and the signature and
  // version go on to the install.
  last_offer_ = Offer{entry->second.url, entry->second.signature, manifest->version};
  return info;
}

}  // namespace velto::updater
