/*
 * Builds errors with cause chains: each cause sits behind a shared pointer to const, so copies
 * share it, and full_text walks the chain joining messages with ": ".
 */
#include "base/error.hpp"

namespace ferrows {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

// Takes the cause's kind, so kind() on a wrapped error still reports the innermost error's kind.
Error::Error(std::string message, Error cause)
    : message_(std::move(message)), kind_(cause.kind_), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_code(const std::error_code& ec) {
  return Error(ec.message(), ErrorKind::io);
}

std::string Error::full_text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

Error Error::context(std::string message) const& { return Error(std::move(message), *this); }
Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

}  // namespace ferrows
