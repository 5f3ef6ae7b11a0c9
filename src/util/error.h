// Errors as values: a lower-case context phrase and its cause, rendered "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text, as shown to users and logged.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error with no further cause: "cause".
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Wraps a cause once with the caller's context: "context: cause".
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text));
}

inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected(Wrap(context, cause));
}

inline std::unexpected<Error> FailWrap(std::string_view context, std::string_view cause) {
  return std::unexpected(Wrap(context, Error(std::string(cause))));
}

// The text of errno as a cause ("no such file or directory", lower case like the rest).
std::string ErrnoText(int err);

inline Status Ok() { return {}; }

}  // namespace velto
