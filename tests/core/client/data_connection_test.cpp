// Data connections end to end on loopback: a small TLS "edge" accepts the
// data connection, checks its registration, hands it a public connection with
// StartProxy (the public client's first bytes in the same write) and then
// plays the public client; a plain TCP service plays the local service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "async_test.hpp"
#include "base/log.hpp"
#include "client/data_conn.hpp"
#include "conn/happy/resolver.hpp"
#include "conn/tls/settings.hpp"
#include "fake_edge.hpp"
#include "local_service.hpp"
#include "log_capture.hpp"
#include "net_fixtures.hpp"
#include "rt/channel.hpp"
#include "rt/loop_pool.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace ferrows::client {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::LocalService;
using test::random_bytes;
using test::read_to_end;
using test::ServerStream;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the data connections log while it lives.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture("ferows_core::client::model", spdlog::level::debug) {}
};

// Runs `body` on a strand of an io_context served by three threads, as the
// program's runtime is; the data connections' tasks get the whole context.
void run_runtime(std::function<awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Awaits `op` for at most `limit`; past it the test fails with `what()`, so a
// stall says where it stopped rather than running into the test's own limit.
template <class T>
awaitable<T> within(awaitable<T> op, std::chrono::seconds limit, std::function<std::string()> what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (done.index() == 1) throw std::runtime_error(what() + ": no end after " + std::to_string(limit.count()) + "s");
  if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(done));
}

// StartProxy as the edge writes it, by hand.
std::string start_proxy(const std::string& url, const std::string& client_addr = "203.0.113.9:40000") {
  return test::edge_frame(test::edge::start_proxy(url, client_addr));
}

using Script = std::function<awaitable<void>(ServerStream&)>;

// The edge side of data connections: reads the registration frame, then runs
// the public client's script. `finished` gets one item per connection served.
// A connection can still be ending when the test drops its Edge (the client
// closed first), so what the connections touch lives as long as they do.
class Edge {
 public:
  Edge(asio::any_io_executor ex, Script script)
      : shared_(std::make_shared<Shared>(std::move(script))),
        server_(ex, test::TestPki::shared().server,
                [shared = shared_, finished = finished](ServerStream& s) -> awaitable<void> {
                  auto [reg, ok] = co_await read_registration(s);
                  shared->registrations.push_back(std::move(reg));
                  if (ok) co_await shared->script(s);
                  finished->try_send(1);
                }) {}

  unsigned short port() const { return server_.port(); }
  int connections() const { return server_.handshakes_completed(); }
  // RegProxy bodies, read after `finished`.
  const std::vector<std::string>& registrations() const { return shared_->registrations; }

  const std::shared_ptr<rt::Channel<int>> finished = std::make_shared<rt::Channel<int>>(16);

 private:
  struct Shared {
    explicit Shared(Script s) : script(std::move(s)) {}
    Script script;
    std::vector<std::string> registrations;
  };
  static awaitable<std::pair<std::string, bool>> read_registration(ServerStream& s) {
    auto body = co_await test::read_edge_frame(s);
    if (!body) co_return std::pair{std::string("no frame"), false};
    co_return std::pair{std::move(*body), true};
  }
  std::shared_ptr<Shared> shared_;
  test::TlsTestServer server_;
};

awaitable<void> echo(tcp::socket& s) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
    if (wec) break;
  }
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

constexpr const char* kTcpUrl = "tcp://7.tcp.ferrows.test:12345";
constexpr const char* kHttpUrl = "https://demo.ferrows.test";

std::shared_ptr<state::ClientState> state_with(const std::string& url, const std::string& local_addr,
                                        const std::string& protocol) {
  auto state = std::make_shared<state::ClientState>("disabled");
  state->insert_ferrow(url, state::EstablishedFerrow{url, local_addr, protocol});
  return state;
}

DataConnectionInputs inputs_for(unsigned short edge_port, std::shared_ptr<state::ClientState> state) {
  DataConnectionInputs in;
  in.server_addr = "127.0.0.1:" + std::to_string(edge_port);
  in.server_name = "edge.ferrows.test";
  in.client_id = "client-7";
  in.control_uuid = "uuid-42";
  in.tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
  in.state = std::move(state);
  return in;
}
DataConnectionInputs inputs_for(const Edge& edge, std::shared_ptr<state::ClientState> state) {
  return inputs_for(edge.port(), std::move(state));
}

