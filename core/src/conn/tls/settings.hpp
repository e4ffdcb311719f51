#pragma once
// The TLS client configuration of one engine run: TLS 1.2 and 1.3, the given
// trust anchors only (never the platform store), peer verification always on,
// no client certificate, no ALPN. Immutable once built; copies share it.
#include <memory>
#include <string_view>

#include "base/error.hpp"

struct ssl_ctx_st;

namespace ferrows::conn {

class TlsSettings {
 public:
  // Trust anchors given as PEM certificates (a test CA, for instance).
  static Result<TlsSettings> with_anchors(std::string_view anchors_pem);
  // The public web-PKI roots compiled into the program.
  static Result<TlsSettings> with_public_roots();

  ssl_ctx_st* native() const noexcept { return ctx_.get(); }

 private:
  explicit TlsSettings(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// The compiled-in root certificates (PEM), generated at build time.
std::string_view public_roots_pem();

}  // namespace ferrows::conn
