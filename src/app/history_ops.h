// The history of dictations: listing, deleting, retranscribing, and error rates. Its operations
// are listed in operations.list under [HistoryOps]; none is bound yet, so each answers "not
// available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class HistoryOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
