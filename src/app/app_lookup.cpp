#include "app/app_lookup.h"

#include <chrono>
#include <system_error>

#include "context/context.h"
#include "logging/log.h"
#include "transcription/text_util.h"
#include "util/base64.h"
#include "util/fs.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

std::string DataUrl(std::string_view png) { return "data:image/png;base64," + Base64Encode(png); }

// An identifier from a page that may be used: trimmed, then [A-Za-z0-9._-]+ without a leading
// dot and at most 255 bytes; none otherwise.
std::optional<std::string> UsableId(std::string_view id) {
  std::string_view trimmed = transcription::text::TrimSpace(id);
  if (trimmed.empty()) return std::nullopt;
  if (!context::IsValidAppId(trimmed)) {
    logging::Warn("refused application identifier", {{"length", trimmed.size()}});
    return std::nullopt;
  }
  return std::string(trimmed);
}

// The cached icon's data address; none when the file is absent or unreadable.
std::optional<std::string> CachedIcon(const fs::path& file, const std::string& bundle_id, bool log_failure) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto data = ReadFile(file);
  if (!data) {
    if (log_failure) logging::Error("failed to read cached icon", {{"bundleId", bundle_id}, {"error", data.error()}});
    return std::nullopt;
  }
  return DataUrl(*data);
}

}  // namespace

Json ToJson(const AppLookupResult& r) {
  Json j = Json::object();
  j["bundleId"] = r.BundleID;
  j["name"] = r.Name;
  j["icon"] = r.Icon;
  return j;
}

std::string AppLookup::GetAppIcon(std::string bundle_id) {
  if (bundle_id.empty()) return "";
  if (!context::IsValidAppId(bundle_id)) {
    logging::Warn("refused application identifier", {{"length", bundle_id.size()}});
    return "";
  }
  auto home = core_.Deps().home_dir();
  if (!home) {
    logging::Error("failed to get user home directory", {{"error", home.error()}});
    return "";
  }
  // The icons tell which applications the user dictates into: private like the rest of ~/.velto.
  fs::path dir = *home / ".velto" / "icons";
  if (auto made = MakePrivateDirs(dir); !made) {
    logging::Error("failed to create icon directory", {{"error", made.error()}});
    return "";
  }
  fs::path file = dir / (bundle_id + ".png");
  if (auto cached = CachedIcon(file, bundle_id, true)) return *cached;

  // Wait for a conversion slot unless the application is shutting down.
  while (!slots_.try_acquire_for(std::chrono::milliseconds(50))) {
    if (core_.WorkersQuit().Cancelled()) return "";
  }
  struct Release {
    std::counting_semaphore<3>& s;
    ~Release() { s.release(); }
  } release{slots_};
  if (core_.WorkersQuit().Cancelled()) return "";
  // Another caller may have made it while this one waited.
  if (auto cached = CachedIcon(file, bundle_id, false)) return *cached;
  return ConvertIcon(bundle_id, file);
}

std::string AppLookup::ConvertIcon(const std::string& bundle_id, const fs::path& file) {
  ApplicationsPort& apps = *core_.Deps().applications;
  std::optional<InstalledApp> app = apps.FindById(bundle_id);
  if (!app || app->icon.empty()) return "";
  auto png = apps.IconPng(app->icon, kAppIconSize);
  if (!png) {
    logging::Warn("failed to convert icon", {{"bundleId", bundle_id}, {"error", png.error()}});
    return "";
  }
  // Written whole under another name and renamed: a reader never sees part of a picture. The
  // picture is answered even when it cannot be kept.
  if (auto saved = WriteFileAtomic(file, *png); !saved) {
    logging::Error("failed to save icon file", {{"bundleId", bundle_id}, {"error", saved.error()}});
  }
  return DataUrl(*png);
}

std::pair<AppLookupResult, bool> AppLookup::FindAppByName(std::string app_name) {
  std::string cleaned;
  for (char c : app_name) {
    if (c != '\'') cleaned += c;
  }
  std::string name(transcription::text::TrimSpace(cleaned));
  if (name.empty()) return {{}, false};
  std::optional<InstalledApp> app = core_.Deps().applications->FindByName(name);
  if (!app) return {{}, false};
  if (!context::IsValidAppId(app->id)) {
    logging::Warn("FindAppByName: application identifier cannot be used", {{"appName", name}});
    return {{}, false};
  }
  AppLookupResult r;
  r.BundleID = app->id;
  r.Name = app->name.empty() ? app->id : app->name;
  r.Icon = GetAppIcon(app->id);
  return {r, true};
}

std::pair<AppLookupResult, bool> AppLookup::GetAppInfoByBundleID(std::string bundle_id) {
  std::optional<std::string> id = UsableId(bundle_id);
  if (!id) return {{}, false};
  std::optional<InstalledApp> app = core_.Deps().applications->FindById(*id);
  if (!app) return {{}, false};
  AppLookupResult r;
  r.BundleID = *id;
  r.Name = app->name.empty() ? *id : app->name;
  r.Icon = GetAppIcon(*id);
  return {r, true};
}

}  // namespace velto::app
