#include "util/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace velto {
namespace {

std::string Format(SysTime t, int max_digits, bool trim) {
  using namespace std::chrono;
  auto ns_total = t.time_since_epoch().count();
  long long secs = ns_total / 1'000'000'000;
  long long frac = ns_total % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09lld", frac);
  std::string fraction(digits, static_cast<size_t>(max_digits));
  if (trim) {
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  if (!fraction.empty()) out += "." + fraction;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTimeMillis(SysTime t) { return Format(t, 3, false); }
std::string FormatTimeNano(SysTime t) { return Format(t, 9, true); }

Result<SysTime> ParseTime(std::string_view s) {
  auto bad = [&] { return FailWrap("parsing time " + std::string(s), "not an RFC 3339 time"); };
  int year, mon, day, hour, min, sec;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  auto ymd = year_month_day{std::chrono::year{year}, month{static_cast<unsigned>(mon)}, std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad();
  auto days = sys_days{ymd};
  // SysTime counts nanoseconds in 64 bits, about 1677-09-22 to 2262-04-11; a time beyond
  // would wrap around. The days are kept six inside, room for the time of day and an offset
  // (whose two digits of hours allow up to 99).
  constexpr long long kMaxDays = std::numeric_limits<std::int64_t>::max() / (86'400LL * 1'000'000'000LL) - 6;
  if (days.time_since_epoch().count() > kMaxDays || days.time_since_epoch().count() < -kMaxDays) {
    return FailWrap("parsing time " + std::string(s), "out of the range 1677 to 2262");
  }
  SysTime t = time_point_cast<nanoseconds>(days) + hours{hour} + minutes{min} + seconds{sec} +
              nanoseconds{frac_ns} - seconds{offset};
  return t;
}

}  // namespace velto
