// RFC 3339 time texts: milliseconds for log lines, up to nine trimmed digits for stored files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-13T08:12:27.120+01:00": three fractional digits, local offset ("Z" for UTC).
std::string FormatTimeMillis(SysTime t);

// "2026-12-13T08:12:27.12+01:00": up to nine fractional digits with trailing zeros trimmed
// (no fraction at all when it is zero), local offset ("Z" for UTC).
std::string FormatTimeNano(SysTime t);

// Reads an RFC 3339 text with an optional fraction of up to nine digits and "Z" or a
// numeric offset.
Result<SysTime> ParseTime(std::string_view text);

inline SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace velto
