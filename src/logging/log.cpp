#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include "util/fs.h"
#include "util/timefmt.h"

namespace velto::logging {
namespace {

constexpr std::uintmax_t kMaxLogSize = 5 * 1024 * 1024;

struct Handler {
  std::mutex mu;
  int stderr_fd = STDERR_FILENO;
  int file_fd = -1;
  std::string path;
};

Handler& TheHandler() {
  static Handler* h = new Handler();  // never destroyed: threads may log during exit
  return *h;
}

void WriteAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte starts no valid
// sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (b < 0x80) {
    r = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    r = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    r = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    r = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu)) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  return len;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
      return true;
    default:
      return r > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return true;
    if (r == U'"' || r == U'=' || IsSpace(r) || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void AppendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += FormatText(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloat(x);
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

}  // namespace

std::string FormatText(std::string_view text) {
  return NeedsQuoting(text) ? Quote(text) : std::string(text);
}

// The shortest text that reads back to the same value; exponent form when the decimal
// exponent is below -4 or at least 21.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e(+|-)XX
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

namespace {

std::string FormatLine(std::string_view time, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "time=";
  line += time;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += FormatText(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatText(a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (level < Level::kInfo) return;
  std::string line = FormatLine(FormatTimeMillis(Now()), level, msg, attrs);
  Handler& h = TheHandler();
  std::lock_guard lock(h.mu);
  WriteAll(h.stderr_fd, line);
  if (h.file_fd >= 0) WriteAll(h.file_fd, line);
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  return FormatLine(time, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void SetStderrFdForTesting(int fd) {
  Handler& h = TheHandler();
  std::lock_guard lock(h.mu);
  h.stderr_fd = fd < 0 ? STDERR_FILENO : fd;
}

void Init() {
  Handler& h = TheHandler();
  std::lock_guard lock(h.mu);
  if (h.file_fd >= 0) {
    ::close(h.file_fd);
    h.file_fd = -1;
  }
  h.path.clear();
  auto data = DataDir();
  if (!data) return;
  std::filesystem::path dir = *data / "logs";
  if (!MakePrivateDirs(dir)) return;
  std::filesystem::path file = dir / "velto.log";
  h.path = file.string();
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kMaxLogSize) {
    ::unlink(file.c_str());
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  h.file_fd = fd;
}

std::string LogFilePath() {
  Handler& h = TheHandler();
  std::lock_guard lock(h.mu);
  return h.path;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void InfoText(std::string_view msg, std::string_view text, std::initializer_list<Attr> attrs) {
  std::vector<Attr> with(attrs);
  with.emplace_back("textLength", text.size());
  Write(Level::kInfo, msg, with);
  with.back() = Attr("text", text);
  Write(Level::kDebug, msg, with);
}

void Print(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Log(Level::kInfo, text);
}

}  // namespace velto::logging
