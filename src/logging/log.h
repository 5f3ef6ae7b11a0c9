// The process-wide structured logger: "time=… level=… msg=… key=value" lines on standard
// error and in ~/.velto/logs/velto.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/error.h"

namespace velto::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute of a record.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, const std::filesystem::path& p) : key(k), value(p.string()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, float v) : key(k), value(static_cast<double>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::uint64_t>(v)) {}

  std::string key;
  Value value;
};

// Installs the process-wide logger over standard error and, when the data directory can be
// made, ~/.velto/logs/velto.log (deleted first when larger than 5 MiB). Never fails.
void Init();

// The log file's path; empty until Init chose one.
std::string LogFilePath();

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

// A record about text someone dictated or a language model wrote: at Info the record carries
// only the text's length in bytes (textLength); the text itself goes with the same record at
// Debug, which the log drops. So a log file attached to a bug report never holds what the user
// said.
void InfoText(std::string_view msg, std::string_view text, std::initializer_list<Attr> attrs = {});

// The plain (unstructured) log writer: the text, without its final line feed, becomes one
// info record.
void Print(std::string_view text);

// Formatting, exposed for tests: one whole line, ended by a line feed.
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);
// A text value as written: bare, or quoted with backslash escapes.
std::string FormatText(std::string_view text);
std::string FormatFloat(double value);

// Tests: redirect what Init would write to standard error (fd), -1 for the real one.
void SetStderrFdForTesting(int fd);

}  // namespace velto::logging
