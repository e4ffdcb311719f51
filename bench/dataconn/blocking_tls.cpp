/*
 * Provides blocking OpenSSL peers and socket helpers for loopback benchmarks. The loopback helpers
 * give connected sockets, handshake() wraps one in a session, and the ssl_ and tcp_ loops move
 * bytes until a count or the end of the stream. tls_pair runs the client on the calling thread and
 * the server on a second thread; they share atomics for the writer's start and the reader's end,
 * plus an ok flag that any failure clears. BlockingTlsServer accepts on its own thread until its
 * destructor sets stopping_ and shuts the listener. BusyMeter relates the calling thread's CPU
 * time to wall time since construction.
 */
#include "dataconn/blocking_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "conn/tls/settings.hpp"
#include "test_pki.hpp"

namespace ferrows::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Measures CPU time of the calling thread only, in seconds; for example, tv_sec 2 and tv_nsec
// 500000000 give 2.5.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads errno when called, so callers build the error before close() can overwrite errno.
std::runtime_error sys_error(const char* what) { return std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Takes the oldest error in the thread's OpenSSL queue, then empties the queue so a later message
// does not report a stale error; falls back to fixed text when the queue was empty or the code has
// no reason string.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown TLS error";
}

// A session on a connected socket, in blocking mode, handshaken.
SslPtr handshake(SSL_CTX* ctx, int fd, bool server, const std::string& server_name) {
  // The SslPtr frees the session if a later step throws; the socket stays the caller's to close.
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) throw std::runtime_error("SSL_new: " + ssl_error_text());
  if (SSL_set_fd(ssl.get(), fd) != 1) throw std::runtime_error("SSL_set_fd: " + ssl_error_text());
  if (!server) {
    // As the program's own stream does: SNI and the name checked.
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
    SSL_set1_host(ssl.get(), server_name.c_str());
  }
  // On a blocking socket these return only once the handshake has finished or failed, so anything
  // but 1 is a failure.
  const int rc = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  if (rc != 1) throw std::runtime_error(std::string(server ? "TLS accept: " : "TLS connect: ") + ssl_error_text());
  return ssl;
}

}  // namespace

BusyMeter::BusyMeter() : wall_(Clock::now()), cpu_(thread_cpu_seconds()) {}

double BusyMeter::busy() const {
  const double wall = std::chrono::duration<double>(Clock::now() - wall_).count();
  // For example, 0.8 s of thread CPU over 1.0 s of wall time gives 0.8; -1 stands for no elapsed
  // wall time instead of dividing by zero.
  return wall > 0 ? (thread_cpu_seconds() - cpu_) / wall : -1;
}

SslCtxPtr server_context(const test::TestCert& cert) {
  // Certificate and key are parsed from in-memory PEM; each unique_ptr frees its BIO, X509 or key
  // on every exit, including throws, while the context keeps its own references once they are
  // installed.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + ssl_error_text());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(cert.cert_pem.data(), int(cert.cert_pem.size())),
                                                     BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size())),
                                                    BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A parse failure leaves a null pointer, caught before anything is installed; short-circuiting
  // installs the key only after the certificate succeeded.
  if (!x509 || !key || SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("server certificate: " + ssl_error_text());
  }
  return ctx;
}

int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sys_error("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port of 0 lets the kernel choose any free port.
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The error is built before close() so errno still describes the failed call, and the
    // descriptor is closed so the throw leaks nothing.
    const auto e = sys_error("listen on 127.0.0.1");
    ::close(fd);
    throw e;
  }
  // getsockname refilled `a` with the bound address, so a caller passing 0 learns the chosen port
  // through the reference.
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sys_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const auto e = sys_error("connect to 127.0.0.1");
    ::close(fd);
    throw e;
  }
  // Nagle is disabled so small writes such as handshake records leave at once.
  set_no_delay(fd);
  return fd;
}

void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw sys_error("fcntl");
}

void set_no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_receive_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

std::size_t ssl_drain(SSL* ssl, std::size_t limit) {
  std::vector<char> buf(kBlockingReadSize);
  std::size_t got = 0;
  while (got < limit) {
    const int want = int(std::min(kBlockingReadSize, limit - got));
    const int n = SSL_read(ssl, buf.data(), want);
    // A return of zero or less covers close_notify, a closed socket and errors alike; the count so
    // far is returned and callers compare it with `limit`.
    if (n <= 0) break;
    got += std::size_t(n);
  }
  // Empties the error queue so a failed read does not surface in a later ssl_error_text.
  ERR_clear_error();
  return got;
}

bool ssl_read_exact(SSL* ssl, std::string& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Reads straight into the string's storage, so the caller sizes `out` first; an empty `out`
    // returns true at once.
    const int n = SSL_read(ssl, out.data() + got, int(out.size() - got));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    got += std::size_t(n);
  }
  return true;
}

