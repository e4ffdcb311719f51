#include "conn/tls/tls_stream.hpp"

#include <algorithm>
#include <cstring>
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

// The engine's ciphertext goes through one BIO of ours in both directions,
// so nothing is copied twice and nothing is held while the connection rests.
struct TlsStream::Engine {
  // The most one TLS record takes on the wire: 16 KiB of plaintext and the
  // most a record may add (header, content type, padding, tag).
  static constexpr std::size_t kMaxRecordWire = 16 * 1024 + 256;
  // What a record with an AEAD cipher adds to its plaintext, the larger of
  // TLS 1.3's (header 5, content type 1, tag 16) and TLS 1.2 AES-GCM's
  // (header 5, explicit nonce 8, tag 16), so four records always fit.
  static constexpr std::size_t kRecordOverhead = 29;
  // Room for four whole records, so a busy connection brings in up to
  // 64 KiB of records with one receive.
  static constexpr std::size_t kInputSize = 4 * kMaxRecordWire;
  // The room a waiting receive fills when nothing is held: a small message's
  // record arrives whole; a larger one is received on from the socket once
  // the engine asks for the rest.
  static constexpr std::size_t kWaitRoom = 2048;

  std::mutex mu;
  SSL* ssl = nullptr;
  // Received ciphertext not yet taken by the engine: in[in_begin, in_end).
  // Allocated when bytes arrive, freed when the reader goes back to waiting.
  std::unique_ptr<char[]> in;
  std::size_t in_size = 0;  // room of `in`: what the reads asked for, or less once shrunk
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  bool in_eof = false;
  // The last receive came back short: the socket had nothing more then, so
  // the reader waits before it asks again.
  bool drained = false;
  // A waiting receive fills in[in_end, in_end + filling): the offsets stay put
  // meanwhile.
  std::size_t filling = 0;
  // Ciphertext the engine wrote outside a write (an alert or a key update
  // while reading) that the writer has not yet taken.
  std::string produced;
  // True while the writer encrypts: the engine's records then go straight to
  // `sending`, which only the writer touches.
  bool writing = false;
  // The writer's ciphertext on its way out; `sent` bytes of it are gone.
  std::string sending;
  std::size_t sent = 0;

  ~Engine() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Hands what the engine wrote to the writer (under the lock).
  void take_produced() {
    if (produced.empty()) return;
    if (sending.empty()) {
      sending.swap(produced);
    } else {
      sending += produced;
      produced.clear();
    }
  }
};

namespace {

error_code last_ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::error::connection_aborted;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

using Engine = TlsStream::Engine;

int engine_bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  auto* e = static_cast<Engine*>(BIO_get_data(bio));
  (e->writing ? e->sending : e->produced).append(data, static_cast<std::size_t>(len));
  return len;
}

int engine_bio_read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* e = static_cast<Engine*>(BIO_get_data(bio));
  const std::size_t avail = e->in_end - e->in_begin;
  if (avail == 0) {
    if (e->in_eof) return 0;
    BIO_set_retry_read(bio);  // "no data yet", not the end
    return -1;
  }
  if (len <= 0) return 0;
  const std::size_t n = std::min(avail, static_cast<std::size_t>(len));
  std::memcpy(out, e->in.get() + e->in_begin, n);
  e->in_begin += n;
  if (e->in_begin == e->in_end && e->filling == 0) e->in_begin = e->in_end = 0;
  return static_cast<int>(n);
}

long engine_bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* e = static_cast<Engine*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return e == nullptr ? 0 : static_cast<long>(e->in_end - e->in_begin);
    case BIO_CTRL_EOF:
      return e != nullptr && e->in_eof && e->in_begin == e->in_end ? 1 : 0;
    default:
      return 0;
  }
}

int engine_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* engine_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrows TLS engine");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, engine_bio_write);
    BIO_meth_set_read(m, engine_bio_read);
    BIO_meth_set_ctrl(m, engine_bio_ctrl);
    BIO_meth_set_create(m, engine_bio_create);
    return m;
  }();
  return method;
}