// Starts `count` data connections to `edge` at once; each channel gets a
// value when its connection has ended.
std::vector<std::shared_ptr<rt::Channel<int>>> start_connections(asio::any_io_executor io, const Edge& edge,
                                                                 const std::shared_ptr<state::ClientState>& state,
                                                                 int count) {
  std::vector<std::shared_ptr<rt::Channel<int>>> done;
  for (int c = 0; c < count; ++c) {
    auto finished = std::make_shared<rt::Channel<int>>(1);
    asio::co_spawn(asio::make_strand(io), run_data_connection(io, inputs_for(edge, state)),
                   [finished](std::exception_ptr) { finished->try_send(1); });
    done.push_back(std::move(finished));
  }
  return done;
}

// The descriptor of the socket at the other end of an accepted loopback
// connection (one this process opened), found among the process's
// descriptors by its address; -1 (and a failure) when there is none.
int peer_fd(tcp::socket& accepted) {
  const tcp::endpoint peer = accepted.remote_endpoint();
  for (int fd = 0; fd < 65536; ++fd) {
    tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0 || len > local.capacity()) continue;
    if (local.data()->sa_family != AF_INET && local.data()->sa_family != AF_INET6) continue;
    local.resize(len);
    if (local == peer) return fd;
  }
  ADD_FAILURE() << "no socket of this process at " << peer;
  return -1;
}

// Whether that socket has TCP_NODELAY set.
bool peer_has_no_delay(tcp::socket& accepted) {
  int on = 0;
  socklen_t size = sizeof on;
  const int fd = peer_fd(accepted);
  return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

// The registration frame, length and body, reaches the edge whole in one TLS
// read; the connection to the edge and the one to the local service both
// have TCP_NODELAY set.
TEST(DataConnection, RegistrationLeavesWholeAndBothSocketsSendAtOnce) {
  std::string first_read;
  bool edge_no_delay = false;
  bool local_no_delay = false;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      // The client sets the option once its connect completes, which may be
      // after this accept: ask once its first byte has arrived.
      char first = 0;
      co_await asio::async_read(s, asio::buffer(&first, 1), kTuple);
      local_no_delay = peer_has_no_delay(s);
      co_await asio::async_write(s, asio::buffer(&first, 1), kTuple);
      co_await echo(s);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    test::TlsTestServer edge(asio::make_strand(io), test::TestPki::shared().server,
                             [&](ServerStream& s) -> awaitable<void> {
                               edge_no_delay = peer_has_no_delay(s.next_layer());
                               std::vector<char> buf(64 * 1024);
                               auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
                               first_read.assign(buf.data(), n);
                               co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "x"), kTuple);
                               char back = 0;
                               co_await asio::async_read(s, asio::buffer(&back, 1), kTuple);
                               co_await s.async_shutdown(kTuple);
                             });
    co_await run_data_connection(io, inputs_for(edge.port(), state));
  });
  const std::string body = R"({"Payload":{"ClientId":"client-7","ControlUUID":"uuid-42"},"Type":"RegProxy"})";
  std::string length(8, '\0');
  length[0] = static_cast<char>(body.size());
  ASSERT_EQ(first_read.size(), 8 + body.size());
  EXPECT_EQ(first_read.substr(0, 8), length);
  EXPECT_EQ(nlohmann::json::parse(first_read.substr(8)), nlohmann::json::parse(body));
  EXPECT_TRUE(edge_no_delay);
  EXPECT_TRUE(local_no_delay);
}

