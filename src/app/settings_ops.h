// The settings and the dictation languages, as pages read and change them. Its operations are
// listed in operations.list under [SettingsOps]; none is bound yet, so each answers "not
// available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class SettingsOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