// How much one receive may bring in for a reader that wants `plaintext`
// bytes: the records that carry them and no more, so a reader that stops
// (its consumer is slower) is left holding at most one record it has not
// taken. At least one whole record, at most the input's room.
std::size_t receive_budget(std::size_t plaintext) {
  constexpr std::size_t kRecord = 16 * 1024;
  const std::size_t records = (plaintext + kRecord - 1) / kRecord;
  return std::clamp(plaintext + records * Engine::kRecordOverhead, Engine::kMaxRecordWire, Engine::kInputSize);
}

// Receives what the socket holds into the engine's input without waiting
// (under the lock), up to `budget` bytes held in all. {} when bytes arrived;
// eof (remembered for the engine); would_block when there was nothing; or
// the socket's error.
error_code receive(Engine& e, asio::ip::tcp::socket& socket, std::size_t budget) {
  const std::size_t held = e.in_end - e.in_begin;
  if (e.in_size < budget) {
    // Room for the budget, keeping what a shrink or a smaller read left. A
    // connection that reads little (the control frames, an idle data
    // connection) never holds more than one record's room.
    auto room = std::make_unique_for_overwrite<char[]>(budget);
    if (held != 0) std::memcpy(room.get(), e.in.get() + e.in_begin, held);
    e.in = std::move(room);
    e.in_size = budget;
    e.in_begin = 0;
    e.in_end = held;
  } else if (e.in_begin != 0 && e.in_size - e.in_end < budget - std::min(held, budget)) {
    // The rest of a record moves to the front (the engine took the others).
    std::memmove(e.in.get(), e.in.get() + e.in_begin, held);
    e.in_begin = 0;
    e.in_end = held;
  }
  // The engine asks for more only while it holds less than one whole record,
  // which is less than any budget.
  const std::size_t goal = held < budget ? budget - held : Engine::kMaxRecordWire;
  const std::size_t want = std::min(e.in_size - e.in_end, goal);
  if (want == 0) return {};  // the engine takes what it holds first
  error_code ec;
  const std::size_t n = socket.read_some(asio::buffer(e.in.get() + e.in_end, want), ec);
  e.in_end += n;
  e.drained = ec == asio::error::would_block || (!ec && n < want);
  if (ec == asio::error::eof) e.in_eof = true;
  return ec;
}