// Every byte both ways, the first ones riding with StartProxy; the public
// client's clean close travels to the local service and the local service's
// close back as close_notify. Small and multi-megabyte payloads.
TEST(DataConnection, TcpFerrowCarriesEveryByteBothWays) {
  for (std::size_t size : {std::size_t{5}, std::size_t{6'000'000}}) {
    SCOPED_TRACE(size);
    LogCapture logs;
    const std::string payload = random_bytes(size);
    std::string echoed;
    error_code shutdown_result = asio::error::fault;
    run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      LocalService local(asio::make_strand(io), echo);
      auto state = state_with(kTcpUrl, local.addr(), "tcp");
      Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
        const std::size_t first = std::min<std::size_t>(payload.size(), 1000);
        auto writer = [&]() -> awaitable<void> {
          co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + payload.substr(0, first)),
                                     asio::use_awaitable);
          co_await asio::async_write(s, asio::buffer(payload.data() + first, payload.size() - first),
                                     asio::use_awaitable);
        };
        auto reader = [&]() -> awaitable<void> {
          echoed.resize(payload.size());
          co_await asio::async_read(s, asio::buffer(echoed), asio::use_awaitable);
        };
        co_await (writer() && reader());
        // Sends close_notify and waits for the answering one.
        std::tie(shutdown_result) = co_await s.async_shutdown(kTuple);
      });
      const auto changes = state->change_counter();
      co_await run_data_connection(io, inputs_for(edge, state));
      co_await edge.finished->receive();

      EXPECT_EQ(edge.registrations().size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(edge.registrations().at(0)),
                nlohmann::json::parse(R"({"Type":"RegProxy","Payload":{"ClientId":"client-7","ControlUUID":"uuid-42"}})"));
      EXPECT_EQ(state->bytes_in.load(), size);
      EXPECT_EQ(state->bytes_out.load(), size);
      EXPECT_EQ(state->connections.load(), 1u);
      EXPECT_EQ(state->change_counter(), changes + 2);  // local side opened, splice ended
    });
    EXPECT_TRUE(echoed == payload) << "echoed bytes differ";
    EXPECT_FALSE(shutdown_result) << shutdown_result.message();
    EXPECT_THAT(logs.text(), HasSubstr("proxy done: in=" + std::to_string(size) + ", out=" + std::to_string(size)));
  }
}

// A local service that sends a burst: the data connection gathers its reads
// into full TLS records (16 KiB of plaintext, the most a record carries), so
// the public side reads the answer in 16 KiB pieces and never more.
TEST(DataConnection, BurstLeavesInFullRecords) {
  const std::string payload = random_bytes(1 << 20);
  std::vector<std::size_t> reads;
  std::string got;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(payload), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      co_await read_to_end(s);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl)), asio::use_awaitable);
      // One TLS read returns one record's plaintext.
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (n > 0) reads.push_back(n);
        got.append(buf.data(), n);
        if (ec) break;
      }
      co_await s.async_shutdown(kTuple);
    });
    co_await run_data_connection(io, inputs_for(edge, state));
    co_await edge.finished->receive();
  });
  EXPECT_TRUE(got == payload) << "carried bytes differ";
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), 16384u);
  // A burst mostly fills whole records; a short one only where the source ran dry.
  const auto full = std::count(reads.begin(), reads.end(), std::size_t{16384});
  EXPECT_GE(full * 2, static_cast<long>(reads.size())) << "of " << reads.size() << " records";
}

// Readers slower than their sources on both sides: the data connection waits
// on full sockets in both directions, keeping only what is still to go while
// it waits, and every byte arrives intact and in order.
TEST(DataConnection, SlowReadersOnBothSidesGetEveryByte) {
  const std::string up = random_bytes(8'000'000), down = random_bytes(8'000'000);
  std::string local_got, public_got;
  // Reads in small pieces with pauses through a small receive buffer, so the
  // data connection's sends fill the socket.
  auto slow_read = [](auto& s, std::size_t total) -> awaitable<std::string> {
    error_code ignored;
    s.lowest_layer().set_option(asio::socket_base::receive_buffer_size(128 * 1024), ignored);
    std::string got;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<char> buf(4096);
    while (got.size() < total) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      got.append(buf.data(), n);
      if (ec) break;
      if (got.size() % (64 * 1024) < n) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    co_return got;
  };
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      auto writer = [&]() -> awaitable<void> {
        co_await asio::async_write(s, asio::buffer(down), asio::use_awaitable);
      };
      auto reader = [&]() -> awaitable<void> { local_got = co_await slow_read(s, up.size()); };
      co_await (writer() && reader());
      s.shutdown(tcp::socket::shutdown_send);
      co_await read_to_end(s);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      auto writer = [&]() -> awaitable<void> {
        co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + up), asio::use_awaitable);
      };
      auto reader = [&]() -> awaitable<void> { public_got = co_await slow_read(s, down.size()); };
      co_await (writer() && reader());
      co_await s.async_shutdown(kTuple);
    });
    co_await run_data_connection(io, inputs_for(edge, state));
    co_await edge.finished->receive();
  });
  EXPECT_TRUE(local_got == up) << "local service got " << local_got.size() << " bytes, not the public client's";
  EXPECT_TRUE(public_got == down) << "public client got " << public_got.size() << " bytes, not the local service's";
}

