// Data connection benchmarks on loopback, run by hand from a release build:
//
//   build/bench/ferrows_dataconn_bench [--bytes N] [--requests R] [--conns K] [--chunk W]
//                                      [--phases bulk,latency,memory]
//
// W is the write size of the local sources and the direct stream (64 KiB);
// the data connection itself always copies through 8 KiB buffers.
//
// Two processes: the "service" process (forked first) plays the edge server
// with its public clients and the local services; the "client" process runs
// the data connections, exactly as the program does. The service drives the
// runs over a pipe and measures throughput and latency on its own clock; the
// client measures its own memory, undisturbed by the service's.
//
//   bulk      N bytes from a local service to a public client through a TCP
//             ferrow and through an HTTP ferrow (captured), each beside a
//             direct TLS stream of N bytes; printed as ratios.
//   latency   small HTTP requests, p50/p99, through an HTTP ferrow at 1, 64
//             and 512 concurrent connections, beside the same requests sent
//             straight to the local service.
//   memory    resident memory per idle (registered) and per active (spliced)
//             data connection, and K concurrent active ones (default 5000).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/data_conn.hpp"
#include "conn/connect.hpp"
#include "conn/tls/settings.hpp"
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
std::size_t kChunk = 64 * 1024;

const char* const kTcpBulk = "tcp://bulk.ferrows.test:1";
const char* const kHttpBulk = "https://bulk.ferrows.test";
const char* const kHttpSmall = "https://small.ferrows.test";
const char* const kTcpEcho = "tcp://echo.ferrows.test:2";

std::size_t g_bytes = 1ull << 30;
int g_requests = 200;
int g_conns = 5000;
std::string g_phases = "bulk,latency,memory";
bool phase(const char* name) { return g_phases.find(name) != std::string::npos; }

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

std::string frame_of(const std::string& body) {
  std::string out(8, '\0');
  std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + body;
}
std::string start_proxy(const std::string& url) {
  return frame_of(nlohmann::json{{"Type", "StartProxy"}, {"Payload", {{"Url", url}, {"ClientAddr", "198.51.100.1:1"}}}}
                      .dump());
}

template <class Stream>
awaitable<std::size_t> drain(Stream& s, std::size_t limit) {
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  while (got < limit) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got += n;
    if (ec) break;
  }
  co_return got;
}

template <class Stream>
awaitable<void> pour(Stream& s, std::size_t total) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(kChunk, total - sent);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (ec) co_return;
    sent += w;
  }
}

// ================= the service process =================

using Script = std::function<awaitable<void>(test::ServerStream&)>;
using Assignments = rt::Channel<Script>;

struct Service {
  asio::io_context& io;
  Pipe pipe;
  // Scripts for the next data connections; replaced (the old one closed, so
  // its waiting connections end) between phases.
  std::mutex assignments_mutex;
  std::shared_ptr<Assignments> assignments_ = std::make_shared<Assignments>(100000);
  std::shared_ptr<Assignments> assignments() {
    std::lock_guard g(assignments_mutex);
    return assignments_;
  }
  void renew_assignments() {
    std::lock_guard g(assignments_mutex);
    assignments_->close();
    assignments_ = std::make_shared<Assignments>(100000);
  }
  std::atomic<int> registered{0};
  std::unique_ptr<test::TlsTestServer> edge, direct;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<rt::Channel<double>> done = std::make_shared<rt::Channel<double>>(100000);
  Clock::time_point direct_start;

  explicit Service(asio::io_context& i) : io(i) {}

