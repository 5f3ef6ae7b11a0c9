// Permissions, onboarding and the log file. Its operations are listed in operations.list under
// [PermissionOps]; none is bound yet, so each answers "not available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class PermissionOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
