// Application icons: the Icon= value of a desktop entry (a name of the icon theme, or an
// absolute file path) rendered as a small PNG picture.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace velto::platform::xdg {

// The PNG bytes of the icon, scaled to fit `size` x `size` pixels with its proportions kept and
// centred on a transparent square of that size. Names are looked up in the icon theme (its
// folders below $XDG_DATA_HOME, ~/.icons and $XDG_DATA_DIRS, hicolor as the fallback); a
// name holding a "/" that is not an absolute path is refused. Only regular files of at most
// 4 MiB are read, without waiting on whatever else a path may name.
Result<std::string> RenderIconPng(std::string_view icon, int size);

}  // namespace velto::platform::xdg
