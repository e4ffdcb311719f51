// Data connection benchmarks on loopback, run by hand from a release build
// (scripts/bench dataconn builds one and runs it):
//
//   build-release/bench/ferrows_dataconn_bench [--bytes N] [--rounds R] [--requests Q] [--conns K]
//                                              [--moving M] [--chunk W]
//                                              [--phases bulk,limit,ssh,peers,latency,memory]
//                                              [--cipher aes128|default]
//   (bulk is both directions; download or upload picks one; limit, ssh and
//   peers add contenders to the bulk rounds, in both directions unless
//   download or upload is named; the default is every phase but peers)
//
// W is the write size of the public clients, the local services and the
// direct streams (64 KiB); readers take up to 64 KiB at a time. The data
// connection itself copies through its own buffers.
//
// Two processes: the "service" process (forked first) plays the edge server
// with its public clients and the local services; the "client" process runs
// the data connections, exactly as the program does. The service drives the
// runs over a pipe and measures throughput and latency on its own clock; the
// client measures its own memory, undisturbed by the service's.
//
// The edge is the tests' fake edge server, on its own io_context and thread:
// it accepts the data connections and reads their RegProxy. For a ferrow run
// the benchmark then takes the connection's TLS session off the edge's
// asynchronous stream onto its socket and hands it to the edge relay
// (dataconn/edge_relay.hpp): a public client connects to the edge's public
// loopback port, the relay sends StartProxy and then relays that plain TCP
// connection into the TLS session both ways, as the service's edge does and
// as sshd relays a forwarded port into its channel. A ferrow and `ssh -R`
// thus cross the same hops (public client -> edge -> encrypted tunnel ->
// client -> local service), and their public client is the same plain TCP
// reader and writer, blocking on a thread of the service process. The direct
// streams' server side is a blocking OpenSSL server on a thread of its own.
// In the bulk runs the relay sends towards the data connection from a second
// thread while its first reads and seals, so the relay is not what limits an
// upload (each run prints how busy it was, in CPUs).
//
// The TLS servers of the benchmark (the edge, the direct streams' and the
// machine limit's server) choose TLS_AES_128_GCM_SHA256, the cipher the SSH
// forward uses, so every contender encrypts alike (the program offers
// OpenSSL's defaults, and a server may pick any of them); --cipher default
// leaves the choice to OpenSSL, which follows the program's order and picks
// TLS_AES_256_GCM_SHA384.
//
// Each bulk contender's line shows the client side's CPU seconds per GiB
// (user + system of the whole client process, or of the ssh client) and how
// busy the others were over its run: the public client's thread, the edge
// (the relay's threads, or sshd and its children) and the local services'
// thread (CPU time over wall time; near 100% of a thread, it is what limits
// the run).
//
//   bulk      N bytes each way, R rounds; each round runs every contender once,
//             in an order reversed from one round to the next, and each
//             ratio is taken within a round. Printed: the median over the
//             rounds with min..max.
//               download  local service -> data connection -> public client;
//                         direct: the client process writes N bytes over TLS.
//               upload    public client -> data connection -> local sink (for
//                         HTTP a POST of N bytes, answered with a small 200);
//                         direct: the client process reads N bytes over TLS.
//             Contenders: a TCP ferrow, an HTTP ferrow (captured), the direct
//             TLS stream, and with the phases of the same names:
//               limit     the machine's single-stream TLS limit: a blocking
//                         OpenSSL client (the program's TLS settings) and
//                         server on loopback, each on its own thread.
//               ssh       an SSH reverse forward (ssh -R, OpenSSH's sshd and
//                         client of this machine, aes128-gcm, no compression)
//                         from a public loopback port to the same local
//                         services; skipped with one line without OpenSSH.
//               peers     the direct stream served by Asio on the edge's
//                         thread, and a TCP ferrow whose public client reads
//                         and writes TLS straight on the data connection
//                         there (no relay), to compare those sides.
//   latency   small HTTP requests, p50/p99, through an HTTP ferrow and a TCP
//             ferrow (public client -> edge relay -> data connection -> local
//             service) and, with the ssh phase, through ssh -R (public client
//             -> sshd -> ssh client -> local service) at 1, 64 and 512
//             concurrent connections, beside the same requests sent straight
//             to the local service (which runs on as many threads as the
//             machine has); the public clients (plain TCP, one strand each)
//             run on as many threads as the machine has, and each run says
//             how busy they, the edge, the client side and the local service
//             were and the client side's CPU time per request. Printed: the
//             p50 added and its ratio to the direct p50, the client CPU per
//             request against the ssh client's, and at 64 connections the
//             client side's system calls per request, counted with strace -c
//             -f in runs of their own (tracing slows the traced process, so
//             those runs are not timed; skipped with one line without strace).
//   memory    resident memory of the client process per data connection:
//             idle (registered), quiet (spliced, after one echo), moving (M
//             connections, default 1000, with bytes flowing and the receiver
//             stalled, measured once the resident size settles: downloads
//             from a local source that never stops into public clients that
//             read nothing, and uploads from public clients that never stop
//             into a local sink that reads nothing, with the system's default
//             receive buffer), and K quiet ones at once (default 5000). The
//             connections are opened in batches, each registered with the
//             edge before the next.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <malloc.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "client/data_conn.hpp"
#include "conn/connect.hpp"
#include "conn/tls/settings.hpp"
#include "dataconn/blocking_tls.hpp"
#include "dataconn/edge_relay.hpp"
#include "dataconn/ssh_forward.hpp"
#include "dataconn/syscall_count.hpp"
#include "stats.hpp"
#include "fake_edge.hpp"
#include "rt/channel.hpp"
#include "rt/loop_pool.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace ferrows;
using namespace ferrows::bench;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// GCC 12 may destroy a temporary with a destructor (a string, a lambda holding
// a shared_ptr) twice when it lives in a co_await expression: such arguments
// are named locals here.
std::size_t kChunk = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kToEnd = std::numeric_limits<std::size_t>::max();

const char* const kTcpDownload = "tcp://bulk.ferrows.test:1";
const char* const kHttpDownload = "https://bulk.ferrows.test";
const char* const kTcpUpload = "tcp://upload.ferrows.test:3";
const char* const kHttpUpload = "https://upload.ferrows.test";
const char* const kHttpSmall = "https://small.ferrows.test";
const char* const kTcpSmall = "tcp://small.ferrows.test:6";
const char* const kTcpEcho = "tcp://echo.ferrows.test:2";
const char* const kTcpFlood = "tcp://flood.ferrows.test:4";
const char* const kTcpStalled = "tcp://stalled.ferrows.test:5";
const char* const kClientAddr = "198.51.100.1:1";
const char* const kServerName = "edge.ferrows.test";

// What the engine aims at.
constexpr double kLimitGoal = 0.8;         // of the machine's single-stream TLS limit
constexpr double kSshGoal = 1.1;           // of an SSH reverse forward on the same path
constexpr double kCaptureCostGoal = 0.10;  // HTTP ferrow's throughput lost against a TCP ferrow's
constexpr double kActiveKiBGoal = 64;      // resident memory per data connection moving bytes
constexpr double kAddedP50Goal = 100;      // microseconds a ferrow adds to one request at p50
constexpr double kManyP50Goal = 1.5;       // p50 at 512 connections against the direct figure
constexpr double kRequestCpuGoal = 1.5;    // client CPU per small request against the ssh client's
constexpr double kTcpCallsGoal = 5;        // system calls per small request, TCP ferrow
constexpr double kHttpCallsGoal = 6;       // system calls per small request, HTTP ferrow
constexpr int kCountedConns = 64;          // the concurrency whose system calls are counted

std::size_t g_bytes = 1ull << 30;
int g_rounds = 5;
int g_requests = 200;
int g_conns = 5000;
int g_moving = 1000;
std::string g_phases = "bulk,limit,ssh,latency,memory";
// The cipher the benchmark's TLS servers (the edge, the direct streams' and
// the machine limit's server) choose: "aes128" (TLS_AES_128_GCM_SHA256, the
// cipher of the SSH forward) or "default" (OpenSSL's server defaults, which
// follow the client's order: TLS_AES_256_GCM_SHA384 for the program).
std::string g_cipher = "aes128";