// The reader goes back to waiting: an empty input keeps only the small room
// a waiting receive fills.
void release_input(Engine& e) {
  if (e.in_begin == e.in_end) {
    e.in_begin = e.in_end = 0;
    if (e.in_size > Engine::kWaitRoom) {
      e.in.reset();
      e.in_size = 0;
    }
  }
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
  const BIO_METHOD* method = engine_bio_method();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return fail("could not create a TLS session");
  BIO_set_data(bio, engine.get());
  SSL_set_bio(engine->ssl, bio, bio);  // one reference, owned by the session
  {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail(Error::from_code(ec));
  }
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
      engine_->take_produced();
    }
    if (output_pending()) {
      // Send what the engine produced (an alert included) before deciding.
      auto [wec, wn] = co_await asio::async_write(socket_, outgoing(), asio::as_tuple(asio::use_awaitable));
      sent(wn);
      if (wec && (rc == 1 || err == SSL_ERROR_WANT_READ)) co_return fail(Error::from_code(wec));
    }
    if (rc == 1) co_return Result<void>{};
    if (err == SSL_ERROR_WANT_READ) {
      error_code rec;
      {
        std::lock_guard lock(engine_->mu);
        rec = receive(*engine_, socket_, Engine::kMaxRecordWire);
      }
      if (!rec) continue;
      if (rec == asio::error::eof) {
        co_return fail(Error("peer closed connection without sending TLS close_notify", ErrorKind::unexpected_eof));
      }
      if (rec != asio::error::would_block) co_return fail(Error::from_code(rec));
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(Error::from_code(wec));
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

TlsStream::StepResult TlsStream::read_step(void* data, std::size_t size) {
  std::lock_guard lock(engine_->mu);
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(engine_->ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) return {Step::data, static_cast<std::size_t>(n), {}};
    switch (SSL_get_error(engine_->ssl, n)) {
      case SSL_ERROR_WANT_READ: {
        if (engine_->drained) {
          // The socket was empty a moment ago: wait for it rather than ask.
          release_input(*engine_);
          return {Step::need_input};
        }
        const error_code ec = receive(*engine_, socket_, receive_budget(size));
        if (!ec || ec == asio::error::eof) continue;  // the engine sees the end itself
        if (ec == asio::error::would_block) {
          release_input(*engine_);
          return {Step::need_input};
        }
        return {Step::failed, 0, ec};
      }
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
}

TlsStream::Gather::Gather(TlsStream& s, std::size_t limit) : s_(s), lock_(s.engine_->mu), room_(limit) {
  Engine& e = *s_.engine_;
  e.take_produced();  // what the reader left goes first
  // Our BIO takes every record at once, so SSL_write always takes all it is
  // given, and the records go straight to the writer's outgoing ciphertext,
  // whose room is made once for what this write seals (up to four records).
  const std::size_t sealed = std::min(limit, Engine::kInputSize);
  e.sending.reserve(e.sending.size() + sealed + (sealed / kMaxRecordPlaintext + 1) * Engine::kRecordOverhead);
  e.writing = true;
}

TlsStream::Gather::~Gather() { s_.engine_->writing = false; }

void TlsStream::Gather::seal(const void* data, std::size_t size) {
  // SSL_write takes an int; 2^30 is a whole number of records.
  constexpr std::size_t kMaxCall = std::size_t{1} << 30;
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && failed_.step != Step::failed) {
    const std::size_t chunk = std::min(size, kMaxCall);
    ERR_clear_error();
    const int n = SSL_write(s_.engine_->ssl, p, static_cast<int>(chunk));
    if (n <= 0) {
      const int err = SSL_get_error(s_.engine_->ssl, n);
      failed_ = {Step::failed, 0, err == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::broken_pipe) : last_ssl_error()};
      return;
    }
    p += chunk;
    size -= chunk;
  }
}

bool TlsStream::Gather::add(asio::const_buffer piece) {
  if (failed_.step == Step::failed || room_ == 0) return false;
  piece = asio::buffer(piece, room_);
  room_ -= piece.size();
  taken_ += piece.size();
  if (piece.size() != 0) {
    // A record that the previous piece began is completed from this one.
    if (tail_.size() != 0) {
      std::memcpy(staging_.data(), tail_.data(), tail_.size());
      staged_ = tail_.size();
      tail_ = {};
    }
    if (staged_ != 0) {
      const std::size_t n = std::min(piece.size(), staging_.size() - staged_);
      std::memcpy(staging_.data() + staged_, piece.data(), n);
      staged_ += n;
      piece += n;
      if (staged_ == staging_.size()) {
        seal(staging_.data(), staged_);
        staged_ = 0;
      }
    }
    // Whole records straight from the caller's memory; the rest waits for the
    // next piece or the end.
    const std::size_t whole = piece.size() / kMaxRecordPlaintext * kMaxRecordPlaintext;
    seal(piece.data(), whole);
    tail_ = piece + whole;
  }
  return room_ != 0 && failed_.step != Step::failed;
}

TlsStream::StepResult TlsStream::Gather::finish() {
  seal(tail_.data(), tail_.size());
  seal(staging_.data(), staged_);
  tail_ = {};
  staged_ = 0;
  if (failed_.step == Step::failed) return failed_;
  return {Step::done, taken_, {}};
}

TlsStream::StepResult TlsStream::close_notify() {
  std::lock_guard lock(engine_->mu);
  ERR_clear_error();
  // 0: our close_notify is queued, the peer's not yet seen; 1: both done.
  int rc = SSL_shutdown(engine_->ssl);
  engine_->take_produced();
  if (rc < 0) return {Step::failed, 0, last_ssl_error()};
  return {Step::done, 0, {}};
}

