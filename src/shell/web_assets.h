// The web interface embedded into the executable (library velto_webassets).
#pragma once

#include "shell/assets.h"

namespace velto::shell {

AssetTable WebAssets();

}  // namespace velto::shell