void choose_cipher(SSL_CTX* ctx) {
  if (g_cipher != "aes128") return;
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}
bool phase(const char* name) {
  std::string_view rest = g_phases;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The share of its time the benchmark's own side of the latest bulk run spent
// on the CPU (BusyMeter; negative: not measured).
std::atomic<double> g_side_busy{-1};
// The same for the local service of the latest bulk run (its thread).
std::atomic<double> g_local_busy{-1};

// ---- pipes between the processes: one line per message ----
struct Pipe {
  int read_fd = -1, write_fd = -1;
  void send(const std::string& line) const {
    std::string l = line + "\n";
    (void)!::write(write_fd, l.data(), l.size());
  }
  std::string receive() const {
    std::string line;
    char c;
    while (::read(read_fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

// co_spawn of a lambda coroutine whose captures live as long as the coroutine.
template <class Ex, class F>
void spawn_fn(const Ex& ex, F f) {
  asio::co_spawn(ex, [](F fn) -> awaitable<void> { co_await fn(); }(std::move(f)), asio::detached);
}

// Runs `f` on `io`'s thread and waits for it.
void run_on(asio::io_context& io, std::function<void()> f) {
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads until `limit` bytes or the end of the stream; the bytes read.
template <class Stream>
awaitable<std::size_t> drain(Stream& s, std::size_t limit) {
  std::vector<char> buf(kReadSize);
  std::size_t got = 0;
  while (got < limit) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(kReadSize, limit - got)), kTuple);
    got += n;
    if (ec) break;
  }
  co_return got;
}

// Writes `total` bytes in writes of kChunk; the bytes written.
template <class Stream>
awaitable<std::size_t> pour(Stream& s, std::size_t total) {
  std::vector<char> buf(kChunk, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t n = std::min(kChunk, total - sent);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    sent += w;
    if (ec) break;
  }
  co_return sent;
}

// ================= the service process =================

// The fake edge server on its own io_context and thread.
struct Edge {
  asio::io_context io{1};
  // No control connection ever comes: the data connections are the client's
  // only connections here.
  test::FakeEdge fake{io.get_executor(),
                      [](std::shared_ptr<test::EdgeConn>, int) -> awaitable<void> { co_return; }};
  int spawned = 0;  // data connections the client was told to open (written by service_main between runs)
  int taken = 0;    // data connections handed out by next_data_conn (edge thread)
  std::vector<std::shared_ptr<test::EdgeConn>> held;  // the memory runs' stalled public sides
  std::thread thread{[this] {
    auto work = asio::make_work_guard(io);
    io.run();
  }};
  ~Edge() {
    io.stop();
    thread.join();
  }
};

// Runs `f(edge)` on the edge's thread; the caller resumes on its own executor.
// `f` is copied into the coroutine here, not in the caller's co_await
// expression.
template <class F>
auto on_edge(Edge& e, const F& f) {
  using Op = decltype(f(e));
  return asio::co_spawn(e.io, [](F fn, Edge& edge) -> Op { co_return co_await fn(edge); }(f, e),
                        asio::use_awaitable);
}

// Waits until every data connection the client was told to open has
// registered.
awaitable<void> wait_registered(Edge& e) {
  const int want = e.spawned;
  std::function<bool()> all_there = [&e, want] { return e.fake.data_connections() >= want; };
  if (!co_await test::eventually(all_there, std::chrono::minutes(2))) {
    throw std::runtime_error(
        fmt::format("only {} of {} data connections registered", e.fake.data_connections(), want));
  }
}

awaitable<std::shared_ptr<test::EdgeConn>> take(Edge& e) {
  auto conn = co_await e.fake.next_data_conn();
  ++e.taken;
  // The public side's last bytes go out at once, as with the direct streams.
  boost::system::error_code ignored;
  conn->stream().lowest_layer().set_option(tcp::no_delay(true), ignored);
  co_return conn;
}

// As the edge does for a public connection: StartProxy and the first public
// bytes in one write.
awaitable<void> start_public(test::EdgeConn& conn, const char* url, std::string_view first) {
  std::string bytes = test::edge_frame(test::edge::start_proxy(url, kClientAddr));
  bytes += first;
  conn.send_raw(std::move(bytes));
  co_await conn.flush();
}

// A data connection taken off the edge for the relay: its TLS session moves
// onto its socket as it is. The edge keeps the connection object (and the
// session in it) until release_public.
struct PublicConn {
  std::shared_ptr<test::EdgeConn> conn;
  SSL* ssl = nullptr;
  int fd = -1;
  // Set by the relay once it has closed both sockets and let the session go.
  std::shared_ptr<Mailbox<bool>> relayed = std::make_shared<Mailbox<bool>>();
};

// On the edge's thread, once RegProxy has been read: the client sends nothing
// more until StartProxy, so no byte is in flight inside the asynchronous
// stream, and its session moves onto the socket as it is.
awaitable<PublicConn> take_public(Edge& e) {
  PublicConn pc;
  pc.conn = co_await take(e);
  pc.ssl = pc.conn->stream().native_handle();
  if (SSL_pending(pc.ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(pc.ssl)) != 0 ||
      BIO_ctrl_wpending(SSL_get_wbio(pc.ssl)) != 0) {
    pc.conn->abort();
    throw std::runtime_error("a registered data connection has bytes in flight");
  }
  pc.fd = pc.conn->stream().lowest_layer().release();
  BIO* bio = BIO_new_socket(pc.fd, BIO_NOCLOSE);
  SSL_set_bio(pc.ssl, bio, bio);
  // As an edge server: record buffers kept between records.
  SSL_clear_mode(pc.ssl, SSL_MODE_RELEASE_BUFFERS);
  co_return pc;
}

// Gives the connection back to the edge once the relay has let it go (the
// relay has closed its socket).
awaitable<void> release_public(Edge& edge, PublicConn& pc) {
  if (!pc.conn) co_return;
  if (!pc.relayed->take_for(std::chrono::seconds(30))) {
    // Still relaying: the session stays where it is rather than be freed
    // under the relay.
    throw std::runtime_error("the edge relay did not end a connection within 30 s");
  }
  auto drop = [&pc](Edge&) -> awaitable<int> {
    auto conn = std::move(pc.conn);
    conn->abort();
    co_return 0;
  };
  co_await on_edge(edge, drop);
}

struct SinkReport {
  Clock::time_point at;
  std::size_t got = 0;
};

struct Service {
  asio::io_context& io;
  // The local services, on a thread of their own.
  asio::io_context local_io{1};
  std::thread local_thread{[this] {
    auto work = asio::make_work_guard(local_io);
    local_io.run();
  }};
  // The small-request service of the latency runs, on as many threads as the
  // machine has: the direct baseline at hundreds of connections must not be
  // limited by it.
  asio::io_context small_io;
  std::vector<std::thread> small_threads = [this] {
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      ts.emplace_back([this] {
        auto work = asio::make_work_guard(small_io);
        small_io.run();
      });
    }
    return ts;
  }();
  Pipe pipe;
  std::unique_ptr<Edge> edge;
  // The blocking TLS server side of the direct streams and of the machine's
  // limit, and the client side of the limit with the program's settings.
  SslCtxPtr server_tls = server_context(test::TestPki::shared().server);
  std::shared_ptr<const conn::TlsSettings> client_tls =
      std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
  // direct_in reads what the client process writes, direct_out writes what
  // it reads; each run's seconds (negative: failed) go to direct_done.
  Mailbox<double> direct_done;
  std::unique_ptr<BlockingTlsServer> direct_in, direct_out;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<rt::Channel<SinkReport>> sunk = std::make_shared<rt::Channel<SinkReport>>(16);
  // The stalled local sinks of the memory runs hold their connections until
  // this timer is cancelled (local thread).
  asio::steady_timer stall_release{local_io, asio::steady_timer::time_point::max()};
  std::atomic<int> flooding{0}, stalled{0};  // local connections of the memory runs
  bool failed = false;
  int client_pid = -1;  // the client process
  // The edge's public side: public clients connect to this loopback port and
  // are relayed into the data connection taken for them.
  EdgeRelay relay{std::max(1u, std::thread::hardware_concurrency())};
  unsigned short public_port = 0;
  int public_listener = listen_loopback(public_port);

  explicit Service(asio::io_context& i) : io(i) {}
  ~Service() {
    local_io.stop();
    local_thread.join();
    small_io.stop();
    for (auto& t : small_threads) t.join();
    ::close(public_listener);
  }

  // The small-request service's threads' CPU seconds so far.
  double small_cpu() {
    double total = 0;
    for (auto& t : small_threads) {
      clockid_t id{};
      timespec ts{};
      if (::pthread_getcpuclockid(t.native_handle(), &id) == 0 && ::clock_gettime(id, &ts) == 0) {
        total += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
      }
    }
    return total;
  }

  // A public client for `pc`: a plain TCP socket (blocking) connected to the
  // edge's public port, whose connection the relay carries into the data
  // connection after StartProxy for `url`, as the service's edge does when a
  // public client arrives.
  int connect_public(PublicConn& pc, const char* url, bool piped = false) {
    const int client = connect_loopback(public_port);  // completes in the backlog
    const int accepted = ::accept4(public_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      ::close(client);
      throw std::runtime_error("accept on the public port failed");
    }
    set_no_delay(accepted);
    relay.add(accepted, pc.ssl, pc.fd, test::edge_frame(test::edge::start_proxy(url, kClientAddr)),
              [relayed = pc.relayed] { relayed->put(true); }, piped);
    pc.fd = -1;  // the relay's now
    return client;
  }

  unsigned short listen(std::function<awaitable<void>(tcp::socket)> handler, int receive_buffer = 0,
                        asio::io_context* io_ = nullptr) {
    auto& a = acceptors.emplace_back(std::make_unique<tcp::acceptor>(
        io_ != nullptr ? *io_ : local_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    // Accepted sockets inherit it (set before the window is announced).
    if (receive_buffer > 0) a->set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    spawn_fn(a->get_executor(), [&a = *a, handler]() -> awaitable<void> {
      for (;;) {
        // Each connection on a strand of its own (the small service runs on
        // several threads).
        const asio::any_io_executor ex = asio::make_strand(a.get_executor());
        auto [ec, s] = co_await a.async_accept(ex, kTuple);
        if (ec) co_return;
        s.set_option(tcp::no_delay(true));
        asio::co_spawn(s.get_executor(), handler(std::move(s)), asio::detached);
      }
    });
    return a->local_endpoint().port();
  }

  void spawn(int k) {
    pipe.send(fmt::format("spawn {}", k));
    edge->spawned += k;
  }

  // After the client closed its data connections: the registrations nobody
  // took are closed too.
  awaitable<void> settle() {
    co_await on_edge(*edge, [](Edge& e) -> awaitable<int> {
      co_await wait_registered(e);
      while (e.taken < e.fake.data_connections()) {
        auto conn = co_await take(e);
        conn->abort();
      }
      co_return 0;
    });
  }

  void close_all() {
    pipe.send("close_all");
    (void)pipe.receive();
  }
};

awaitable<std::string> read_head(tcp::socket& s, std::string& carry) {
  char buf[4096];
  for (;;) {
    if (auto end = carry.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = carry.substr(0, end + 4);
      carry.erase(0, end + 4);
      co_return head;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return "";
    carry.append(buf, n);
  }
}

std::string response_head(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length);
}
const std::string kBulkRequest = "GET /big HTTP/1.1\r\nHost: bulk.ferrows.test\r\n\r\n";
const std::string kUploadAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
const std::string kSmallResponse = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nhello, world\n";
const std::string kSmallRequest = "GET /ping HTTP/1.1\r\nHost: small.ferrows.test\r\n\r\n";

// One keep-alive client: R requests, each timed from send to the whole answer.
template <class Stream>
awaitable<void> small_client(Stream& s, int requests, std::vector<double>& latencies, bool first_sent) {
  std::string answer(kSmallResponse.size(), '\0');
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    if (!(first_sent && i == 0)) co_await asio::async_write(s, asio::buffer(kSmallRequest), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(answer), asio::use_awaitable);
    latencies.push_back(seconds_since(t0) * 1e6);
  }
}

// Prints p50 and p99 and the client side's CPU per request (negative: not
// measured); returns p50.
double print_latency(const char* what, int conns, std::vector<double> v, int failed, double cpu_per_request) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  fmt::print("  {:<22} conns={:<4} p50={:8.1f}us p99={:8.1f}us (n={}){}{}\n", what, conns, at(0.5), at(0.99),
             v.size(), cpu_per_request >= 0 ? fmt::format(", client side CPU {:.1f}us per request", cpu_per_request) : "",
             failed ? fmt::format(" FAILED on {} connections", failed) : "");
  return at(0.5);
}

// The machine's load average now (other work widens the spreads).
void print_load() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  fmt::print("  (load average {} on {} CPUs)\n", load, std::thread::hardware_concurrency());
}

// One contender of a bulk direction: its seconds per round (negative: the
// run failed).
struct Contender {
  std::string name;
  std::function<awaitable<double>()> run;
  // CPU seconds so far of the process that carries the bytes on the user's
  // side (the client process; the ssh client) and of the edge (the relay's
  // threads; sshd and the processes it started); negative: not measured.
  std::function<double()> client_cpu = [] { return -1.0; };
  std::function<double()> edge_cpu = [] { return -1.0; };
  std::vector<double> seconds;
  std::vector<double> busy;        // g_side_busy after each run
  std::vector<double> local_busy;  // g_local_busy after each run
  std::vector<double> cpu_per_gib;  // the client side's CPU seconds per GiB of each run
  std::vector<double> edge_busy;    // the edge's CPU time over each run's wall time
};

void print_spread(const char* unit, const Spread& s) {
  fmt::print("{:6.2f}{} ({:.2f}..{:.2f})", s.median, unit, s.min, s.max);
}

// The per-round ratios base/took of two contenders (how many times faster
// `took` went), over the rounds where both ran.
Spread ratio_of(const Contender& faster, const Contender& base) {
  std::vector<double> r;
  for (std::size_t i = 0; i < faster.seconds.size() && i < base.seconds.size(); ++i) {
    if (faster.seconds[i] > 0 && base.seconds[i] > 0) r.push_back(base.seconds[i] / faster.seconds[i]);
  }
  return spread_of(r);
}

void print_bulk(Service& svc, const char* title, const std::vector<Contender>& cs) {
  const double gib = double(g_bytes) / (1 << 30);
  fmt::print("  {}\n", title);
  auto find = [&](std::string_view name) -> const Contender* {
    for (const auto& c : cs) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  for (const auto& c : cs) {
    std::vector<double> rates;
    int failures = 0;
    for (double t : c.seconds) {
      if (t > 0) {
        rates.push_back(gib / t);
      } else {
        ++failures;
      }
    }
    fmt::print("    {:<36} ", c.name);
    if (!rates.empty()) print_spread(" GiB/s", spread_of(rates));
    auto known = [](const std::vector<double>& v, double scale) {
      std::vector<double> out;
      for (double b : v) {
        if (b >= 0) out.push_back(b * scale);
      }
      return out;
    };
    if (const auto cpu = known(c.cpu_per_gib, 1); !cpu.empty()) {
      fmt::print("  client CPU");
      print_spread(" s/GiB", spread_of(cpu));
    }
    auto busy_median = [&](const std::vector<double>& v) {
      const auto k = known(v, 100);
      return k.empty() ? -1.0 : spread_of(k).median;
    };
    const double side = busy_median(c.busy), edge = busy_median(c.edge_busy), local = busy_median(c.local_busy);
    std::vector<std::string> parts;
    if (side >= 0) parts.push_back(fmt::format("public client {:.0f}%", side));
    if (edge >= 0) parts.push_back(fmt::format("edge {:.0f}%", edge));
    if (local >= 0) parts.push_back(fmt::format("local service {:.0f}%", local));
    if (!parts.empty()) fmt::print("  on CPU: {}", fmt::join(parts, ", "));
    if (failures) {
      svc.failed = true;
      fmt::print("  FAILED in {} of {} rounds (wrong byte count or broken connection)", failures, c.seconds.size());
    }
    fmt::print("\n");
  }
  auto ratio_line = [&](const char* what, const Contender* faster, const Contender* base, double goal) {
    if (faster == nullptr || base == nullptr) return;
    const Spread r = ratio_of(*faster, *base);
    if (r.n == 0) return;
    fmt::print("    {:<36} ", what);
    print_spread("x", r);
    if (goal > 0) fmt::print("  goal >= {:.2f}x: {}", goal, verdict(r.median >= goal));
    fmt::print("\n");
  };
  // CPU per GiB of the client sides, round by round: at most the base's is the goal.
  auto cpu_line = [&](const char* what, const Contender* c, const Contender* base) {
    if (c == nullptr || base == nullptr) return;
    std::vector<double> r;
    for (std::size_t i = 0; i < c->cpu_per_gib.size() && i < base->cpu_per_gib.size(); ++i) {
      if (c->cpu_per_gib[i] > 0 && base->cpu_per_gib[i] > 0) r.push_back(c->cpu_per_gib[i] / base->cpu_per_gib[i]);
    }
    if (r.empty()) return;
    const Spread sp = spread_of(r);
    fmt::print("    {:<36} ", what);
    print_spread("x", sp);
    fmt::print("  goal <= 1.00x: {}\n", verdict(sp.median <= 1.0));
  };
  const Contender* limit = find("machine limit (OpenSSL pair)");
  const Contender* direct = find("direct TLS stream");
  const Contender* ssh = find("ssh -R");
  ratio_line("direct / machine limit", direct, limit, 0);
  ratio_line("direct: Asio peer / blocking", find("direct, Asio peer (edge thread)"), direct, 0);
  ratio_line("TCP ferrow: no relay / relay", find("TCP ferrow, Asio TLS client"), find("TCP ferrow"), 0);
  for (const char* name : {"TCP ferrow", "HTTP ferrow (captured)"}) {
    const Contender* f = find(name);
    const std::string short_name = name[0] == 'T' ? "TCP ferrow" : "HTTP ferrow";
    ratio_line((short_name + " / direct").c_str(), f, direct, 0);
    ratio_line((short_name + " / ssh -R").c_str(), f, ssh, kSshGoal);
    cpu_line((short_name + " CPU/GiB / ssh client's").c_str(), f, ssh);
    ratio_line((short_name + " / machine limit").c_str(), f, limit, kLimitGoal);
  }
  // The capture's cost: HTTP against TCP, round by round.
  if (const Contender *tcp = find("TCP ferrow"), *http = find("HTTP ferrow (captured)"); tcp && http) {
    const Spread r = ratio_of(*http, *tcp);
    if (r.n != 0) {
      fmt::print("    {:<36} ", "HTTP/TCP ferrow");
      print_spread("x", r);
      fmt::print("  capture costs {:.1f}% (goal < {:.0f}%: {})\n", (1 - r.median) * 100, kCaptureCostGoal * 100,
                 verdict(1 - r.median < kCaptureCostGoal));
    }
  }
}

// Runs every contender once per round, the order reversed from one round to
// the next (a drift over the run weighs on all alike).
awaitable<void> run_rounds(std::vector<Contender>& cs) {
  for (int round = 0; round < g_rounds; ++round) {
    for (std::size_t i = 0; i < cs.size(); ++i) {
      Contender& c = cs[round % 2 == 0 ? i : cs.size() - 1 - i];
      g_side_busy = -1;
      g_local_busy = -1;
      const double cpu0 = c.client_cpu(), edge0 = c.edge_cpu();
      const auto t0 = Clock::now();
      const double took = co_await c.run();
      const double wall = seconds_since(t0);
      const double cpu1 = c.client_cpu(), edge1 = c.edge_cpu();
      c.seconds.push_back(took);
      c.busy.push_back(g_side_busy);
      c.local_busy.push_back(g_local_busy);
      c.cpu_per_gib.push_back(took > 0 && cpu0 >= 0 && cpu1 >= 0 ? (cpu1 - cpu0) / (double(g_bytes) / (1 << 30)) : -1);
      c.edge_busy.push_back(took > 0 && edge0 >= 0 && edge1 >= 0 ? (edge1 - edge0) / wall : -1);
    }
  }
}

awaitable<void> service_main(Service& svc) {
  // Local services.
  const auto source_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    const BusyMeter meter;
    co_await pour(s, g_bytes);
    g_local_busy = meter.busy();
  });
  const auto http_source_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    const std::string request = co_await read_head(s, carry);
    if (request.empty()) co_return;
    const std::string head = response_head(g_bytes);
    const BusyMeter meter;
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    co_await pour(s, g_bytes);
    g_local_busy = meter.busy();
  });
  const auto sink_port = svc.listen([&svc](tcp::socket s) -> awaitable<void> {
    const BusyMeter meter;
    const auto got = co_await drain(s, g_bytes);
    g_local_busy = meter.busy();
    co_await svc.sunk->send({Clock::now(), got});
  });
  const auto http_sink_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    const std::string request = co_await read_head(s, carry);
    if (request.empty()) co_return;
    const std::size_t in_head = std::min(carry.size(), g_bytes);
    const BusyMeter meter;
    const std::size_t got = in_head + co_await drain(s, g_bytes - in_head);
    g_local_busy = meter.busy();
    if (got != g_bytes) co_return;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(kUploadAnswer), kTuple);
    if (!ec) co_await drain(s, kToEnd);  // until the public client has gone
  });
  const auto small_port = svc.listen(
      [](tcp::socket s) -> awaitable<void> {
        std::string carry;
        for (;;) {
          const std::string head = co_await read_head(s, carry);
          if (head.empty()) co_return;
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(kSmallResponse), kTuple);
          if (ec) co_return;
        }
      },
      0, &svc.small_io);
  const auto echo_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
      if (wec) co_return;
    }
  });
  // The memory runs' local services: a source that never stops, a sink that
  // reads nothing until released. The source's send buffer is small (the
  // client's resident memory is measured, not the kernel's); the sink keeps
  // the system's default receive buffer, as a local service would.
  const auto flood_port = svc.listen([&svc](tcp::socket s) -> awaitable<void> {
    s.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    ++svc.flooding;
    co_await pour(s, kToEnd);
    --svc.flooding;
  });
  const auto stalled_port = svc.listen([&svc](tcp::socket s) -> awaitable<void> {
    (void)s;  // held open, never read, until released
    ++svc.stalled;
    co_await svc.stall_release.async_wait(kTuple);
    --svc.stalled;
  });
  // The baselines: direct TLS streams to and from the client process, their
  // server side blocking on a thread of its own.
  svc.edge = std::make_unique<Edge>();
  choose_cipher(svc.edge->fake.native_context());
  choose_cipher(svc.server_tls.get());
  svc.direct_in = std::make_unique<BlockingTlsServer>(svc.server_tls.get(), [&svc](SSL* ssl) {
    if (ssl == nullptr) return svc.direct_done.put(-1);
    const auto t0 = Clock::now();
    const BusyMeter meter;
    const auto got = ssl_drain(ssl, g_bytes);
    const double took = seconds_since(t0);
    g_side_busy = meter.busy();
    ssl_close(ssl);  // the client waits for it
    svc.direct_done.put(got == g_bytes ? took : -1);
  });
  svc.direct_out = std::make_unique<BlockingTlsServer>(svc.server_tls.get(), [&svc](SSL* ssl) {
    if (ssl == nullptr) return svc.direct_done.put(-1);
    const auto t0 = Clock::now();
    const BusyMeter meter;
    const auto sent = ssl_pour(ssl, g_bytes, kChunk);
    g_side_busy = meter.busy();
    // Our close_notify, then the client's: it has read everything.
    ssl_close(ssl);
    svc.direct_done.put(sent == g_bytes ? seconds_since(t0) : -1);
  });
  // The same served by Asio's ssl::stream on the edge's thread, to show what
  // such a peer caps (phase "peers").
  auto asio_done = std::make_shared<rt::Channel<double>>(16);
  test::TlsTestServer asio_in(
      svc.edge->io.get_executor(), test::TestPki::shared().server, [asio_done](test::ServerStream& s) -> awaitable<void> {
        const auto t0 = Clock::now();
        const auto got = co_await drain(s, g_bytes);
        co_await asio_done->send(got == g_bytes ? seconds_since(t0) : -1);
      });
  test::TlsTestServer asio_out(
      svc.edge->io.get_executor(), test::TestPki::shared().server, [asio_done](test::ServerStream& s) -> awaitable<void> {
        boost::system::error_code ignored;
        s.lowest_layer().set_option(tcp::no_delay(true), ignored);
        const auto t0 = Clock::now();
        const auto sent = co_await pour(s, g_bytes);
        co_await s.async_shutdown(kTuple);
        co_await asio_done->send(sent == g_bytes ? seconds_since(t0) : -1);
      });
  svc.pipe.send(fmt::format("ports {} {} {} {} {} {} {} {} {} {} {} {} {}", svc.edge->fake.port(),
                            svc.direct_in->port(), svc.direct_out->port(), source_port, http_source_port, sink_port,
                            http_sink_port, small_port, echo_port, flood_port, stalled_port, asio_in.port(),
                            asio_out.port()));

  // ---- bulk ----
  Edge& edge = *svc.edge;
  auto take_one = [](Edge& e) -> awaitable<PublicConn> {
    co_await wait_registered(e);
    co_return co_await take_public(e);
  };
  // A source's last write completes about when its last byte arrives: its
  // figure is waited for (briefly), so it never lands in the next run's.
  auto await_local_busy = [] {
    for (int i = 0; i < 200 && g_local_busy < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The ferrow runs' public client is the same plain TCP reader and writer
  // as the SSH forward's, blocking on this thread; the edge relays it.
  auto download = [&](const char* url, bool http) -> awaitable<double> {
    svc.spawn(1);
    auto pc = co_await on_edge(edge, take_one);
    const auto t0 = Clock::now();
    const int fd = svc.connect_public(pc, url, true);
    const std::size_t expect = g_bytes + (http ? response_head(g_bytes).size() : 0);
    const BusyMeter meter;
    const bool ok = (!http || tcp_pour_bytes(fd, kBulkRequest)) && tcp_drain(fd, expect) == expect;
    const double took = seconds_since(t0);
    g_side_busy = meter.busy();
    ::close(fd);
    co_await release_public(edge, pc);
    if (ok) await_local_busy();
    co_return ok ? took : -1;
  };
  auto upload_tcp = [&]() -> awaitable<double> {
    svc.spawn(1);
    auto pc = co_await on_edge(edge, take_one);
    const auto t0 = Clock::now();
    const int fd = svc.connect_public(pc, kTcpUpload, true);
    const BusyMeter meter;
    const bool ok = tcp_pour(fd, g_bytes, kChunk) == g_bytes;
    g_side_busy = meter.busy();
    ::shutdown(fd, SHUT_WR);
    if (ok) tcp_drain(fd, kToEnd);  // the sink closes, then the data connection
    ::close(fd);
    co_await release_public(edge, pc);
    // Timed to the moment the sink has every byte.
    const auto sunk = co_await svc.sunk->receive();
    co_return ok && sunk->got == g_bytes ? std::chrono::duration<double>(sunk->at - t0).count() : -1;
  };
  auto upload_http = [&]() -> awaitable<double> {
    svc.spawn(1);
    auto pc = co_await on_edge(edge, take_one);
    const auto t0 = Clock::now();
    const int fd = svc.connect_public(pc, kHttpUpload, true);
    const std::string head =
        fmt::format("POST /upload HTTP/1.1\r\nHost: upload.ferrows.test\r\nContent-Length: {}\r\n\r\n", g_bytes);
    std::string answer(kUploadAnswer.size(), '\0');
    const BusyMeter meter;
    const bool ok = tcp_pour_bytes(fd, head) && tcp_pour(fd, g_bytes, kChunk) == g_bytes &&
                    tcp_drain_into(fd, answer) && answer == kUploadAnswer;
    const double took = seconds_since(t0);
    g_side_busy = meter.busy();
    ::close(fd);
    co_await release_public(edge, pc);
    co_return ok ? took : -1;
  };
  // "direct_send": the client process writes, direct_in times; "direct_receive":
  // direct_out writes and times, the client process reads and says how much.
  auto direct_run = [&](const char* cmd) -> awaitable<double> {
    svc.pipe.send(cmd);
    const double took = svc.direct_done.take();
    const std::string reply = svc.pipe.receive();
    if (reply != "ok" && reply != fmt::format("got {}", g_bytes)) co_return -1;
    co_return took;
  };
  auto asio_direct_run = [&](const char* cmd) -> awaitable<double> {
    svc.pipe.send(cmd);
    const auto took = co_await asio_done->receive();
    const std::string reply = svc.pipe.receive();
    if (reply != "ok" && reply != fmt::format("got {}", g_bytes)) co_return -1;
    co_return took.value_or(-1);
  };
  // A TCP ferrow's public client served by Asio on the edge's thread.
  auto asio_download = [&]() -> awaitable<double> {
    svc.spawn(1);
    auto run = [](Edge& e) -> awaitable<double> {
      co_await wait_registered(e);
      auto conn = co_await take(e);
      const auto t0 = Clock::now();
      co_await start_public(*conn, kTcpDownload, "");
      const auto got = co_await drain(conn->stream(), g_bytes);
      const double took = seconds_since(t0);
      conn->abort();
      co_return got == g_bytes ? took : -1;
    };
    co_return co_await on_edge(edge, run);
  };
  auto asio_upload = [&]() -> awaitable<double> {
    svc.spawn(1);
    auto run = [](Edge& e) -> awaitable<Clock::time_point> {
      co_await wait_registered(e);
      auto conn = co_await take(e);
      const auto t0 = Clock::now();
      std::string first(std::min(kChunk, g_bytes), 'x');
      const std::size_t rest = g_bytes - first.size();
      co_await start_public(*conn, kTcpUpload, first);
      co_await pour(conn->stream(), rest);
      co_await drain(conn->stream(), kToEnd);
      conn->abort();
      co_return t0;
    };
    const auto t0 = co_await on_edge(edge, run);
    const auto sunk = co_await svc.sunk->receive();
    co_return sunk->got == g_bytes ? std::chrono::duration<double>(sunk->at - t0).count() : -1;
  };
  auto limit_run = [&](bool client_writes) -> awaitable<double> {
    const auto run = tls_pair(*svc.client_tls, svc.server_tls.get(), kServerName, g_bytes, kChunk, client_writes);
    g_side_busy = run.server_busy;
    co_return run.seconds;
  };

  // The SSH forward: the bulk services and the small-request service.
  std::unique_ptr<SshForward> ssh;
  if (phase("ssh")) {
    ssh = std::make_unique<SshForward>(std::vector<unsigned short>{source_port, sink_port, small_port});
    if (!ssh->ok()) {
      fmt::print("ssh -R: skipped ({})\n", ssh->why());
      if (!ssh->missing()) svc.failed = true;
      ssh.reset();
    }
  }
  const bool any_direction = phase("bulk") || phase("download") || phase("upload");
  const bool extras = phase("limit") || phase("ssh") || phase("peers");
  const bool downloads = phase("bulk") || phase("download") || (!any_direction && extras);
  const bool uploads = phase("bulk") || phase("upload") || (!any_direction && extras);
  if (downloads || uploads) {
    fmt::print("bulk: {} bytes each run, {} rounds; median (min..max) over the rounds, ratios within each round\n",
               g_bytes, g_rounds);
    const auto probe = tls_pair(*svc.client_tls, svc.server_tls.get(), kServerName, 1 << 20, kChunk, true);
    const std::string cipher = probe.cipher.empty() ? "handshake FAILED" : probe.cipher;
    fmt::print("  TLS: the edge and the direct streams' server choose {} ({})\n", cipher,
               g_cipher == "aes128" ? "--cipher aes128: as ssh -R's aes128-gcm" : "--cipher default: OpenSSL's");
    if (phase("limit")) {
      fmt::print("  machine limit: blocking OpenSSL client and server on loopback, {} B writes, {}\n", kChunk, cipher);
    }
    if (ssh) {
      fmt::print("  ssh -R: sshd and ssh on loopback, aes128-gcm@openssh.com, no compression, {}\n",
                 ssh->version());
    }
    std::fflush(stdout);
    // The SSH forward's public client: plain TCP to sshd's forwarded port.
    auto ssh_connect = [&](std::size_t i) {
      try {
        return connect_loopback(ssh->public_port(i));
      } catch (const std::exception& e) {
        fmt::print("    ssh -R: {}\n", e.what());
        return -1;
      }
    };
    auto ssh_download = [&]() -> awaitable<double> {
      const auto t0 = Clock::now();
      const int fd = ssh_connect(0);
      if (fd < 0) co_return -1;
      const BusyMeter meter;
      const bool ok = tcp_drain(fd, g_bytes) == g_bytes;
      const double took = seconds_since(t0);
      g_side_busy = meter.busy();
      ::close(fd);
      if (ok) await_local_busy();
      co_return ok ? took : -1;
    };
    auto ssh_upload = [&]() -> awaitable<double> {
      const auto t0 = Clock::now();
      const int fd = ssh_connect(1);
      if (fd < 0) co_return -1;
      const BusyMeter meter;
      const bool ok = tcp_pour(fd, g_bytes, kChunk) == g_bytes;
      g_side_busy = meter.busy();
      ::shutdown(fd, SHUT_WR);
      if (ok) tcp_drain(fd, kToEnd);  // the sink closes
      ::close(fd);
      const auto sunk = co_await svc.sunk->receive();
      co_return ok && sunk->got == g_bytes ? std::chrono::duration<double>(sunk->at - t0).count() : -1;
    };
    // The client side's CPU: the client process, or the ssh client; the
    // edge's: the relay's threads, or sshd with the processes it started.
    auto client_process_cpu = [&svc] { return process_cpu_seconds(svc.client_pid); };
    auto relay_cpu = [&svc] { return svc.relay.cpu_seconds(); };
    auto contenders = [&](bool down) {
      std::vector<Contender> cs;
      if (phase("limit")) cs.push_back({"machine limit (OpenSSL pair)", [&, down] { return limit_run(down); }});
      cs.push_back({"direct TLS stream", [&, down] { return direct_run(down ? "direct_send" : "direct_receive"); },
                    client_process_cpu});
      if (ssh) {
        cs.push_back({"ssh -R", down ? std::function<awaitable<double>()>(ssh_download) : ssh_upload,
                      [&ssh] { return process_cpu_seconds(ssh->client_pid()); },
                      [&ssh] { return process_cpu_seconds(ssh->server_pid(), true); }});
      }
      if (phase("peers")) {
        cs.push_back({"direct, Asio peer (edge thread)",
                      [&, down] { return asio_direct_run(down ? "direct_send_asio" : "direct_receive_asio"); },
                      client_process_cpu});
        cs.push_back({"TCP ferrow, Asio TLS client", down ? std::function<awaitable<double>()>(asio_download) : asio_upload,
                      client_process_cpu});
      }
      if (down) {
        cs.push_back({"TCP ferrow", [&] { return download(kTcpDownload, false); }, client_process_cpu, relay_cpu});
        cs.push_back({"HTTP ferrow (captured)", [&] { return download(kHttpDownload, true); }, client_process_cpu,
                      relay_cpu});
      } else {
        cs.push_back({"TCP ferrow", upload_tcp, client_process_cpu, relay_cpu});
        cs.push_back({"HTTP ferrow (captured)", upload_http, client_process_cpu, relay_cpu});
      }
      return cs;
    };
    if (downloads) {
      auto cs = contenders(true);
      co_await run_rounds(cs);
      print_bulk(svc, "download: local service -> public client", cs);
      print_load();
      std::fflush(stdout);
    }
    if (uploads) {
      auto cs = contenders(false);
      co_await run_rounds(cs);
      print_bulk(svc, "upload: public client -> local sink", cs);
      print_load();
      std::fflush(stdout);
    }
  }

  // ---- latency ----
  if (phase("latency")) {
    // The public clients: plain TCP, each connection on a strand of its own,
    // on as many threads as the machine has, for the ferrows (through the
    // edge relay), ssh -R (through sshd) and straight to the local service
    // alike.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    fmt::print("latency: {} small requests per connection (after one to warm up); public clients on {} threads, "
               "edge relay on {}, local service on {}\n",
               g_requests, threads, svc.relay.threads(), svc.small_threads.size());
    std::fflush(stdout);
    asio::io_context pub_io;
    auto pub_work = asio::make_work_guard(pub_io);
    std::vector<std::thread> pub_threads;
    for (unsigned i = 0; i < threads; ++i) pub_threads.emplace_back([&pub_io] { pub_io.run(); });
    auto pub_cpu = [&pub_threads] {
      double total = 0;
      for (auto& t : pub_threads) {
        clockid_t id{};
        timespec ts{};
        if (::pthread_getcpuclockid(t.native_handle(), &id) == 0 && ::clock_gettime(id, &ts) == 0) {
          total += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        }
      }
      return total;
    };
    struct LatencyRun {
      std::vector<double> latencies;
      int failed = 0;
      double pub_busy = 0, edge_busy = -1, local_busy = 0;  // CPU time over wall time (all their threads)
      double client_cpus = -1;        // the client side's CPU time over wall time
      double cpu_per_request = -1;    // the client side's CPU microseconds per request
      std::optional<SyscallCounts> calls;  // counted runs
      std::string not_counted;             // why a counted run has no counts
    };
    // Who carries the requests: the client side's process and the edge's
    // CPU seconds so far (negative: not measured).
    struct Carrier {
      int client_pid = -1;
      std::function<double()> edge_cpu = [] { return -1.0; };
      const char* edge_name = "";
    };
    // Runs one keep-alive client on each connected socket, all at once: one
    // request each to warm up (the splices start), then g_requests measured
    // ones. A counted run counts the client side's system calls over the
    // measured requests (strace slows it down: its timings mean nothing).
    auto run_clients = [&](const std::vector<int>& fds, const Carrier& carrier, bool count) {
      LatencyRun r;
      std::vector<std::vector<double>> each(fds.size());
      Mailbox<bool> warm, finished;
      auto go = std::make_shared<std::atomic<bool>>(false);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        auto ex = asio::make_strand(pub_io);
        spawn_fn(ex, [ex, fd = fds[i], &mine = each[i], &warm, &finished, go]() -> awaitable<void> {
          bool ok = true;
          tcp::socket s(ex, tcp::v4(), fd);
          try {
            std::vector<double> first;
            co_await small_client(s, 1, first, false);
          } catch (const std::exception&) {
            ok = false;
          }
          warm.put(ok);
          asio::steady_timer gate(ex);
          while (!*go) {
            gate.expires_after(std::chrono::milliseconds(1));
            co_await gate.async_wait(kTuple);
          }
          try {
            if (ok) co_await small_client(s, g_requests, mine, false);
          } catch (const std::exception&) {
            ok = false;
          }
          finished.put(ok);
        });
      }
      for (std::size_t i = 0; i < fds.size(); ++i) (void)warm.take();
      std::unique_ptr<SyscallCounter> counter;
      if (count && carrier.client_pid > 0) counter = std::make_unique<SyscallCounter>(carrier.client_pid);
      const double p0 = pub_cpu(), e0 = carrier.edge_cpu(), l0 = svc.small_cpu();
      const double c0 = carrier.client_pid > 0 ? process_cpu_seconds(carrier.client_pid) : -1;
      const auto t0 = Clock::now();
      *go = true;
      for (std::size_t i = 0; i < fds.size(); ++i) r.failed += finished.take() ? 0 : 1;
      const double wall = seconds_since(t0);
      if (counter) {
        if (counter->ok()) {
          r.calls = counter->stop();
        } else {
          r.not_counted = counter->why();
        }
      }
      const double e1 = carrier.edge_cpu();
      const double c1 = carrier.client_pid > 0 ? process_cpu_seconds(carrier.client_pid) : -1;
      for (auto& v : each) r.latencies.insert(r.latencies.end(), v.begin(), v.end());
      r.pub_busy = (pub_cpu() - p0) / (wall * threads);
      if (e0 >= 0 && e1 >= 0) r.edge_busy = e1 - e0;  // CPU seconds; shown as CPUs below
      if (e0 >= 0 && e1 >= 0) r.edge_busy /= wall;
      r.local_busy = (svc.small_cpu() - l0) / (wall * double(svc.small_threads.size()));
      if (c0 >= 0 && c1 >= 0) {
        r.client_cpus = (c1 - c0) / wall;
        if (!r.latencies.empty()) r.cpu_per_request = (c1 - c0) / double(r.latencies.size()) * 1e6;
      }
      return r;
    };
    auto busy_text = [&](const LatencyRun& r, const Carrier& c, const char* client_name) {
      std::string t = fmt::format("on CPU: public clients {:.0f}%", r.pub_busy * 100);
      if (r.edge_busy >= 0) t += fmt::format(", {} {:.2f} CPUs", c.edge_name, r.edge_busy);
      if (r.client_cpus >= 0) t += fmt::format(", {} {:.2f} CPUs", client_name, r.client_cpus);
      return t + fmt::format(", local service {:.0f}% of its {} threads", r.local_busy * 100,
                             svc.small_threads.size());
    };
    const Carrier client_process{svc.client_pid, [&svc] { return svc.relay.cpu_seconds(); }, "edge relay"};
    Carrier ssh_client;
    if (ssh) {
      ssh_client = Carrier{ssh->client_pid(), [&ssh] { return process_cpu_seconds(ssh->server_pid(), true); },
                           "sshd"};
    }
    // Through a ferrow: one data connection per public connection, all
    // registered before the first request.
    auto through_ferrow = [&](const char* url, int conns, bool count) -> awaitable<LatencyRun> {
      svc.spawn(conns);
      auto take_all = [conns](Edge& e) -> awaitable<std::vector<PublicConn>> {
        co_await wait_registered(e);
        std::vector<PublicConn> pcs;
        for (int c = 0; c < conns; ++c) pcs.push_back(co_await take_public(e));
        co_return pcs;
      };
      auto pcs = co_await on_edge(edge, take_all);
      std::vector<int> fds;
      for (auto& pc : pcs) fds.push_back(svc.connect_public(pc, url));
      LatencyRun r = run_clients(fds, client_process, count);
      for (auto& pc : pcs) co_await release_public(edge, pc);
      co_return r;
    };
    auto through_ssh = [&](int conns, bool count) {
      std::vector<int> fds;
      for (int c = 0; c < conns; ++c) fds.push_back(connect_loopback(ssh->public_port(2)));
      return run_clients(fds, ssh_client, count);
    };
    auto straight = [&](int conns) {
      std::vector<int> fds;
      for (int c = 0; c < conns; ++c) fds.push_back(connect_loopback(small_port));
      return run_clients(fds, Carrier{}, false);
    };
    auto print_run = [&](const char* what, int conns, const LatencyRun& r, const Carrier& c,
                         const char* client_name) {
      const double p50 = print_latency(what, conns, r.latencies, r.failed, r.cpu_per_request);
      fmt::print("  {:<22} {}\n", "", busy_text(r, c, client_name));
      if (r.failed) svc.failed = true;
      return p50;
    };
    // Calls per request, the largest first.
    auto print_calls = [&](const char* what, const LatencyRun& r, double goal) {
      fmt::print("    {:<20} ", what);
      if (!r.calls) {
        fmt::print("not counted ({})\n", r.not_counted.empty() ? "no process" : r.not_counted);
        return;
      }
      const double n = double(std::max<std::size_t>(1, r.latencies.size()));
      const double per = double(r.calls->total) / n;
      fmt::print("{:5.2f} per request", per);
      if (goal > 0) fmt::print(" (goal <= {:.0f}: {})", goal, verdict(per <= goal));
      std::vector<std::pair<long, std::string>> by;
      for (const auto& [name, k] : r.calls->calls) by.emplace_back(k, name);
      std::sort(by.rbegin(), by.rend());
      std::vector<std::string> parts;
      for (const auto& [k, name] : by) {
        if (double(k) / n < 0.01) break;
        std::string part = fmt::format("{} {:.2f}", name, double(k) / n);
        if (auto e = r.calls->errors.find(name); e != r.calls->errors.end() && double(e->second) / n >= 0.01) {
          part += fmt::format(" ({:.2f} failed)", double(e->second) / n);
        }
        parts.push_back(part);
      }
      fmt::print(": {}\n", fmt::join(parts, ", "));
      if (r.failed) svc.failed = true;
    };
    // A named array: GCC 12 does not keep a braced list's array alive across
    // the loop body's suspensions.
    static constexpr int kConcurrency[] = {1, 64, 512};
    for (int conns : kConcurrency) {
      const LatencyRun http = co_await through_ferrow(kHttpSmall, conns, false);
      const double http_p50 = print_run("HTTP ferrow", conns, http, client_process, "client process");
      const LatencyRun tcp_run = co_await through_ferrow(kTcpSmall, conns, false);
      const double tcp_p50 = print_run("TCP ferrow", conns, tcp_run, client_process, "client process");
      std::optional<LatencyRun> via_ssh;
      double ssh_p50 = 0;
      if (ssh) {
        via_ssh = through_ssh(conns, false);
        ssh_p50 = print_run("ssh -R", conns, *via_ssh, ssh_client, "ssh client");
      }
      const LatencyRun direct = straight(conns);
      const double direct_p50 = print_run("direct to local", conns, direct, Carrier{}, "");
      auto added = [&](const char* what, double p50, bool goals) {
        fmt::print("  {:<22} conns={:<4} p50 +{:.1f}us ({:.2f}x direct)", what, conns, p50 - direct_p50,
                   direct_p50 > 0 ? p50 / direct_p50 : 0.0);
        if (goals && conns == 1) {
          fmt::print(" (goal <= {:.0f}us: {})", kAddedP50Goal, verdict(p50 - direct_p50 <= kAddedP50Goal));
        } else if (goals && conns == 512) {
          fmt::print(" (goal <= {:.1f}x direct: {})", kManyP50Goal, verdict(p50 <= kManyP50Goal * direct_p50));
        }
        fmt::print("\n");
      };
      added("added by HTTP ferrow", http_p50, true);
      added("added by TCP ferrow", tcp_p50, true);
      if (via_ssh) {
        added("added by ssh -R", ssh_p50, false);
        auto cpu_ratio = [&](const char* what, const LatencyRun& run) {
          if (run.cpu_per_request <= 0 || via_ssh->cpu_per_request <= 0) return;
          const double ratio = run.cpu_per_request / via_ssh->cpu_per_request;
          fmt::print("  {:<22} conns={:<4} client CPU per request {:.2f}x the ssh client's (goal <= {:.1f}x: {})\n",
                     what, conns, ratio, kRequestCpuGoal, verdict(ratio <= kRequestCpuGoal));
        };
        cpu_ratio("HTTP ferrow", http);
        cpu_ratio("TCP ferrow", tcp_run);
      }
      if (conns == kCountedConns) {
        // Counted apart from the timed runs: tracing slows the traced process.
        fmt::print("  system calls of the client side at {} connections (strace -c -f over {} requests, untimed):\n",
                   conns, conns * g_requests);
        const LatencyRun http_counted = co_await through_ferrow(kHttpSmall, conns, true);
        print_calls("HTTP ferrow", http_counted, kHttpCallsGoal);
        const LatencyRun tcp_counted = co_await through_ferrow(kTcpSmall, conns, true);
        print_calls("TCP ferrow", tcp_counted, kTcpCallsGoal);
        if (ssh) print_calls("ssh client", through_ssh(conns, true), 0);
      }
      print_load();
      std::fflush(stdout);
    }
    pub_work.reset();
    for (auto& t : pub_threads) t.join();
  }

  // ---- memory ----
  svc.close_all();
  co_await svc.settle();
  // Data connections opened in batches, each registered before the next: the
  // fake edge handshakes on one thread, and thousands at once would run into
  // its handshake time limit on a busy machine.
  auto spawn_registered = [&](int k) -> awaitable<void> {
    constexpr int kBatch = 250;
    for (int opened = 0; opened < k; opened += kBatch) {
      svc.spawn(std::min(kBatch, k - opened));
      co_await on_edge(edge, [](Edge& e) -> awaitable<int> {
        co_await wait_registered(e);
        co_return 0;
      });
    }
  };
  auto measure = [&](const char* what, int k, bool active) -> awaitable<void> {
    svc.pipe.send("baseline");
    (void)svc.pipe.receive();
    co_await spawn_registered(k);
    const int answered = co_await on_edge(edge, [k, active](Edge& e) -> awaitable<int> {
      co_await wait_registered(e);
      if (!active) co_return k;
      auto echoed = std::make_shared<rt::Channel<bool>>(k);
      for (int c = 0; c < k; ++c) {
        auto conn = co_await take(e);
        spawn_fn(e.io.get_executor(), [conn, echoed]() -> awaitable<void> {
          co_await start_public(*conn, kTcpEcho, "hello");
          char back[5];
          auto [ec, got] = co_await asio::async_read(conn->stream(), asio::buffer(back), kTuple);
          const bool ok = !ec && std::string_view(back, got) == "hello";
          co_await echoed->send(ok);
          if (ok) co_await drain(conn->stream(), kToEnd);  // held open until the client closes
          conn->abort();
        });
      }
      int ok = 0;
      for (int c = 0; c < k; ++c) ok += *co_await echoed->receive() ? 1 : 0;
      co_return ok;
    });
    if (answered != k) svc.failed = true;
    svc.pipe.send(fmt::format("measure {} {} {} {}", what, k, active ? 1 : 0, answered));
    (void)svc.pipe.receive();
    svc.close_all();
    co_await svc.settle();
  };
  // K connections moving bytes with their receivers stalled: downloads from
  // the flood source into public clients that read nothing, uploads from
  // public clients that never stop into the stalled sink.
  auto measure_moving = [&](const char* what, int k, bool down) -> awaitable<void> {
    svc.pipe.send("baseline");
    (void)svc.pipe.receive();
    run_on(svc.local_io, [&svc] { svc.stall_release.expires_at(asio::steady_timer::time_point::max()); });
    co_await spawn_registered(k);
    auto start = [k, down](Edge& e) -> awaitable<int> {
      co_await wait_registered(e);
      for (int c = 0; c < k; ++c) {
        auto conn = co_await take(e);
        e.held.push_back(conn);
        boost::system::error_code ignored;
        if (down) conn->stream().lowest_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
        co_await start_public(*conn, down ? kTcpFlood : kTcpStalled, "");
        if (!down) {
          spawn_fn(e.io.get_executor(), [conn]() -> awaitable<void> { co_await pour(conn->stream(), kToEnd); });
        }
      }
      co_return k;
    };
    co_await on_edge(edge, start);
    // Every local connection open, then the client's memory left to settle.
    std::atomic<int>& local = down ? svc.flooding : svc.stalled;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (local < k && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int moving = local;
    if (moving != k) svc.failed = true;
    svc.pipe.send(fmt::format("measure {} {} 2 {}", what, k, moving));
    (void)svc.pipe.receive();
    // Released at both ends, then closed.
    auto release = [](Edge& e) -> awaitable<int> {
      for (auto& conn : e.held) conn->abort();
      e.held.clear();
      co_return 0;
    };
    co_await on_edge(edge, release);
    run_on(svc.local_io, [&svc] { svc.stall_release.cancel(); });
    svc.close_all();
    co_await svc.settle();
    const auto closing = Clock::now() + std::chrono::minutes(1);
    while ((svc.flooding != 0 || svc.stalled != 0) && Clock::now() < closing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (svc.flooding != 0 || svc.stalled != 0) {
      svc.failed = true;
      fmt::print("  {} local connections still open a minute after the close\n", svc.flooding + svc.stalled);
    }
  };
  if (phase("memory")) {
    fmt::print("memory (client process, resident):\n");
    std::fflush(stdout);
    co_await measure("idle", 1000, false);
    co_await measure("quiet", 1000, true);
    co_await measure_moving("moving_down", g_moving, true);
    co_await measure_moving("moving_up", g_moving, false);
    co_await measure("quiet", g_conns, true);
    print_load();
  }
  svc.pipe.send("quit");
}

// ================= the client process =================

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int client_main(Pipe pipe) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const unsigned n_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n_threads; ++i) threads.emplace_back([&] { io.run(); });

  std::istringstream ports(pipe.receive());
  std::string word;
  unsigned short edge = 0, direct_in = 0, direct_out = 0, source = 0, http_source = 0, sink = 0, http_sink = 0,
                 small = 0, echo = 0, flood = 0, stalled = 0, asio_in = 0, asio_out = 0;
  ports >> word >> edge >> direct_in >> direct_out >> source >> http_source >> sink >> http_sink >> small >> echo >>
      flood >> stalled >> asio_in >> asio_out;
  if (!ports) return 1;

  auto state = std::make_shared<state::ClientState>("disabled");
  auto local = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p); };
  state->insert_ferrow(kTcpDownload, {kTcpDownload, local(source), "tcp"});
  state->insert_ferrow(kHttpDownload, {kHttpDownload, local(http_source), "https"});
  state->insert_ferrow(kTcpUpload, {kTcpUpload, local(sink), "tcp"});
  state->insert_ferrow(kHttpUpload, {kHttpUpload, local(http_sink), "https"});
  state->insert_ferrow(kHttpSmall, {kHttpSmall, local(small), "https"});
  state->insert_ferrow(kTcpSmall, {kTcpSmall, local(small), "tcp"});
  state->insert_ferrow(kTcpEcho, {kTcpEcho, local(echo), "tcp"});
  state->insert_ferrow(kTcpFlood, {kTcpFlood, local(flood), "tcp"});
  state->insert_ferrow(kTcpStalled, {kTcpStalled, local(stalled), "tcp"});
  auto tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
  client::DataConnectionInputs inputs;
  inputs.server_addr = local(edge);
  inputs.server_name = kServerName;
  inputs.client_id = "bench";
  inputs.control_uuid = "bench-session";
  inputs.tls = tls;
  inputs.state = state;

  // As in the program: each data connection pinned to one event loop.
  auto loops = std::make_shared<rt::LoopPool>();
  auto connections = std::make_unique<client::DataConnections>(client::DataConnTimings{}, loops);
  long baseline = 0;
  for (;;) {
    const std::string cmd = pipe.receive();
    if (cmd.empty() || cmd == "quit") break;
    if (cmd.rfind("spawn ", 0) == 0) {
      const int k = std::stoi(cmd.substr(6));
      for (int i = 0; i < k; ++i) connections->spawn(io.get_executor(), inputs);
    } else if (cmd == "direct_send" || cmd == "direct_send_asio") {
      const unsigned short port = cmd == "direct_send" ? direct_in : asio_in;
      std::promise<void> done;
      spawn_fn(asio::make_strand(io), [&]() -> awaitable<void> {
        const std::string no_proxy, addr = local(port), name = kServerName;
        auto s = co_await conn::connect_server(no_proxy, addr, name, *tls);
        if (s) {
          co_await pour(*s, g_bytes);
          co_await s->async_shutdown_send(kTuple);
          co_await drain(*s, 1);
        }
        done.set_value();
      });
      done.get_future().wait();
      pipe.send("ok");
    } else if (cmd == "direct_receive" || cmd == "direct_receive_asio") {
      const unsigned short port = cmd == "direct_receive" ? direct_out : asio_out;
      std::promise<std::size_t> done;
      spawn_fn(asio::make_strand(io), [&]() -> awaitable<void> {
        std::size_t got = 0;
        const std::string no_proxy, addr = local(port), name = kServerName;
        auto s = co_await conn::connect_server(no_proxy, addr, name, *tls);
        if (s) {
          // The run ends when our close_notify arrives: no Nagle delay for it.
          boost::system::error_code ignored;
          s->socket().set_option(tcp::no_delay(true), ignored);
          std::vector<char> buf(kReadSize);
          for (;;) {
            auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
            got += n;
            if (ec) {
              // The service's close_notify ends the stream; ours answers it.
              if (ec == asio::error::eof) co_await s->async_shutdown_send(kTuple);
              break;
            }
          }
        }
        done.set_value(got);
      });
      pipe.send(fmt::format("got {}", done.get_future().get()));
    } else if (cmd == "close_all") {
      connections->close_all();
      while (connections->active() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      connections = std::make_unique<client::DataConnections>(client::DataConnTimings{}, loops);
      pipe.send("ok");
    } else if (cmd == "baseline") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::malloc_trim(0);
      baseline = rss_kib();
      pipe.send("ok");
    } else if (cmd.rfind("measure ", 0) == 0) {
      char what[32];
      int k = 0, active = 0, answered = 0;
      std::sscanf(cmd.c_str(), "measure %31s %d %d %d", what, &k, &active, &answered);
      std::string label = what;
      std::replace(label.begin(), label.end(), '_', ' ');
      // Moving connections fill their buffers over a while: measured once
      // the resident size holds still for a second (30 s at most).
      double settled_after = 0;
      if (active == 2) {
        const auto t0 = std::chrono::steady_clock::now();
        long last = rss_kib();
        for (int steady = 0; steady < 5 && seconds_since(t0) < 30;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const long now = rss_kib();
          steady = std::labs(now - last) <= std::max(256L, last / 200) ? steady + 1 : 0;
          last = now;
        }
        settled_after = seconds_since(t0);
      }
      const long now = rss_kib();
      const double each = double(now - baseline) / k;
      fmt::print("  {:<11} {:>5} data connections: {:8.1f} KiB each ({} KiB in all, {} open", label, k, each,
                 now - baseline, connections->active());
      if (active == 1) fmt::print(", {} of {} echoed", answered, k);
      if (active == 2) {
        fmt::print(", {} of {} local sides open, settled after {:.1f}s; goal <= {:.0f} KiB: {}", answered, k,
                   settled_after, kActiveKiBGoal, verdict(each <= kActiveKiBGoal));
      }
      fmt::print(")\n");
      std::fflush(stdout);
      pipe.send("ok");
    }
  }
  connections->close_all();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// What the figures were measured on.
