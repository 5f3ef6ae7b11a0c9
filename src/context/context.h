// The application in front when a dictation starts, and its category.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velto::context {

struct AppContext {
  std::string name;       // the application's display name
  std::string bundle_id;  // its identifier (desktop-file id or window class)
  std::string category;   // "email", "notes", "messaging", "coding", "browser" or "general"
  bool operator==(const AppContext&) const = default;
};
// {"name", "bundleId", "category"}
Json AppContextJson(const AppContext& context);

// What the platform knows about the frontmost application; each field may be absent.
struct ActiveAppInfo {
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
};

class FrontmostAppSource {
 public:
  virtual ~FrontmostAppSource() = default;
  virtual ActiveAppInfo GetActiveApp() = 0;
};

// The category of an application from keywords in its name and identifier; first hit wins.
std::string InferCategory(std::string_view name, std::string_view bundle_id);

// An application identifier that is safe to use anywhere, paths included: [A-Za-z0-9._-]+,
// no leading dot, at most 255 characters.
bool IsValidAppId(std::string_view id);

inline constexpr const char* kOwnAppId = "com.velto.app";

class ContextDetector {
 public:
  // `source` may be null (nothing is ever in front) and must outlive the detector.
  explicit ContextDetector(FrontmostAppSource* source);

  // Asks for the frontmost application, infers its category and keeps it as the last context.
  // An identifier that is not a valid application id is dropped.
  AppContext DetectActiveApp();
  AppContext GetLastContext();
  AppContext GetCurrentContext() { return GetLastContext(); }
  void SetContext(const AppContext& context);
  bool IsOwnAppFocused();

 private:
  FrontmostAppSource* source_;
  std::mutex detect_mu_;
  AppContext last_{"", "", "general"};
};

}  // namespace velto::context
