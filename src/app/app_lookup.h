// Applications and their icons, found by name or identifier for the pages: the identifier of an
// application is its desktop-file id. Icons are converted once and kept in ~/.velto/icons.
#pragma once

#include <semaphore>
#include <string>
#include <utility>

#include "app/core.h"
#include "util/json.h"

namespace velto::app {

struct AppLookupResult {
  std::string BundleID;  // "bundleId"
  std::string Name;      // "name"
  std::string Icon;      // "icon": a data address of a PNG picture, or empty
};
Json ToJson(const AppLookupResult& r);

inline constexpr int kAppIconSize = 64;

class AppLookup : public AppPart {
 public:
  using AppPart::AppPart;

  // Bound operations. None fails as a call: what is not found answers the empty text or an
  // empty record with false. Identifiers that are not [A-Za-z0-9._-]+ (no leading dot, at most
  // 255 bytes) are never looked up.
  std::string GetAppIcon(std::string bundle_id);
  std::pair<AppLookupResult, bool> FindAppByName(std::string app_name);
  std::pair<AppLookupResult, bool> GetAppInfoByBundleID(std::string bundle_id);

 private:
  // Converts the application's icon and keeps the file; empty when there is none.
  std::string ConvertIcon(const std::string& bundle_id, const std::filesystem::path& file);

  // At most three conversions at a time; callers that find the file never wait.
  std::counting_semaphore<3> slots_{3};
};

}  // namespace velto::app