// Many connections trading small messages at once on a runtime of several
// threads: each side waits for the next message between exchanges, and a
// read that waits may complete on another thread than the one that started
// it. Messages of up to a few KiB (some larger than what one waiting read
// takes) arrive intact and in order on every connection.
TEST(DataConnection, ManySmallExchangesArriveIntact) {
  constexpr int kConnections = 8;
  constexpr int kRounds = 150;
  std::atomic<int> intact{0};
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), echo);
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      std::mt19937 rng(std::random_device{}());
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl)), asio::use_awaitable);
      bool same = true;
      for (int round = 0; round < kRounds && same; ++round) {
        const std::string message = random_bytes(1 + rng() % 5000);
        std::string back(message.size(), '\0');
        co_await asio::async_write(s, asio::buffer(message), asio::use_awaitable);
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), kTuple);
        same = !ec && back == message;
      }
      if (same) ++intact;
      co_await s.async_shutdown(kTuple);
    });
    const auto done = start_connections(io, edge, state, kConnections);
    for (auto& d : done) co_await d->receive();
  });
  EXPECT_EQ(intact.load(), kConnections);
}

// The bytes queued in the socket at the other end of an accepted loopback
// connection (see peer_fd) and not yet received by the accepting side.
std::size_t peer_send_queue(tcp::socket& accepted) {
  int queued = 0;
  const int fd = peer_fd(accepted);
  return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

// Local services that stop reading while the public client keeps sending,
// with the system's default socket buffers: each connection takes from the
// edge only what its local socket accepts, and holds at most about one TLS
// record's worth (16 KiB) of what it has read; the rest waits in the kernel,
// which holds the edge back.
TEST(DataConnection, StalledLocalServiceHoldsAtMostARecord) {
  constexpr int kConnections = 4;
  std::vector<tcp::socket*> stalled;
  std::mutex stalled_mutex;
  std::size_t taken = 0, in_kernel = 0;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    auto release = std::make_shared<rt::Channel<int>>(kConnections);
    LocalService local(asio::make_strand(io), [&, release](tcp::socket& s) -> awaitable<void> {
      {
        std::lock_guard lock(stalled_mutex);
        stalled.push_back(&s);
      }
      co_await release->receive();  // reads nothing until then
      error_code ignored;
      s.close(ignored);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl)), asio::use_awaitable);
      const std::string chunk = random_bytes(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kTuple);
        if (ec) break;
      }
    });
    const auto done = start_connections(io, edge, state, kConnections);
    // Until every connection is stalled and nothing more moves for a while.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::uint64_t last = 0;
    for (int still = 0, rounds = 0; still < 10 && rounds < 400; ++rounds) {
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::use_awaitable);
      const std::uint64_t now = state->bytes_in.load();
      std::size_t n = 0;
      {
        std::lock_guard lock(stalled_mutex);
        n = stalled.size();
      }
      still = (now == last && n == kConnections) ? still + 1 : 0;
      last = now;
    }
    taken = state->bytes_in.load();
    {
      std::lock_guard lock(stalled_mutex);
      for (tcp::socket* s : stalled) {
        int unread = 0;
        if (::ioctl(s->native_handle(), SIOCINQ, &unread) == 0) in_kernel += static_cast<std::size_t>(unread);
        in_kernel += peer_send_queue(*s);
      }
    }
    for (int c = 0; c < kConnections; ++c) release->try_send(1);
    for (auto& d : done) co_await d->receive();
  });
  ASSERT_GE(taken, in_kernel);
  const std::size_t held = taken - in_kernel;
  EXPECT_LE(held, kConnections * (16u + 2u) * 1024) << "read from the edge " << taken << ", in the kernel " << in_kernel;
}

