// Errors as values: a lower-case context phrase and its cause, rendered "context: cause", and a
// kind that code can test instead of comparing texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

// What went wrong, for code that reacts to it; the text is for people. Wrapping keeps the
// cause's kind.
enum class ErrorKind {
  kOther,
  kNotFound,      // the thing asked for does not exist
  kEndOfFile,     // the input ended where the next item would start
  kCancelled,     // stopped on request
  kInvalidInput,  // the input is malformed or not supported
  kIo,            // the system refused a read, write or other operation
  kNoSpace,       // a write found the disk (or the user's quota) full
  kUnreachable,   // a server could not be reached: no network, an unknown name, a refused connection
  kInterrupted,   // a transfer broke off: the connection dropped, or nothing arrived for too long
  kRefused,       // a server answered that it will not give what was asked (an HTTP 4xx status)
  kUnavailable,   // a server answered that it cannot serve now (an HTTP 5xx status)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The full text, as shown to users and logged.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error with no further cause: "cause".
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(std::move(message), kind));
}

// Wraps a cause once with the caller's context: "context: cause", of the cause's kind.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause.kind());
}

inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected(Wrap(context, cause));
}

inline std::unexpected<Error> FailWrap(std::string_view context, std::string_view cause) {
  return std::unexpected(Wrap(context, Error(std::string(cause))));
}

// The text of errno as a cause ("no such file or directory", lower case like the rest).
std::string ErrnoText(int err);

// A library's message as a cause: its first letter lowered unless it begins an acronym
// ("Could not..." -> "could not...", "SSL..." stays), trailing line breaks removed.
std::string CauseText(std::string message);

inline Status Ok() { return {}; }

}  // namespace velto
