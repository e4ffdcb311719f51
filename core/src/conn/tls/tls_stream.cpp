#include "conn/tls/tls_stream.hpp"

#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "conn/tls/settings.hpp"

namespace ferrows::conn {

namespace asio = boost::asio;
using boost::system::error_code;

struct TlsStream::Engine {
  std::mutex mu;
  SSL* ssl = nullptr;
  BIO* net_in = nullptr;   // ciphertext from the peer, owned by ssl
  BIO* net_out = nullptr;  // ciphertext for the peer, owned by ssl
  // One TLS record each: the largest ciphertext record the peer can send, and
  // the largest plaintext one record carries. Larger writes take several steps.
  std::array<char, 17 * 1024> input;     // reader's socket buffer
  std::array<char, 16 * 1024> plain_out; // writer's staging buffer
  std::string output;                    // writer's ciphertext

  ~Engine() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Moves everything the engine produced for the peer into `output`.
  void drain() {
    output.clear();
    std::size_t pending = BIO_ctrl_pending(net_out);
    if (pending == 0) return;
    output.resize(pending);
    int n = BIO_read(net_out, output.data(), static_cast<int>(pending));
    output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

namespace {

error_code last_ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::error::connection_aborted;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine)
    : socket_(std::move(socket)), engine_(std::move(engine)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

Result<TlsStream> TlsStream::client(asio::ip::tcp::socket socket, const TlsSettings& settings,
                                    const std::string& server_name) {
  ERR_clear_error();
  auto engine = std::make_unique<Engine>();
  engine->ssl = SSL_new(settings.native());
  if (engine->ssl == nullptr) return fail("could not create a TLS session");
  engine->net_in = BIO_new(BIO_s_mem());
  engine->net_out = BIO_new(BIO_s_mem());
  if (engine->net_in == nullptr || engine->net_out == nullptr) {
    BIO_free(engine->net_in);  // not yet owned by the session; BIO_free(nullptr) is a no-op
    BIO_free(engine->net_out);
    return fail("could not create a TLS session");
  }
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(engine->net_in, -1);
  SSL_set_bio(engine->ssl, engine->net_in, engine->net_out);
  // Thousands of data connections sit idle most of the time: let OpenSSL free
  // its record buffers between records instead of holding ~34 KiB each.
  SSL_set_mode(engine->ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_connect_state(engine->ssl);

  boost::system::error_code ec;
  asio::ip::make_address(server_name, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    // No SNI for an address; the certificate must carry it as an IP SAN.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(engine->ssl), server_name.c_str()) != 1) {
      return fail("invalid SNI: invalid dns name");
    }
  } else {
    if (SSL_set_tlsext_host_name(engine->ssl, server_name.c_str()) != 1 ||
        SSL_set1_host(engine->ssl, server_name.c_str()) != 1) {
      return fail("invalid SNI: invalid dns name");
    }
    SSL_set_hostflags(engine->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return TlsStream(std::move(socket), std::move(engine));
}

asio::awaitable<Result<void>> TlsStream::handshake() {
  for (;;) {
    int rc = 0;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard lock(engine_->mu);
      ERR_clear_error();
      rc = SSL_do_handshake(engine_->ssl);
      if (rc != 1) err = SSL_get_error(engine_->ssl, rc);
      engine_->drain();
    }
    if (!engine_->output.empty()) {
      // Send what the engine produced (an alert included) before deciding.
      auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(engine_->output),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec && rc == 1) co_return fail(Error::from_code(wec));
      if (wec && err == SSL_ERROR_WANT_READ) co_return fail(Error::from_code(wec));
    }
    if (rc == 1) co_return Result<void>{};
    if (err == SSL_ERROR_WANT_READ) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(engine_->input), asio::as_tuple(asio::use_awaitable));
      if (rec == asio::error::eof) co_return fail(Error("peer closed connection without sending TLS close_notify", ErrorKind::unexpected_eof));
      if (rec) co_return fail(Error::from_code(rec));
      std::lock_guard lock(engine_->mu);
      BIO_write(engine_->net_in, engine_->input.data(), static_cast<int>(n));
      continue;
    }
    // A refused handshake: say why as precisely as OpenSSL can.
    long verify = SSL_get_verify_result(engine_->ssl);
    unsigned long e = ERR_peek_error();
    std::string reason = e != 0 && ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "handshake failed";
    ERR_clear_error();
    if (verify != X509_V_OK) {
      co_return fail(Error(fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify))));
    }
    co_return fail(Error(reason));
  }
}

TlsStream::StepResult TlsStream::decrypt(void* data, std::size_t size) {
  std::lock_guard lock(engine_->mu);
  ERR_clear_error();
  int n = SSL_read(engine_->ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return {Step::data, static_cast<std::size_t>(n), {}};
  switch (SSL_get_error(engine_->ssl, n)) {
    case SSL_ERROR_WANT_READ:
      return {Step::need_input};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::failed, 0, asio::error::eof};
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {Step::failed, 0, asio::ssl::error::stream_truncated};
      }
      return {Step::failed, 0, last_ssl_error()};
    default:
      return {Step::failed, 0, last_ssl_error()};
  }
}

asio::mutable_buffer TlsStream::input_area() { return asio::buffer(engine_->input); }

void TlsStream::input_arrived(std::size_t n, bool end_of_stream) {
  std::lock_guard lock(engine_->mu);
  if (n > 0) BIO_write(engine_->net_in, engine_->input.data(), static_cast<int>(n));
  if (end_of_stream) BIO_set_mem_eof_return(engine_->net_in, 0);
}

asio::mutable_buffer TlsStream::write_area() { return asio::buffer(engine_->plain_out); }

TlsStream::StepResult TlsStream::encrypt(std::size_t size) {
  std::lock_guard lock(engine_->mu);
  ERR_clear_error();
  // Memory BIOs grow, so the whole staged chunk is always taken.
  int n = SSL_write(engine_->ssl, engine_->plain_out.data(), static_cast<int>(size));
  if (n <= 0) {
    int err = SSL_get_error(engine_->ssl, n);
    return {Step::failed, 0, err == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::broken_pipe) : last_ssl_error()};
  }
  engine_->drain();
  return {Step::done, static_cast<std::size_t>(n), {}};
}

TlsStream::StepResult TlsStream::close_notify() {
  std::lock_guard lock(engine_->mu);
  ERR_clear_error();
  // 0: our close_notify is queued, the peer's not yet seen; 1: both done.
  int rc = SSL_shutdown(engine_->ssl);
  if (rc < 0) return {Step::failed, 0, last_ssl_error()};
  engine_->drain();
  return {Step::done, 0, {}};
}

const std::string& TlsStream::output() const { return engine_->output; }

void TlsStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace ferrows::conn
