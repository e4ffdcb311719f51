/*
 * Builds the client TLS configuration: a context limited to TLS 1.2 and 1.3, renegotiation off,
 * peer verification on, trusting only the certificates read from the given PEM text.
 * with_public_roots feeds it public_roots_pem(). Each OpenSSL failure becomes an error carrying
 * the library's reason text and a context line.
 */
#include "conn/tls/settings.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ferrows::conn {
namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  // Zero means the error queue was empty.
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  // Clearing the queue keeps a stale entry from being reported by a later call.
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown TLS error";
}

}  // namespace

Result<TlsSettings> TlsSettings::with_anchors(std::string_view anchors_pem) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail(Error(openssl_error_text()).context("could not create the TLS configuration"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // With no callback, a chain that fails verification makes the handshake fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(anchors_pem.data(), static_cast<int>(anchors_pem.size())),
                                                BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) return fail(Error(openssl_error_text()).context("could not add a trust anchor"));
    ++count;
  }
  ERR_clear_error();  // the loop ends with a "no start line" error
  // PEM text without a single readable certificate is rejected here rather than producing a
  // context that trusts no certificate.
  if (count == 0) return fail("no trust anchors");
  return TlsSettings(std::move(ctx));
}

Result<TlsSettings> TlsSettings::with_public_roots() { return with_anchors(public_roots_pem()); }

}  // namespace ferrows::conn
