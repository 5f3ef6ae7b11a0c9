// Prompt settings and the text-refinement tables: categories, personalities, application
// contexts. Its operations are listed in operations.list under [PromptOps]; none is bound yet, so
// each answers "not available yet".
#pragma once

#include "app/core.h"

namespace velto::app {

class PromptOps : public AppPart {
 public:
  using AppPart::AppPart;
};

}  // namespace velto::app
