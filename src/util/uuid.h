#pragma once

#include <string>

namespace velto {

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUuid();

}  // namespace velto