// The public client finishes first with a clean close: the local service
// sees the end of its input and may still answer; its answer is carried and
// the connection then closes cleanly both ways.
TEST(DataConnection, PublicSideClosesFirst) {
  LogCapture logs;
  std::string local_got;
  error_code public_shutdown = asio::error::fault;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      local_got = (co_await read_to_end(s)).first;
      co_await asio::async_write(s, asio::buffer(std::string("answer after end")), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "question"), asio::use_awaitable);
      // close_notify, then the peer's data and close_notify are awaited.
      std::tie(public_shutdown) = co_await s.async_shutdown(kTuple);
    });
    co_await run_data_connection(io, inputs_for(edge, state));
    co_await edge.finished->receive();
  });
  EXPECT_EQ(local_got, "question");
  EXPECT_THAT(logs.text(), HasSubstr("proxy done: in=8, out=16"));
}

// A public client that drops its TCP sending side without close_notify ends
// that direction with an error: it counts 0, the debug log says where it
// ended and why, and the local service still sees the end of its input. (TLS
// is broken after that, so nothing more reaches the public client.)
TEST(DataConnection, PublicTruncationCountsZero) {
  LogCapture logs;
  std::string local_got;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      local_got = (co_await read_to_end(s)).first;
      s.shutdown(tcp::socket::shutdown_send);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "question"), asio::use_awaitable);
      s.next_layer().shutdown(tcp::socket::shutdown_send);
      co_await read_to_end(s);
    });
    co_await run_data_connection(io, inputs_for(edge, state));
    co_await edge.finished->receive();
    EXPECT_EQ(state->bytes_in.load(), 8u);
  });
  EXPECT_EQ(local_got, "question");
  EXPECT_THAT(logs.text(), HasSubstr("debug copy public to local ended at peer read: stream truncated\n"));
  EXPECT_THAT(logs.text(), HasSubstr("proxy done: in=0, out=0"));
}

// A local service that resets its connection ends the local-to-public copy
// with an error, and the debug log says where and why.
TEST(DataConnection, LocalResetIsLoggedWithItsStep) {
  LogCapture logs;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      // Once the splice runs (its first byte is here): RST, not FIN.
      char first = 0;
      co_await asio::async_read(s, asio::buffer(&first, 1), kTuple);
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "x"), asio::use_awaitable);
      co_await read_to_end(s);
    });
    co_await run_data_connection(io, inputs_for(edge, state));
    co_await edge.finished->receive();
  });
  EXPECT_THAT(logs.text(), HasSubstr("debug copy local to public ended at wait: Connection reset by peer\n"));
  EXPECT_THAT(logs.text(), HasSubstr(", out=0\n"));
}

// The local service stops sending first: the public client sees the clean
// end at once and may still send within its grace period (made long here);
// the local service receives that and the end of it.
TEST(DataConnection, LocalSideClosesFirst) {
  LogCapture logs;
  std::string local_got, public_got;
  error_code public_end;
  auto local_done = std::make_shared<rt::Channel<int>>(1);
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(std::string("bye now")), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      local_got = (co_await read_to_end(s)).first;
      local_done->try_send(1);
    });
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl)), asio::use_awaitable);
      std::tie(public_got, public_end) = co_await read_to_end(s);
      co_await asio::async_write(s, asio::buffer(std::string("last words")), asio::use_awaitable);
      co_await s.async_shutdown(kTuple);
    });
    DataConnTimings timings;
    timings.after_local_done = 60s;
    co_await run_data_connection(io, inputs_for(edge, state), timings);
    co_await edge.finished->receive();
    co_await local_done->receive();  // the local service may still be reading
  });
  EXPECT_EQ(public_got, "bye now");
  EXPECT_EQ(public_end, asio::error::eof) << public_end.message();
  EXPECT_EQ(local_got, "last words");
  EXPECT_THAT(logs.text(), HasSubstr("proxy done: in=10, out=7"));
}