void print_machine() {
  std::string cpu = "unknown CPU";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  // Other work on the machine widens the spreads: the load it started with.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  fmt::print("machine: {}, {} CPUs, Linux {}, {}; load average {}\n", cpu, std::thread::hardware_concurrency(),
             u.release, OpenSSL_version(OPENSSL_VERSION), load);
  std::fflush(stdout);  // before the fork, or both processes print it
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: ferrows_dataconn_bench [--bytes N] [--rounds R] [--requests Q] [--conns K] [--moving M] [--chunk W]\n"
      "                              [--phases bulk,download,upload,limit,ssh,peers,latency,memory]\n"
      "                              [--cipher aes128|default]\n";
  try {
    if (argc % 2 == 0) throw std::invalid_argument("an option without its value");
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      try {
        std::size_t end = 0;
        const bool text = a == "--phases" || a == "--cipher";
        if (!text) (void)std::stoull(argv[i + 1], &end);
        if (!text && argv[i + 1][end] != '\0') throw std::invalid_argument("");
      } catch (const std::logic_error&) {
        throw std::invalid_argument(a + ": not a number: " + argv[i + 1]);
      }
      if (a == "--bytes") {
        g_bytes = std::stoull(argv[i + 1]);
      } else if (a == "--requests") {
        g_requests = std::stoi(argv[i + 1]);
      } else if (a == "--conns") {
        g_conns = std::stoi(argv[i + 1]);
      } else if (a == "--chunk") {
        kChunk = std::max<std::size_t>(1, std::stoull(argv[i + 1]));
      } else if (a == "--cipher") {
        g_cipher = argv[i + 1];
        if (g_cipher != "aes128" && g_cipher != "default") throw std::invalid_argument("--cipher: aes128 or default");
      } else if (a == "--phases") {
        g_phases = argv[i + 1];
      } else if (a == "--rounds") {
        g_rounds = std::max(1, std::stoi(argv[i + 1]));
      } else if (a == "--moving") {
        g_moving = std::max(1, std::stoi(argv[i + 1]));
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    std::string_view rest = g_phases;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string name(rest.substr(0, comma));
      static constexpr const char* kPhases[] = {"bulk", "download", "upload", "limit", "ssh",
                                                "peers", "latency", "memory"};
      if (std::find(std::begin(kPhases), std::end(kPhases), name) == std::end(kPhases)) {
        throw std::invalid_argument("unknown phase \"" + name + "\"");
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << usage;
    return 2;
  }
  // Each active data connection holds two descriptors in each process.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(2 * g_conns + 256)) {
    g_conns = int((lim.rlim_cur - 256) / 2);
    fmt::print("file limit {}: holding {} connections\n", lim.rlim_cur, g_conns);
  }
  if (lim.rlim_cur < rlim_t(2 * g_moving + 256)) {
    g_moving = int((lim.rlim_cur - 256) / 2);
    fmt::print("file limit {}: moving {} connections\n", lim.rlim_cur, g_moving);
  }
  (void)test::TestPki::shared();  // one CA for both processes
  print_machine();
  std::signal(SIGPIPE, SIG_IGN);

  int to_client[2], to_service[2];
  if (::pipe(to_client) != 0 || ::pipe(to_service) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_client[1]);
    ::close(to_service[0]);
    std::_Exit(client_main(Pipe{to_client[0], to_service[1]}));
  }
  ::close(to_client[0]);
  ::close(to_service[1]);

  asio::io_context io;
  Service svc(io);
  svc.pipe = Pipe{to_service[0], to_client[1]};
  svc.client_pid = pid;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), service_main(svc), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> threads;
  const unsigned n_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n_threads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  if (failure) svc.pipe.send("quit");  // the client process must not wait for more
  int status = 0;
  ::waitpid(pid, &status, 0);
  int rc = svc.failed ? 1 : 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "client process failed: " << status << "\n";
    rc = 1;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "failed: " << e.what() << "\n";
      return 1;
    }
  }
  if (svc.failed) std::cerr << "some runs failed (see above)\n";
  return rc;
}