  unsigned short listen(std::function<awaitable<void>(tcp::socket)> handler) {
    auto& a = acceptors.emplace_back(
        std::make_unique<tcp::acceptor>(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    spawn_fn(a->get_executor(), [&a = *a, handler]() -> awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await a.async_accept(asio::make_strand(a.get_executor()), kTuple);
        if (ec) co_return;
        s.set_option(tcp::no_delay(true));
        asio::co_spawn(s.get_executor(), handler(std::move(s)), asio::detached);
      }
    });
    return a->local_endpoint().port();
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

void print_latency(const char* what, int conns, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  fmt::print("  {:<22} conns={:<4} p50={:8.1f}us p99={:8.1f}us (n={})\n", what, conns, at(0.5), at(0.99), v.size());
}

awaitable<void> service_main(Service& svc) {
  auto ex = co_await asio::this_coro::executor;
  // Local services.
  const auto source_port = svc.listen([](tcp::socket s) -> awaitable<void> { co_await pour(s, g_bytes); });
  const auto http_source_port = svc.listen([](tcp::socket s) -> awaitable<void> {
    std::string carry;
    co_await read_head(s, carry);
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", g_bytes);
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    co_await pour(s, g_bytes);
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
      co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
    }
  });
  // The edge: every data connection registers, then takes the next script.
  svc.edge = std::make_unique<test::TlsTestServer>(
      asio::make_strand(svc.io), test::TestPki::shared().server, [&svc](test::ServerStream& s) -> awaitable<void> {
        unsigned char len[8];
        co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
        std::string body(n, '\0');
        co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
        ++svc.registered;
        auto queue = svc.assignments();
        auto script = co_await queue->receive();
        if (script) co_await (*script)(s);
      });
  // The baseline: a direct TLS stream from the client process.
  svc.direct = std::make_unique<test::TlsTestServer>(
      asio::make_strand(svc.io), test::TestPki::shared().server, [&svc](test::ServerStream& s) -> awaitable<void> {
        const auto t0 = Clock::now();
        const auto got = co_await drain(s, g_bytes);
        co_await svc.done->send(got == g_bytes ? seconds_since(t0) : -1);
      });
  svc.pipe.send(fmt::format("ports {} {} {} {} {} {}", svc.edge->port(), svc.direct->port(), source_port,
                            http_source_port, small_port, echo_port));

  auto wait_registered = [&](int n) -> awaitable<void> {
    asio::steady_timer t(ex);
    while (svc.registered.load() < n) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  int spawned = 0;
  auto spawn = [&](int k) { svc.pipe.send(fmt::format("spawn {}", k)); spawned += k; };

  // ---- bulk ----
  auto bulk_through = [&](const std::string& url, bool http) -> awaitable<double> {
    spawn(1);
    Script script = [&svc, url, http](test::ServerStream& s) -> awaitable<void> {
      const auto t0 = Clock::now();
      std::string first = start_proxy(url);
      if (http) first += "GET /big HTTP/1.1\r\nHost: bulk.ferrows.test\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
      const std::size_t expect = g_bytes + (http ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", g_bytes).size() : 0);
      const auto got = co_await drain(s, expect);
      co_await svc.done->send(got == expect ? seconds_since(t0) : -1);
    };
    auto queue = svc.assignments();
    co_await queue->send(std::move(script));
    const auto took = co_await svc.done->receive();
    co_return took.value_or(-1);
  };
  auto direct_run = [&]() -> awaitable<double> {
    svc.pipe.send("direct");
    const auto took = co_await svc.done->receive();
    co_return took.value_or(-1);
  };
  const double gib = double(g_bytes) / (1 << 30);
  if (phase("bulk")) {
  fmt::print("bulk: {} bytes local service -> public client\n", g_bytes);
  const double d1 = co_await direct_run();
  const double tcp_t = co_await bulk_through(kTcpBulk, false);
  const double d2 = co_await direct_run();
  const double http_t = co_await bulk_through(kHttpBulk, true);
  const double direct_t = std::min(d1, d2);
  fmt::print("  direct TLS stream      {:7.3f}s  {:6.2f} GiB/s\n", direct_t, gib / direct_t);
  fmt::print("  TCP ferrow             {:7.3f}s  {:6.2f} GiB/s  ratio to direct {:.2f}\n", tcp_t, gib / tcp_t,
             direct_t / tcp_t);
  fmt::print("  HTTP ferrow (captured) {:7.3f}s  {:6.2f} GiB/s  ratio to direct {:.2f}, to TCP ferrow {:.2f}\n", http_t,
             gib / http_t, direct_t / http_t, tcp_t / http_t);
  }

  // ---- latency ----
  if (phase("latency")) {
  fmt::print("latency: {} small requests per connection\n", g_requests);
  for (int conns : {1, 64, 512}) {
    std::vector<std::vector<double>> per(conns);
    // Through the ferrow: one data connection per public connection.
    co_await wait_registered(spawned);
    spawn(conns);
    auto finished = std::make_shared<rt::Channel<int>>(conns);
    auto queue = svc.assignments();
    for (int c = 0; c < conns; ++c) {
      Script script = [&per, c, finished](test::ServerStream& s) -> awaitable<void> {
        const std::string first = start_proxy(kHttpSmall) + kSmallRequest;
        co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
        co_await small_client(s, g_requests, per[c], true);
        co_await finished->send(1);
      };
      co_await queue->send(std::move(script));
    }
    for (int c = 0; c < conns; ++c) co_await finished->receive();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    print_latency("HTTP ferrow", conns, all);
    // Direct to the local service.
    std::vector<std::vector<double>> direct(conns);
    for (int c = 0; c < conns; ++c) {
      spawn_fn(asio::make_strand(svc.io), [&direct, c, finished, small_port]() -> awaitable<void> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), small_port), asio::use_awaitable);
        s.set_option(tcp::no_delay(true));
        co_await small_client(s, g_requests, direct[c], false);
        co_await finished->send(1);
      });
    }
    for (int c = 0; c < conns; ++c) co_await finished->receive();
    all.clear();
    for (auto& v : direct) all.insert(all.end(), v.begin(), v.end());
    print_latency("direct to local", conns, all);
  }
  }

  // ---- memory ----
  svc.pipe.send("close_all");
  (void)svc.pipe.receive();
  auto measure = [&](const std::string& what, int k, bool active) -> awaitable<void> {
    svc.renew_assignments();
    svc.registered = 0;
    svc.pipe.send("baseline");
    (void)svc.pipe.receive();
    svc.pipe.send(fmt::format("spawn {}", k));
    co_await wait_registered(k);
    if (active) {
      auto echoed = std::make_shared<rt::Channel<int>>(k);
      auto queue = svc.assignments();
      for (int i = 0; i < k; ++i) {
        Script script = [echoed](test::ServerStream& s) -> awaitable<void> {
          const std::string first = start_proxy(kTcpEcho) + "hello";
          co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
          char back[5];
          co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
          co_await echoed->send(1);
          co_await drain(s, 1);  // held open until the client closes
        };
        co_await queue->send(std::move(script));
      }
      for (int i = 0; i < k; ++i) co_await echoed->receive();
    }
    svc.pipe.send(fmt::format("measure {} {}", what, k));
    (void)svc.pipe.receive();
    svc.pipe.send("close_all");
    (void)svc.pipe.receive();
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

  unsigned short edge, direct, source, http_source, small, echo;
  std::sscanf(pipe.receive().c_str(), "ports %hu %hu %hu %hu %hu %hu", &edge, &direct, &source, &http_source, &small,
              &echo);
  auto state = std::make_shared<client::ClientState>("disabled");
  auto local = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p); };
  state->insert_ferrow(kTcpBulk, {kTcpBulk, local(source), "tcp"});
  state->insert_ferrow(kHttpBulk, {kHttpBulk, local(http_source), "https"});
  state->insert_ferrow(kHttpSmall, {kHttpSmall, local(small), "https"});
  state->insert_ferrow(kTcpEcho, {kTcpEcho, local(echo), "tcp"});
  auto tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
  client::ProxyConnectionInputs inputs;
  inputs.server_addr = local(edge);
  inputs.server_name = "edge.ferrows.test";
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
    } else if (cmd == "direct") {
      std::promise<void> done;
      spawn_fn(asio::make_strand(io), [&]() -> awaitable<void> {
        const std::string addr = local(direct);
        auto s = co_await conn::connect_server("", addr, "edge.ferrows.test", *tls);
        if (s) {
          co_await pour(*s, g_bytes);
          co_await s->async_shutdown_send(kTuple);
          co_await drain(*s, 1);
        }
        done.set_value();
      });
      done.get_future().wait();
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
      int k = 0;
      std::sscanf(cmd.c_str(), "measure %31s %d", what, &k);
      const long now = rss_kib();
      fmt::print("  {:<7} {:>5} data connections: {:8.1f} KiB each ({} KiB in all, {} active)\n", what, k,
                 double(now - baseline) / k, now - baseline, connections->active());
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "client process failed: " << status << "\n";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "failed: " << e.what() << "\n";
      return 1;
    }
  }
  return 0;
}
