// Speech models: the catalog, the recommendation, downloading and switching. Its operations are
// listed in operations.list under [ModelOps]; none is bound yet, so each answers "not available
// yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class ModelOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
