#pragma once
// Blocking OpenSSL peers for the data-connection benchmark: the machine's
// single-stream TLS limit (a client and a server on loopback, each on its own
// thread), the server side of the direct streams, and the public side of the
// ferrow runs once a data connection has been taken off the fake edge. Each
// reads and writes straight on its socket (no scheduler, no BIO pair), so the
// benchmark's own side keeps up with whatever it measures.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ferrows::test {
struct TestCert;
}
namespace ferrows::conn {
class TlsSettings;
}

namespace ferrows::bench {

constexpr std::size_t kBlockingReadSize = 64 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A server context with OpenSSL's defaults and `cert`; throws on failure.
SslCtxPtr server_context(const test::TestCert& cert);

// Blocking loopback sockets; these throw std::runtime_error on failure.
int listen_loopback(unsigned short& port);
int connect_loopback(unsigned short port);
void set_blocking(int fd);
void set_no_delay(int fd);
// The OS's receive buffer of `fd`, set before the peer sends anything.
void set_receive_buffer(int fd, int bytes);

// Reads until `limit` bytes or the end of the stream (close_notify, a closed
// socket, an error), 64 KiB at a time; the bytes read.
std::size_t ssl_drain(SSL* ssl, std::size_t limit);
// Reads exactly out.size() bytes; false when the stream ends first.
bool ssl_read_exact(SSL* ssl, std::string& out);
// Writes all of `bytes`; false on failure.
bool ssl_write_all(SSL* ssl, std::string_view bytes);
// Writes `total` bytes in writes of `chunk`; the bytes written.
std::size_t ssl_pour(SSL* ssl, std::size_t total, std::size_t chunk);
// Sends close_notify and reads until the peer's (or the end of the socket).
void ssl_close(SSL* ssl);

// Plain TCP counterparts, for the SSH forward's public side.
std::size_t tcp_drain(int fd, std::size_t limit);
std::size_t tcp_pour(int fd, std::size_t total, std::size_t chunk);
// Writes all of `bytes`; false on failure.
bool tcp_pour_bytes(int fd, std::string_view bytes);
// Reads exactly out.size() bytes; false when the stream ends first.
bool tcp_drain_into(int fd, std::string& out);

// The machine's single-stream TLS limit: a blocking client with the program's
// TLS settings and a blocking server on loopback, each on its own thread.
// `bytes` go one way, `chunk` per SSL_write, read 64 KiB at a time; timed from
// the writer's first write to the reader's last byte. Negative when the run
// failed.
struct PairRun {
  double seconds = -1;
  std::string cipher;       // as negotiated
  double server_busy = -1;  // the server thread's share of its part spent on the CPU
};
PairRun tls_pair(const conn::TlsSettings& client, SSL_CTX* server, const std::string& server_name, std::size_t bytes,
                 std::size_t chunk, bool client_writes);

// A blocking TLS server on 127.0.0.1: one thread accepts and serves one
// connection at a time, handing each handshaken session to the handler (which
// owns neither the session nor the socket; null when the handshake failed).
class BlockingTlsServer {
 public:
  using Handler = std::function<void(SSL*)>;
  BlockingTlsServer(SSL_CTX* ctx, Handler handler);
  ~BlockingTlsServer();
  BlockingTlsServer(const BlockingTlsServer&) = delete;
  BlockingTlsServer& operator=(const BlockingTlsServer&) = delete;
  unsigned short port() const { return port_; }

 private:
  void run();

  SSL_CTX* ctx_;
  Handler handler_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// How busy the calling thread is over a stretch: CPU time over wall time. A
// peer near 1.0 is what limits a run; well below, it keeps up.
class BusyMeter {
 public:
  BusyMeter();
  double busy() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// Values handed from one thread to another, in order.
template <class T>
class Mailbox {
 public:
  void put(T v) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(v));
    }
    ready_.notify_one();
  }
  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // As take, waiting at most `limit`; nothing when none came.
  std::optional<T> take_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace ferrows::bench