asio::mutable_buffer TlsStream::input_room() {
  std::lock_guard lock(engine_->mu);
  Engine& e = *engine_;
  const std::size_t held = e.in_end - e.in_begin;
  // Nothing held: the small room. A record begun: room for the rest of it.
  const std::size_t want = held == 0 ? Engine::kWaitRoom : Engine::kMaxRecordWire;
  if (held == 0 && e.in_size != Engine::kWaitRoom) {
    e.in = std::make_unique_for_overwrite<char[]>(Engine::kWaitRoom);
    e.in_size = Engine::kWaitRoom;
    e.in_begin = e.in_end = 0;
  } else if (e.in_size - e.in_end < want) {
    if (e.in_size - held >= want) {
      std::memmove(e.in.get(), e.in.get() + e.in_begin, held);
    } else {
      auto room = std::make_unique_for_overwrite<char[]>(held + want);
      std::memcpy(room.get(), e.in.get() + e.in_begin, held);
      e.in = std::move(room);
      e.in_size = held + want;
    }
    e.in_begin = 0;
    e.in_end = held;
  }
  e.filling = e.in_size - e.in_end;
  return asio::buffer(e.in.get() + e.in_end, e.filling);
}

error_code TlsStream::input_received(error_code ec, std::size_t n) {
  std::lock_guard lock(engine_->mu);
  Engine& e = *engine_;
  e.in_end += n;
  e.drained = n < e.filling;
  e.filling = 0;
  if (ec == asio::error::eof) {
    e.in_eof = true;  // the engine sees the end itself
    return {};
  }
  return ec;
}

asio::const_buffer TlsStream::outgoing() const {
  return asio::buffer(engine_->sending) + engine_->sent;
}

void TlsStream::sent(std::size_t n) {
  engine_->sent += n;
  if (engine_->sent >= engine_->sending.size()) {
    engine_->sending.clear();  // its room serves the next write
    engine_->sent = 0;
  }
}

void TlsStream::release_output() {
  if (!output_pending()) std::string().swap(engine_->sending);
  std::lock_guard lock(engine_->mu);
  if (engine_->produced.empty()) std::string().swap(engine_->produced);
}

void TlsStream::shrink_input() {
  std::lock_guard lock(engine_->mu);
  Engine& e = *engine_;
  const std::size_t held = e.in_end - e.in_begin;
  if (held == 0) {
    release_input(e);
    return;
  }
  if (e.in_size - held < 4096) return;  // not worth a copy
  auto exact = std::make_unique_for_overwrite<char[]>(held);
  std::memcpy(exact.get(), e.in.get() + e.in_begin, held);
  e.in = std::move(exact);
  e.in_size = held;
  e.in_begin = 0;
  e.in_end = held;
}

void TlsStream::shrink_output() {
  Engine& e = *engine_;
  const std::size_t left = e.sending.size() - e.sent;
  if (e.sending.capacity() - left < 4096) return;  // not worth a copy
  std::string rest(e.sending, e.sent);
  e.sending.swap(rest);
  e.sent = 0;
}

std::size_t TlsStream::try_read_some(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return 0;
  const StepResult r = read_step(buffer.data(), buffer.size());
  if (r.step == Step::need_input) ec = asio::error::would_block;
  if (r.step == Step::failed) ec = r.ec;
  return r.step == Step::data ? r.bytes : 0;
}

std::size_t TlsStream::write_buffered(asio::const_buffer buffer, error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return 0;
  const StepResult r = encrypt(buffer, buffer.size());
  if (r.step == Step::failed) {
    ec = r.ec;
    return 0;
  }
  return r.bytes;
}

void TlsStream::try_flush(error_code& ec) {
  ec = {};
  while (output_pending()) {
    const std::size_t n = socket_.write_some(outgoing(), ec);
    sent(n);
    if (ec == asio::error::would_block) {
      ec = {};  // the rest goes with async_flush
      return;
    }
    if (ec) return;
  }
}

std::size_t TlsStream::pending_bytes() const { return engine_->sending.size() - engine_->sent; }

void TlsStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace ferrows::conn
