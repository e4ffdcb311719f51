#pragma once
// The program's one error type. An error has its own message and, optionally,
// the error that caused it. The short text is the error's own message; the full
// text is that message followed by ": " and the full text of its cause.
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace ferrows {

// Kinds that callers branch on; everything else is `other`.
enum class ErrorKind {
  other,
  unexpected_eof,  // a stream ended before the bytes a reader needed
  timed_out,       // a step's deadline passed
  io,              // an operating-system or transport error
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);
  Error(std::string message, Error cause);

  // An error from the operating system or a transport, with its own text.
  static Error from_code(const std::error_code& ec);

  const std::string& short_text() const noexcept { return message_; }
  std::string full_text() const;
  ErrorKind kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // Wraps this error as the cause of a new one with `message`.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return fail("bad thing")`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace ferrows
