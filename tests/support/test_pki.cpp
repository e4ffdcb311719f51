/*
 * Builds, in memory, a self-signed P-256 certificate authority and a server certificate it signs,
 * and hands both back as PEM text. make_key and make_cert produce bare keys and certificates,
 * add_ext attaches X.509v3 extensions with the issuer set in the context so key identifiers can be
 * worked out, and pem_of serializes the results. shared and untrusted each build one TestPki on
 * first call and keep it for the rest of the process.
 */
#include "test_pki.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ferrows::test {
namespace {

// Deleter that calls the OpenSSL free function F, so unique_ptr can own OpenSSL objects without
// storing a function pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;

// Turns any failed OpenSSL step into an exception that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr make_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is set in the context so that "keyid:always" for the authority key identifier can
  // read the issuer's subject key identifier; the CA passes itself as its own issuer. X509_add_ext
  // keeps its own copy, so ext is freed here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  CertPtr c(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from one hour ago until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer != nullptr ? issuer : c.get()));
  (void)issuer_key;
  return c;
}

std::string pem_of(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // The memory BIO's data has no terminating NUL, so the returned length bounds the string.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::string> TestPki::default_names() { return {"localhost", "edge.ferrows.test", "eu.ferrows.app"}; }

TestPki TestPki::generate(const std::string& ca_common_name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) {
  // Shared by every generate call so that each certificate gets a distinct serial: the first call
  // gives the CA 1001 and the server 1002.
  static long serial = 1000;
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), ca_common_name, nullptr, nullptr, ++serial);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server's "keyid:always" authority key identifier, added below, needs this identifier on
  // the CA.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr key = make_key();
  // The common name is the first DNS name, or "server" when there are none.
  CertPtr cert = make_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), ca.get(), ca_key.get(), ++serial);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed last, after all extensions, because the signature covers them.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return TestPki{pem_of(ca.get()), TestCert{pem_of(cert.get()), pem_of(key.get())}};
}

const TestPki& TestPki::shared() {
  // Function-local static: built once on first use, with initialization that C++ makes
  // thread-safe.
  static const TestPki pki = generate("Ferrows Test CA", default_names(), {"127.0.0.1", "::1"});
  return pki;
}

const TestPki& TestPki::untrusted() {
  static const TestPki pki = generate("Untrusted Test CA", default_names(), {"127.0.0.1", "::1"});
  return pki;
}

}  // namespace ferrows::test