// When the grace runs out the other direction is cut off, and its count is
// what its tee had read, even though that never reached the other side.
TEST(DataConnection, GraceRunsOutEitherWay) {
  struct Case {
    const char* name;
    bool local_first;
    std::string expected_log;
  };
  const Case cases[] = {
      // The local service has finished; the public client sent "abc" that the
      // local service never reads and never closes.
      {"local first", true, "proxy done: in=3, out=5"},
      // The public client has finished; the local service sent "xyz" that
      // nobody reads and never closes.
      {"public first", false, "proxy done: in=4, out=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
      // Waits until the test's runtime is dropped.
      auto stall = []() -> awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(kTuple);
      };
      LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
        if (c.local_first) {
          co_await asio::async_write(s, asio::buffer(std::string("done!")), asio::use_awaitable);
          s.shutdown(tcp::socket::shutdown_send);
        } else {
          co_await asio::async_write(s, asio::buffer(std::string("xyz")), asio::use_awaitable);
        }
        co_await stall();  // never reads, never closes
      });
      auto state = state_with(kTcpUrl, local.addr(), "tcp");
      Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
        co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + (c.local_first ? "abc" : "ping")),
                                   asio::use_awaitable);
        if (c.local_first) {
          co_await read_to_end(s);
          co_await stall();  // keeps the public side open and silent
        } else {
          co_await s.async_shutdown(kTuple);  // ends when the data connection goes
        }
      });
      DataConnTimings timings;
      timings.after_local_done = 50ms;
      timings.after_public_done = 50ms;
      co_await run_data_connection(io, inputs_for(edge, state), timings);
    });
    EXPECT_THAT(logs.text(), HasSubstr(c.expected_log));
  }
}

// A resolver that knows no address for any name.
class EmptyResolver : public conn::Resolver {
 public:
  awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string, std::string) override {
    co_return std::vector<tcp::endpoint>{};
  }
};

// The local service is not there: an HTTP ferrow answers with the 502 page,
// every "&", "<", ">" and '"' of the URL and address written as entities and
// the length exact; a TCP ferrow closes with no bytes.
TEST(DataConnection, LocalConnectFailure) {
  const std::string refused = "127.0.0.1:" + std::to_string(test::closed_port());
  const std::string hostile_url = R"(https://a&b<i>"q".ferrows.test)";
  const std::string hostile_addr = R"(x<&>"y:80)";
  auto page = [](const std::string& url, const std::string& addr) {
    return "<html><body style=\"background-color: #97a8b9\"><div style=\"margin:auto; width:400px;padding: 20px "
           "60px; background-color: #D3D3D3; border: 5px solid maroon;\"><h2>Ferrow " +
           url + " unavailable</h2><p>Unable to initiate connection to <strong>" + addr +
           "</strong>. A web server must be running on port <strong>" + addr +
           "</strong> to complete the ferrow.</p></div></body></html>";
  };
  struct Case {
    std::string protocol, url, local_addr, expected_page, expected_log;
  };
  const Case cases[] = {
      {"https", hostile_url, refused, page("https://a&amp;b&lt;i&gt;&quot;q&quot;.ferrows.test", refused),
       "warning failed to connect to " + refused + ": "},
      {"http", kHttpUrl, hostile_addr, page(kHttpUrl, "x&lt;&amp;&gt;&quot;y:80"),
       "warning failed to connect to " + hostile_addr + ": could not resolve to any address"},
      {"tcp", kTcpUrl, refused, "", "warning failed to connect to " + refused + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    LogCapture logs;
    std::string got;
    error_code end;
    run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
      auto state = state_with(c.url, c.local_addr, c.protocol);
      Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
        co_await asio::async_write(s, asio::buffer(start_proxy(c.url) + "GET / HTTP/1.1\r\n\r\n"), asio::use_awaitable);
        std::tie(got, end) = co_await read_to_end(s);
      });
      auto in = inputs_for(edge, state);
      in.connect.resolver = std::make_shared<EmptyResolver>();
      const auto changes = state->change_counter();
      co_await run_data_connection(io, std::move(in));
      co_await edge.finished->receive();
      EXPECT_EQ(state->change_counter(), changes);
      EXPECT_EQ(state->connections.load(), 0u);
    });
    if (c.expected_page.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got, "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(c.expected_page.size()) + "\r\n\r\n" + c.expected_page);
    }
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_THAT(logs.text(), HasSubstr(c.expected_log));
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("proxy done")));
  }
}

