// The version, self-update and restart. Its operations are listed in operations.list under
// [UpdateOps]; the update itself is not bound yet, so those operations answer "not available yet".
#pragma once

#include <string>

#include "app/core.h"

namespace velto::app {

inline constexpr const char* kAppVersion = "0.0.17";

class UpdateOps : public AppPart {
 public:
  using AppPart::AppPart;

  // Bound operations.
  std::string GetAppVersion() const { return kAppVersion; }
};

}  // namespace velto::app
