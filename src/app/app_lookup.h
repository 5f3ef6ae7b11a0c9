// Applications and their icons, found by name or identifier. Its operations are listed in
// operations.list under [AppLookup]; none is bound yet, so each answers "not available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class AppLookup : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