// Every way the opening can fail ends the connection with one debug line and
// never touches the local service.
TEST(DataConnection, OpeningFailures) {
  struct Case {
    const char* name;
    std::string edge_sends;  // nothing: the edge stays silent
    std::string expected_log;
  };
  const Case cases[] = {
      {"no StartProxy in time", "",
       "debug proxy error: proxy connection idle for 0s with no StartProxy; recycling it"},
      {"another message", test::edge_frame(test::edge::ping(5)),
       "debug proxy error: expected StartProxy, got: "},
      {"unknown URL", start_proxy("https://gone.ferrows.test") + "GET /",
       "debug proxy error: no ferrow for URL: https://gone.ferrows.test"},
      {"bad length", std::string(8, '\0'), "debug proxy error: invalid message size: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
      LocalService local(asio::make_strand(io), echo);
      auto state = state_with(kHttpUrl, local.addr(), "https");
      Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
        if (!c.edge_sends.empty()) co_await asio::async_write(s, asio::buffer(c.edge_sends), asio::use_awaitable);
        co_await read_to_end(s);
      });
      DataConnTimings timings;
      timings.start_proxy_wait = 100ms;
      co_await within(run_data_connection(io, inputs_for(edge, state), timings), 30s,
                      [&] { return std::string(c.name) + ": the data connection"; });
      co_await within(edge.finished->receive(), 30s, [&] {
        return std::string(c.name) + ": the edge's side (TLS handshakes completed: " +
               std::to_string(edge.connections()) + ")";
      });
      EXPECT_EQ(local.accepted(), 0);
    });
    EXPECT_THAT(logs.text(), HasSubstr(c.expected_log));
  }
}

TEST(DataConnection, UnreachableEdgeIsAProxyError) {
  LogCapture logs;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    DataConnectionInputs in;
    in.server_addr = "127.0.0.1:" + std::to_string(test::closed_port());
    in.server_name = "edge.ferrows.test";
    in.tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
    in.state = std::make_shared<state::ClientState>("disabled");
    co_await run_data_connection(io, std::move(in));
  });
  EXPECT_THAT(logs.text(), HasSubstr("debug proxy error: failed to connect to 127.0.0.1:"));
}

// close_all ends a connection waiting for StartProxy and a live splice, and
// later spawns do not connect at all; on the shared runtime and with each
// connection pinned to an event loop of its own, as the program runs them.
class DataConnectionsOn : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<rt::LoopPool> loops() const { return GetParam() ? std::make_shared<rt::LoopPool>(2) : nullptr; }
};
INSTANTIATE_TEST_SUITE_P(Executors, DataConnectionsOn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PinnedLoops" : "SharedRuntime"; });

TEST_P(DataConnectionsOn, CloseAllEndsWaitingAndLiveConnections) {
  LogCapture logs;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), echo);
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    auto progress = std::make_shared<rt::Channel<std::string>>(8);
    std::atomic<int> served{0};
    Edge edge(asio::make_strand(io), [&, progress](ServerStream& s) -> awaitable<void> {
      if (served++ == 0) {
        co_await progress->send("waiting");
      } else {
        co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "ping"), asio::use_awaitable);
        std::string back(4, '\0');
        co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
        co_await progress->send(back);
      }
      auto [rest, end] = co_await read_to_end(s);
      co_await progress->send("ended");
    });
    DataConnections connections({}, loops());
    connections.spawn(io, inputs_for(edge, state));
    EXPECT_EQ(co_await progress->receive(), std::optional<std::string>("waiting"));
    connections.spawn(io, inputs_for(edge, state));
    EXPECT_EQ(co_await progress->receive(), std::optional<std::string>("ping"));
    EXPECT_EQ(connections.active(), 2u);

    connections.close_all();
    EXPECT_EQ(co_await progress->receive(), std::optional<std::string>("ended"));
    EXPECT_EQ(co_await progress->receive(), std::optional<std::string>("ended"));
    EXPECT_EQ(connections.active(), 0u);

    connections.spawn(io, inputs_for(edge, state));
    EXPECT_EQ(connections.active(), 0u);
    co_await edge.finished->receive();
    co_await edge.finished->receive();
    EXPECT_EQ(edge.connections(), 2);
  });
  EXPECT_THAT(logs.text(), HasSubstr("proxy done: in=4, out=4"));
}

