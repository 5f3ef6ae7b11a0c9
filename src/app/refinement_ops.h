// The language model that refines dictations: polish on or off, its status, download and removal.
// Its operations are listed in operations.list under [RefinementOps]; none is bound yet, so each
// answers "not available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class RefinementOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