bool ssl_write_all(SSL* ssl, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The loop keeps a partial write from being taken as complete.
    const int n = SSL_write(ssl, bytes.data() + done, int(bytes.size() - done));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

std::size_t ssl_pour(SSL* ssl, std::size_t total, std::size_t chunk) {
  // One buffer is reused for every write, and the last write is shorter: total 100 with chunk 64
  // writes 64, then 36.
  const std::string buf(chunk, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t n = std::min(chunk, total - sent);
    if (!ssl_write_all(ssl, std::string_view(buf.data(), n))) break;
    // Only whole successful writes are counted, so a failure returns the bytes of the completed
    // writes.
    sent += n;
  }
  return sent;
}

void ssl_close(SSL* ssl) {
  SSL_shutdown(ssl);
  char buf[4096];
  // Discards whatever the peer still sends until its close_notify or the socket's end.
  while (SSL_read(ssl, buf, sizeof buf) > 0) {
  }
  ERR_clear_error();
}

std::size_t tcp_drain(int fd, std::size_t limit) {
  std::vector<char> buf(kBlockingReadSize);
  std::size_t got = 0;
  while (got < limit) {
    // EINTR is retried; 0 (peer closed) or any other error ends the loop.
    const ssize_t n = ::read(fd, buf.data(), std::min(kBlockingReadSize, limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  return got;
}

std::size_t tcp_pour(int fd, std::size_t total, std::size_t chunk) {
  const std::string buf(chunk, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, buf.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  return sent;
}

bool tcp_pour_bytes(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

bool tcp_drain_into(int fd, std::string& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

PairRun tls_pair(const conn::TlsSettings& client, SSL_CTX* server, const std::string& server_name, std::size_t bytes,
                 std::size_t chunk, bool client_writes) {
  unsigned short port = 0;
  // The listener exists before the server thread starts, so the client's connect cannot arrive
  // before listen.
  const int listener = listen_loopback(port);
  // Each side: its handshake, then its part; the reader's end time and the
  // writer's start time give the run's time.
  std::atomic<long long> started{0}, ended{0};
  // Starts true; either thread sets it false on any failure, and nothing sets it back.
  std::atomic<bool> ok{true};
  std::string cipher;
  double server_busy = -1;
  // Timestamps are steady_clock tick counts kept in atomics so the two threads can exchange them.
  auto side = [&](SSL* ssl, bool writes) {
    const BusyMeter meter;
    if (writes) {
      started = Clock::now().time_since_epoch().count();
      if (ssl_pour(ssl, bytes, chunk) != bytes) ok = false;
    } else {
      if (ssl_drain(ssl, bytes) != bytes) ok = false;
      ended = Clock::now().time_since_epoch().count();
    }
    // Measured before ssl_close, so waiting for the peer's close is not counted as part of the
    // run.
    const double busy = meter.busy();
    ssl_close(ssl);
    return busy;
  };
  std::thread server_thread([&] {
    // Accepts exactly one connection.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      ok = false;
      return;
    }
    set_no_delay(fd);
    try {
      auto ssl = handshake(server, fd, true, server_name);
      // The server writes exactly when the client does not, so one side pours and the other
      // drains.
      server_busy = side(ssl.get(), !client_writes);
    } catch (const std::exception&) {
      ok = false;
    }
    ::close(fd);
  });
  try {
    const int fd = connect_loopback(port);
    try {
      auto ssl = handshake(client.native(), fd, false, server_name);
      cipher = SSL_get_cipher_name(ssl.get());
      // The client's busy value is discarded; only the server's is reported.
      side(ssl.get(), client_writes);
    } catch (const std::exception&) {
      ok = false;
      ::shutdown(fd, SHUT_RDWR);  // the server side sees the end
    }
    ::close(fd);
  } catch (const std::exception&) {
    ok = false;
    ::shutdown(listener, SHUT_RDWR);
  }
  // Joined before reading server_busy and ended, which the server thread may write.
  server_thread.join();
  ::close(listener);
  PairRun run;
  run.cipher = cipher;
  run.server_busy = server_busy;
  // Ticks are converted with the clock's period; with nanosecond ticks, a difference of 2000000000
  // gives 2.0 s. `seconds` stays -1 unless ok holds and the end came after the start.
  if (ok && ended > started) run.seconds = double(ended - started) * Clock::period::num / Clock::period::den;
  return run;
}

BlockingTlsServer::BlockingTlsServer(SSL_CTX* ctx, Handler handler) : ctx_(ctx), handler_(std::move(handler)) {
  // The listener is bound before the thread starts, so port() is valid once construction returns.
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

BlockingTlsServer::~BlockingTlsServer() {
  // Set before the shutdown so the loop, woken by the failing accept, sees it and returns.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listen_fd_);
}

void BlockingTlsServer::run() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other error, including the one the destructor's
      // shutdown causes, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    set_no_delay(fd);
    SslPtr ssl;
    try {
      // An empty name, since only the client side uses it.
      ssl = handshake(ctx_, fd, true, {});
    } catch (const std::exception&) {
      // Told to the handler: its run has failed.
    }
    // Connections are served one at a time: the next accept waits until the handler returns, then
    // the socket is closed and the session freed at the end of the iteration.
    handler_(ssl.get());
    ::close(fd);
  }
}

}  // namespace ferrows::bench
