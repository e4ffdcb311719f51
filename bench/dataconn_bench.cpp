// Data connection benchmarks on loopback, run by hand from a release build:
//
//   build/bench/ferrows_dataconn_bench [--bytes N] [--requests R] [--conns K] [--chunk W]
//                                      [--phases bulk,latency,memory]
//   (bulk is both directions; download or upload picks one)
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
// The edge is the tests' fake edge server. It wants a single-threaded
// executor, so it runs on its own io_context and thread, and the public side
// of every run is served there: the public clients (their TLS included), the
// server side of the direct streams and the direct latency clients. The local
// services have a single thread of their own. Single threads keep the service
// process's own scheduling (thread wake-ups) out of the comparison, and both
// sides of each comparison run on the same kind of thread. Spreading the
// latency runs' connections over four edges on four threads left the figures
// at 64 and 512 connections where they were (the client process is the busy
// one there), so one edge it is.
//
//   bulk      N bytes each way through a TCP ferrow and through an HTTP ferrow
//             (captured), each direction beside its own direct TLS stream of
//             N bytes; printed as ratios.
//               download  local service -> data connection -> public client;
//                         direct: the client process writes N bytes over TLS.
//               upload    public client -> data connection -> local sink (for
//                         HTTP a POST of N bytes, answered with a small 200);
//                         direct: the client process reads N bytes over TLS.
//   latency   small HTTP requests, p50/p99, through an HTTP ferrow at 1, 64
//             and 512 concurrent connections, beside the same requests sent
//             straight to the local service.
//   memory    resident memory per idle (registered) and per active (spliced)
//             data connection, and K concurrent active ones (default 5000).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <malloc.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "client/data_conn.hpp"
#include "conn/connect.hpp"
#include "conn/tls/settings.hpp"
#include "fake_edge.hpp"
#include "rt/channel.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace ferrows;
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
const char* const kTcpEcho = "tcp://echo.ferrows.test:2";
const char* const kClientAddr = "198.51.100.1:1";
const char* const kServerName = "edge.ferrows.test";

// What the engine aims at.
constexpr double kThroughputGoal = 0.8;    // of a direct TLS stream
constexpr double kCaptureCostGoal = 0.10;  // HTTP ferrow's throughput lost against a TCP ferrow's
constexpr double kActiveKiBGoal = 64;      // resident memory per active data connection