TEST_P(DataConnectionsOn, FinishedConnectionsLeaveTheRegistry) {
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), echo);
    auto state = state_with(kTcpUrl, local.addr(), "tcp");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kTcpUrl) + "hi"), asio::use_awaitable);
      std::string back(2, '\0');
      co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
      co_await s.async_shutdown(kTuple);
    });
    DataConnections connections({}, loops());
    for (int i = 0; i < 3; ++i) connections.spawn(io, inputs_for(edge, state));
    for (int i = 0; i < 3; ++i) co_await edge.finished->receive();
    // The edge is done once the data connection answered its close; the
    // connections' own ends follow.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (connections.active() != 0) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(state->connections.load(), 3u);
  });
}

}  // namespace
}  // namespace ferrows::client

namespace ferrows::client {
namespace {

// Reads from a plain socket until `done(got)` holds.
awaitable<std::string> read_until(tcp::socket& s, std::function<bool(const std::string&)> done) {
  std::string got;
  char buf[4096];
  while (!done(got)) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

// An HTTP ferrow: two exchanges on one connection, the second answer ended
// by the local service closing. Both become transactions in the state, the
// second with the size of its until-close body, final after the close-out.
TEST(DataConnection, HttpFerrowRecordsTransactions) {
  const std::string req1 = "GET /a HTTP/1.1\r\nHost: demo.ferrows.test\r\n\r\n";
  const std::string resp1 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string req2 = "POST /b HTTP/1.1\r\nHost: demo.ferrows.test\r\nContent-Length: 3\r\n\r\nabc";
  const std::string resp2 = "HTTP/1.1 201 Created\r\n\r\nbody until close";
  std::string public_got;
  std::vector<state::HttpTxn> txns;
  run_runtime([&](asio::any_io_executor io) -> awaitable<void> {
    LocalService local(asio::make_strand(io), [&](tcp::socket& s) -> awaitable<void> {
      co_await read_until(s, [&](const std::string& g) { return g.size() >= req1.size(); });
      co_await asio::async_write(s, asio::buffer(resp1), asio::use_awaitable);
      co_await read_until(s, [&](const std::string& g) { return g.size() >= req2.size(); });
      co_await asio::async_write(s, asio::buffer(resp2), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      co_await read_to_end(s);
    });
    auto state = state_with(kHttpUrl, local.addr(), "https");
    Edge edge(asio::make_strand(io), [&](ServerStream& s) -> awaitable<void> {
      co_await asio::async_write(s, asio::buffer(start_proxy(kHttpUrl) + req1), asio::use_awaitable);
      std::string first(resp1.size(), '\0');
      co_await asio::async_read(s, asio::buffer(first), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(req2), asio::use_awaitable);
      public_got = first + (co_await read_to_end(s)).first;
      co_await s.async_shutdown(kTuple);
    });
    DataConnTimings timings;
    timings.after_local_done = 60s;
    co_await run_data_connection(io, inputs_for(edge, state), timings);
    co_await edge.finished->receive();
    txns = state->recent_txns();
    EXPECT_EQ(state->connections.load(), 1u);
    EXPECT_EQ(state->bytes_in.load(), req1.size() + req2.size());
    EXPECT_EQ(state->bytes_out.load(), resp1.size() + resp2.size());
  });
  EXPECT_EQ(public_got, resp1 + resp2);
  ASSERT_EQ(txns.size(), 2u);
  EXPECT_EQ(txns[0].method, "GET");
  EXPECT_EQ(txns[0].path, "/a");
  EXPECT_EQ(txns[0].status, 200);
  EXPECT_EQ(txns[0].resp_size, 5u);
  EXPECT_TRUE(txns[0].sizes_final);
  EXPECT_EQ(txns[1].method, "POST");
  EXPECT_EQ(txns[1].req_size, 3u);
  EXPECT_EQ(txns[1].status, 201);
  EXPECT_EQ(txns[1].resp_size, 16u);
  EXPECT_TRUE(txns[1].sizes_final);
  for (const auto& t : txns) {
    EXPECT_EQ(t.ferrow_url, kHttpUrl);
    EXPECT_EQ(t.client_addr, "203.0.113.9:40000");
  }
}

}  // namespace
}  // namespace ferrows::client