std::size_t g_bytes = 1ull << 30;
int g_requests = 200;
int g_conns = 5000;
std::string g_phases = "bulk,latency,memory";
bool phase(const char* name) { return g_phases.find(name) != std::string::npos; }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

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
  Pipe pipe;
  std::unique_ptr<Edge> edge;
  // direct_in reads what the client process writes, direct_out writes what it reads.
  std::unique_ptr<test::TlsTestServer> direct_in, direct_out;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<rt::Channel<double>> direct_done = std::make_shared<rt::Channel<double>>(16);
  std::shared_ptr<rt::Channel<SinkReport>> sunk = std::make_shared<rt::Channel<SinkReport>>(16);
  bool failed = false;

  explicit Service(asio::io_context& i) : io(i) {}
  ~Service() {
    local_io.stop();
    local_thread.join();
  }

  unsigned short listen(std::function<awaitable<void>(tcp::socket)> handler) {
    auto& a = acceptors.emplace_back(
        std::make_unique<tcp::acceptor>(local_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    spawn_fn(a->get_executor(), [&a = *a, handler]() -> awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await a.async_accept(kTuple);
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

void print_latency(const char* what, int conns, std::vector<double> v, int failed) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  fmt::print("  {:<22} conns={:<4} p50={:8.1f}us p99={:8.1f}us (n={}){}\n", what, conns, at(0.5), at(0.99), v.size(),
             failed ? fmt::format(" FAILED on {} connections", failed) : "");
}

// The seconds of one direction's runs (negative: the run failed).
struct BulkTimes {
  double direct = -1, tcp = -1, http = -1;
};

void print_bulk(Service& svc, const char* title, const BulkTimes& t) {
  const double gib = double(g_bytes) / (1 << 30);
  fmt::print("  {}\n", title);
  auto line = [&](const char* what, double took) {
    if (took < 0) {
      svc.failed = true;
      fmt::print("    {:<22} FAILED (wrong byte count or broken connection)\n", what);
      return false;
    }
    fmt::print("    {:<22} {:7.3f}s  {:6.2f} GiB/s", what, took, gib / took);
    return true;
  };
  if (line("direct TLS stream", t.direct)) fmt::print("\n");
  for (auto [what, took] : {std::pair{"TCP ferrow", t.tcp}, std::pair{"HTTP ferrow (captured)", t.http}}) {
    if (!line(what, took)) continue;
    if (t.direct > 0) {
      const double ratio = t.direct / took;
      fmt::print("  {:.2f}x direct (goal >= {:.2f}x: {})", ratio, kThroughputGoal, verdict(ratio >= kThroughputGoal));
    }
    fmt::print("\n");
  }
  if (t.tcp > 0 && t.http > 0) {
    const double ratio = t.tcp / t.http;
    fmt::print("    HTTP/TCP ferrow        {:.2f}: capture costs {:.1f}% (goal < {:.0f}%: {})\n", ratio,
               (1 - ratio) * 100, kCaptureCostGoal * 100, verdict(1 - ratio < kCaptureCostGoal));
  }
}

awaitable<void> service_main(Service& svc) {
  // Local services.
  const auto source_port = svc.listen([](tcp::socket s) -> awaitable<void> { co_await pour(s, g_bytes); });
  const auto http_source_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    const std::string request = co_await read_head(s, carry);
    if (request.empty()) co_return;
    const std::string head = response_head(g_bytes);
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    co_await pour(s, g_bytes);
  });
  const auto sink_port = svc.listen([&svc](tcp::socket s) -> awaitable<void> {
    const auto got = co_await drain(s, g_bytes);
    co_await svc.sunk->send({Clock::now(), got});
  });
  const auto http_sink_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    const std::string request = co_await read_head(s, carry);
    if (request.empty()) co_return;
    const std::size_t in_head = std::min(carry.size(), g_bytes);
    const std::size_t got = in_head + co_await drain(s, g_bytes - in_head);
    if (got != g_bytes) co_return;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(kUploadAnswer), kTuple);
    if (!ec) co_await drain(s, kToEnd);  // until the public client has gone
  });
  const auto small_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    for (;;) {
      const std::string head = co_await read_head(s, carry);
      if (head.empty()) co_return;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(kSmallResponse), kTuple);
      if (ec) co_return;
    }
  });
  const auto echo_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
      if (wec) co_return;
    }
  });
  // The baselines: direct TLS streams to and from the client process, served
  // on the edge's thread, as the public side of the ferrow runs is.
  svc.edge = std::make_unique<Edge>();
  svc.direct_in = std::make_unique<test::TlsTestServer>(
      svc.edge->io.get_executor(), test::TestPki::shared().server, [&svc](test::ServerStream& s) -> awaitable<void> {
        const auto t0 = Clock::now();
        const auto got = co_await drain(s, g_bytes);
        co_await svc.direct_done->send(got == g_bytes ? seconds_since(t0) : -1);
      });
  svc.direct_out = std::make_unique<test::TlsTestServer>(
      svc.edge->io.get_executor(), test::TestPki::shared().server, [&svc](test::ServerStream& s) -> awaitable<void> {
        // Our close_notify follows the data at once (not held back by Nagle).
        boost::system::error_code ignored;
        s.lowest_layer().set_option(tcp::no_delay(true), ignored);
        const auto t0 = Clock::now();
        const auto sent = co_await pour(s, g_bytes);
        // Our close_notify, then the client's: it has read everything.
        co_await s.async_shutdown(kTuple);
        co_await svc.direct_done->send(sent == g_bytes ? seconds_since(t0) : -1);
      });
  svc.pipe.send(fmt::format("ports {} {} {} {} {} {} {} {} {}", svc.edge->fake.port(), svc.direct_in->port(),
                            svc.direct_out->port(), source_port, http_source_port, sink_port, http_sink_port,
                            small_port, echo_port));

  // ---- bulk ----
  Edge& edge = *svc.edge;
  auto download = [&](const char* url, bool http) -> awaitable<double> {
    svc.spawn(1);
    co_return co_await on_edge(edge, [url, http](Edge& e) -> awaitable<double> {
      co_await wait_registered(e);
      auto conn = co_await take(e);
      const auto t0 = Clock::now();
      std::string first;
      if (http) first = kBulkRequest;
      co_await start_public(*conn, url, first);
      const std::size_t expect = g_bytes + (http ? response_head(g_bytes).size() : 0);
      const auto got = co_await drain(conn->stream(), expect);
      const double took = seconds_since(t0);
      conn->abort();
      co_return got == expect ? took : -1;
    });
  };
  auto upload_tcp = [&]() -> awaitable<double> {
    svc.spawn(1);
    const auto t0 = co_await on_edge(edge, [](Edge& e) -> awaitable<Clock::time_point> {
      co_await wait_registered(e);
      auto conn = co_await take(e);
      const auto t0 = Clock::now();
      std::string first(std::min(kChunk, g_bytes), 'x');
      const std::size_t rest = g_bytes - first.size();
      co_await start_public(*conn, kTcpUpload, first);
      co_await pour(conn->stream(), rest);
      co_await drain(conn->stream(), kToEnd);  // the sink closes, then the data connection
      conn->abort();
      co_return t0;
    });
    // Timed to the moment the sink has every byte.
    const auto sunk = co_await svc.sunk->receive();
    co_return sunk->got == g_bytes ? std::chrono::duration<double>(sunk->at - t0).count() : -1;
  };
  auto upload_http = [&]() -> awaitable<double> {
    svc.spawn(1);
    co_return co_await on_edge(edge, [](Edge& e) -> awaitable<double> {
      co_await wait_registered(e);
      auto conn = co_await take(e);
      const auto t0 = Clock::now();
      const std::size_t body_first = std::min(kChunk, g_bytes);
      std::string first =
          fmt::format("POST /upload HTTP/1.1\r\nHost: upload.ferrows.test\r\nContent-Length: {}\r\n\r\n", g_bytes);
      first.append(body_first, 'x');
      co_await start_public(*conn, kHttpUpload, first);
      co_await pour(conn->stream(), g_bytes - body_first);
      std::string answer(kUploadAnswer.size(), '\0');
      auto [ec, n] = co_await asio::async_read(conn->stream(), asio::buffer(answer), kTuple);
      const double took = seconds_since(t0);
      conn->abort();
      co_return !ec && answer == kUploadAnswer ? took : -1;
    });
  };
  // "direct_send": the client process writes, direct_in times; "direct_receive":
  // direct_out writes and times, the client process reads and says how much.
  auto direct_run = [&](const char* cmd) -> awaitable<double> {
    svc.pipe.send(cmd);
    const auto took = co_await svc.direct_done->receive();
    const std::string reply = svc.pipe.receive();
    if (reply != "ok" && reply != fmt::format("got {}", g_bytes)) co_return -1;
    co_return took.value_or(-1);
  };
  // Two direct runs, the faster counts: one before each ferrow run.
  auto bulk_direction = [&](const char* direct_cmd, auto tcp_run, auto http_run) -> awaitable<BulkTimes> {
    BulkTimes t;
    const double d1 = co_await direct_run(direct_cmd);
    t.tcp = co_await tcp_run();
    const double d2 = co_await direct_run(direct_cmd);
    t.http = co_await http_run();
    t.direct = d1 < 0 || d2 < 0 ? -1 : std::min(d1, d2);
    co_return t;
  };
  if (phase("bulk") || phase("download") || phase("upload")) {
    fmt::print("bulk: {} bytes each run\n", g_bytes);
    std::fflush(stdout);
    if (phase("bulk") || phase("download")) {
      const auto down = co_await bulk_direction(
          "direct_send", [&] { return download(kTcpDownload, false); }, [&] { return download(kHttpDownload, true); });
      print_bulk(svc, "download: local service -> data connection -> public client", down);
      std::fflush(stdout);
    }
    if (phase("bulk") || phase("upload")) {
      const auto up = co_await bulk_direction("direct_receive", upload_tcp, upload_http);
      print_bulk(svc, "upload: public client -> data connection -> local sink", up);
      std::fflush(stdout);
    }
  }

  // ---- latency ----
  if (phase("latency")) {
    fmt::print("latency: {} small requests per connection\n", g_requests);
    // A named array: GCC 12 does not keep a braced list's array alive across
    // the loop body's suspensions.
    static constexpr int kConcurrency[] = {1, 64, 512};
    for (int conns : kConcurrency) {
      // Through the ferrow: one data connection per public connection, all
      // registered before the first request.
      svc.spawn(conns);
      auto through = std::make_shared<std::vector<double>>();
      auto run = [conns, through](Edge& e) -> awaitable<int> {
        co_await wait_registered(e);
        auto finished = std::make_shared<rt::Channel<bool>>(conns);
        for (int c = 0; c < conns; ++c) {
          auto conn = co_await take(e);
          spawn_fn(e.io.get_executor(), [conn, finished, through]() -> awaitable<void> {
            bool ok = true;
            try {
              co_await start_public(*conn, kHttpSmall, kSmallRequest);
              co_await small_client(conn->stream(), g_requests, *through, true);
            } catch (const std::exception&) {
              ok = false;
            }
            conn->abort();
            co_await finished->send(ok);
          });
        }
        int failed = 0;
        for (int c = 0; c < conns; ++c) failed += *co_await finished->receive() ? 0 : 1;
        co_return failed;
      };
      const int failed = co_await on_edge(edge, run);
      print_latency("HTTP ferrow", conns, *through, failed);
      // Direct to the local service.
      std::vector<std::vector<double>> direct(conns);
      auto finished = std::make_shared<rt::Channel<bool>>(conns);
      for (int c = 0; c < conns; ++c) {
        spawn_fn(edge.io.get_executor(), [&direct, c, finished, small_port]() -> awaitable<void> {
          bool ok = true;
          try {
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), small_port),
                                     asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            co_await small_client(s, g_requests, direct[c], false);
          } catch (const std::exception&) {
            ok = false;
          }
          co_await finished->send(ok);
        });
      }
      int direct_failed = 0;
      for (int c = 0; c < conns; ++c) direct_failed += *co_await finished->receive() ? 0 : 1;
      std::vector<double> all;
      for (auto& v : direct) all.insert(all.end(), v.begin(), v.end());
      print_latency("direct to local", conns, all, direct_failed);
      if (failed || direct_failed) svc.failed = true;
      std::fflush(stdout);
    }
  }

  // ---- memory ----
  svc.close_all();
  co_await svc.settle();
  auto measure = [&](const char* what, int k, bool active) -> awaitable<void> {
    svc.pipe.send("baseline");
    (void)svc.pipe.receive();
    svc.spawn(k);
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
  if (phase("memory")) {
    fmt::print("memory (client process, resident):\n");
    std::fflush(stdout);
    co_await measure("idle", 1000, false);
    co_await measure("active", 1000, true);
    co_await measure("active", g_conns, true);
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
                 small = 0, echo = 0;
  ports >> word >> edge >> direct_in >> direct_out >> source >> http_source >> sink >> http_sink >> small >> echo;
  if (!ports) return 1;

  auto state = std::make_shared<state::ClientState>("disabled");
  auto local = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p); };
  state->insert_ferrow(kTcpDownload, {kTcpDownload, local(source), "tcp"});
  state->insert_ferrow(kHttpDownload, {kHttpDownload, local(http_source), "https"});
  state->insert_ferrow(kTcpUpload, {kTcpUpload, local(sink), "tcp"});
  state->insert_ferrow(kHttpUpload, {kHttpUpload, local(http_sink), "https"});
  state->insert_ferrow(kHttpSmall, {kHttpSmall, local(small), "https"});
  state->insert_ferrow(kTcpEcho, {kTcpEcho, local(echo), "tcp"});
  auto tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
  client::DataConnectionInputs inputs;
  inputs.server_addr = local(edge);
  inputs.server_name = kServerName;
  inputs.client_id = "bench";
  inputs.control_uuid = "bench-session";
  inputs.tls = tls;
  inputs.state = state;

  auto connections = std::make_unique<client::DataConnections>();
  long baseline = 0;
  for (;;) {
    const std::string cmd = pipe.receive();
    if (cmd.empty() || cmd == "quit") break;
    if (cmd.rfind("spawn ", 0) == 0) {
      const int k = std::stoi(cmd.substr(6));
      for (int i = 0; i < k; ++i) connections->spawn(io.get_executor(), inputs);
    } else if (cmd == "direct_send") {
      std::promise<void> done;
      spawn_fn(asio::make_strand(io), [&]() -> awaitable<void> {
        const std::string no_proxy, addr = local(direct_in), name = kServerName;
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
    } else if (cmd == "direct_receive") {
      std::promise<std::size_t> done;
      spawn_fn(asio::make_strand(io), [&]() -> awaitable<void> {
        std::size_t got = 0;
        const std::string no_proxy, addr = local(direct_out), name = kServerName;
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
      connections = std::make_unique<client::DataConnections>();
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
      const long now = rss_kib();
      const double each = double(now - baseline) / k;
      fmt::print("  {:<7} {:>5} data connections: {:8.1f} KiB each ({} KiB in all, {} open", what, k, each,
                 now - baseline, connections->active());
      if (active) {
        fmt::print(", {} of {} echoed; goal <= {:.0f} KiB: {}", answered, k, kActiveKiBGoal,
                   verdict(each <= kActiveKiBGoal));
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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bytes") g_bytes = std::stoull(argv[i + 1]);
    if (a == "--requests") g_requests = std::stoi(argv[i + 1]);
    if (a == "--conns") g_conns = std::stoi(argv[i + 1]);
    if (a == "--chunk") kChunk = std::stoull(argv[i + 1]);
    if (a == "--phases") g_phases = argv[i + 1];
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
  (void)test::TestPki::shared();  // one CA for both processes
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
