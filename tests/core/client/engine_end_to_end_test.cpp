// The whole engine on loopback: a real run against the fake edge, which plays
// the public client on the data connections it asks for, and real local
// services behind an HTTP ferrow and a TCP ferrow.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.hpp"
#include "client/client_id.hpp"
#include "client/engine.hpp"
#include "fake_edge.hpp"
#include "local_service.hpp"
#include "net_fixtures.hpp"
#include "rt/task.hpp"
#include "state/state.hpp"

namespace ferrows::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::EdgeConn;
using test::LocalService;
using test::random_bytes;
using test::read_to_end;
using test::FakeEdge;
using test::json;
namespace edge = test::edge;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kClientAddr = "198.51.100.7:5555";

// Exactly `n` bytes, fewer when the stream ends first.
template <class Stream>
awaitable<std::string> read_exactly(Stream& s, std::size_t n) {
  std::string got(n, '\0');
  auto [ec, read] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  got.resize(read);
  co_return got;
}

// A temporary folder for the client id file, removed afterwards.
struct IdDir {
  fs::path dir = fs::path(::testing::TempDir()) / ("engine_e2e_" + std::to_string(::getpid()) + "_" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  IdDir() { fs::remove_all(dir); }
  ~IdDir() {
    wait_for_client_id_saves();  // the last session's id may still be on its way
    fs::remove_all(dir);
  }
};

// The fake edge answering every ReqFerrow: TCP ferrows get a tcp:// URL, the
// others https://<subdomain>.edge.test.
test::StandardScript standard_script() {
  test::StandardScript s;
  s.answer = [](const json& p, int n) {
    const std::string sub = p["Subdomain"];
    const std::string proto = p["Protocol"];
    if (proto.starts_with("tcp")) {
      return edge::new_ferrow(p["ReqId"], "tcp://" + sub + ".tcp.edge.test:" + std::to_string(20000 + n), "tcp");
    }
    return edge::new_ferrow(p["ReqId"], "https://" + sub + ".edge.test", "https");
  };
  return s;
}

// One engine run on the test's io_context, retries shrunk; `ferrows` maps a
// name (also its subdomain) to {protocol, local address}.
struct E2eRun {
  IdDir ids;
  config::Configuration cfg;
  std::shared_ptr<state::ClientState> state = std::make_shared<state::ClientState>("disabled");
  EngineOptions opts;
  rt::Task task;

  E2eRun(const FakeEdge& edge, const std::map<std::string, std::pair<std::string, std::string>>& ferrows) {
    cfg.server_addr = edge.address();
    cfg.auth_token = "tok";
    for (const auto& [name, pl] : ferrows) {
      cfg.ferrows[name].proto[pl.first] = pl.second;
      cfg.ferrows[name].subdomain = name;
    }
    opts.trust_anchors_pem = test::TestPki::shared().ca_pem;
    opts.timings.first_backoff = 1ms;
    opts.timings.max_jitter = 1ms;
    // Half-closes are followed without a race against the grace periods.
    opts.timings.data.after_local_done = 60s;
    opts.timings.data.after_public_done = 60s;
    const fs::path file = ids.dir / "ferrows" / "client_id";
    opts.client_id_location = [file] { return std::optional<fs::path>(file); };
  }
  // Starts the run and waits until every ferrow is established.
  awaitable<void> start_online() {
    const auto ex = co_await asio::this_coro::executor;
    task = rt::Task::spawn(ex, [this]() -> awaitable<void> { co_await engine_task(cfg, state, opts); });
    EXPECT_TRUE(co_await test::eventually([&] { return state->established_ferrows().size() == cfg.ferrows.size(); }));
  }
  awaitable<void> stop() {
    task.abort();
    co_await task.join();
  }
};

// Asks the client for a data connection on the current control connection
// and opens it as the public client: StartProxy with `first` in one write.
awaitable<std::shared_ptr<EdgeConn>> open_public(FakeEdge& fake, const std::string& url, const std::string& first) {
  fake.current_control()->send(edge::req_proxy());
  auto dc = co_await fake.next_data_conn();
  dc->send_raw(test::edge_frame(edge::start_proxy(url, kClientAddr)) + first);
  co_await dc->flush();
  co_return dc;
}

// A TCP ferrow to an echo service: every byte comes back, small and large;
// the public client's close_notify reaches the service as the end of its
// input, and the service's close comes back as close_notify.
TEST(EngineE2e, TcpFerrowEchoesEveryByte) {
  for (std::size_t size : {std::size_t{3}, std::size_t{4'000'000}}) {
    SCOPED_TRACE(size);
    const std::string payload = random_bytes(size);
    test::run_async([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto ex = co_await asio::this_coro::executor;
      bool service_saw_end = false;
      LocalService echo(ex, [&](tcp::socket& s) -> awaitable<void> {
        char buf[8192];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) break;
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
          if (wec) break;
        }
        service_saw_end = true;
        s.shutdown(tcp::socket::shutdown_send);
      });
      auto script = standard_script();
      FakeEdge fake(ex, script.script());
      E2eRun run(fake, {{"echo", {"tcp", echo.addr()}}});
      co_await run.start_online();
      const std::string url = run.state->established_ferrows().at(0).url;

      const std::size_t first = std::min<std::size_t>(size, 1000);
      auto dc = co_await open_public(fake, url, payload.substr(0, first));
      std::string echoed;
      auto writer = [&]() -> awaitable<void> {
        dc->send_raw(payload.substr(first));
        co_await dc->flush();
      };
      auto reader = [&]() -> awaitable<void> { echoed = co_await read_exactly(dc->stream(), size); };
      co_await (writer() && reader());
      EXPECT_TRUE(echoed == payload) << "echoed bytes differ";
      // close_notify out; the service's close comes back as close_notify.
      auto [shutdown_ec] = co_await dc->stream().async_shutdown(kTuple);
      EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
      EXPECT_TRUE(service_saw_end);
      EXPECT_EQ(echo.accepted(), 1);
      co_await run.stop();
    });
  }
}

// A local HTTP server behind an HTTP ferrow: a multi-megabyte upload echoed
// back, then a small answer ended by the server closing, after which the
// public client may still send. Both exchanges become transactions of the
// ferrow in the state; reports of them go to the edge only in a team run.
TEST(EngineE2e, HttpFerrowCarriesAndRecordsTransactions) {
  const std::string upload = random_bytes(3'000'000);
  const std::string req1 = "POST /upload HTTP/1.1\r\nHost: web.edge.test\r\nContent-Length: " +
                           std::to_string(upload.size()) + "\r\n\r\n" + upload;
  const std::string resp1 =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload;
  const std::string req2 = "GET /small?x=1 HTTP/1.1\r\nHost: web.edge.test\r\n\r\n";
  const std::string resp2 = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nnothing here";
  for (bool team : {false, true}) {
    SCOPED_TRACE(team ? "team run" : "personal run");
    test::run_async([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto ex = co_await asio::this_coro::executor;
      std::string server_got, server_late;
      bool server_done = false;
      LocalService http(ex, [&](tcp::socket& s) -> awaitable<void> {
        std::string buf;
        auto head_len = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
        const std::size_t want = head_len + upload.size();
        if (buf.size() < want) {
          const std::size_t have = buf.size();
          buf.resize(want);
          co_await asio::async_read(s, asio::buffer(buf.data() + have, want - have), asio::use_awaitable);
        }
        server_got = buf.substr(0, want);
        buf.erase(0, want);
        co_await asio::async_write(s, asio::buffer(resp1), asio::use_awaitable);
        co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
        server_got += buf;
        co_await asio::async_write(s, asio::buffer(resp2), asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        server_late = (co_await read_to_end(s)).first;
        server_done = true;
      });
      auto script = standard_script();
      FakeEdge fake(ex, script.script());
      E2eRun run(fake, {{"web", {"https", http.addr()}}});
      if (team) run.cfg.active_team_id = "team-1";
      co_await run.start_online();
      const std::string url = "https://web.edge.test";

      auto dc = co_await open_public(fake, url, req1.substr(0, 500));
      std::string got1;
      auto writer = [&]() -> awaitable<void> {
        dc->send_raw(req1.substr(500));
        co_await dc->flush();
      };
      auto reader = [&]() -> awaitable<void> { got1 = co_await read_exactly(dc->stream(), resp1.size()); };
      co_await (writer() && reader());
      EXPECT_TRUE(got1 == resp1) << "first response differs";
      dc->send_raw(req2);
      co_await dc->flush();
      auto [got2, end] = co_await read_to_end(dc->stream());
      EXPECT_EQ(got2, resp2);
      EXPECT_EQ(end, asio::error::eof) << end.message();  // a clean close_notify
      dc->send_raw("late words");
      co_await dc->flush();
      co_await dc->stream().async_shutdown(kTuple);
      EXPECT_TRUE(server_got == req1 + req2) << "requests differ at the server";
      // The public client's close_notify reaches the server as the end of its input.
      EXPECT_TRUE(co_await test::eventually([&] { return server_done; }));
      EXPECT_EQ(server_late, "late words");

      EXPECT_TRUE(co_await test::eventually([&] {
        auto txns = run.state->recent_txns();
        return txns.size() == 2 && txns[1].sizes_final;
      }));
      const auto txns = run.state->recent_txns();
      EXPECT_EQ(txns.size(), 2u);
      if (txns.size() == 2) {
        EXPECT_EQ(txns[0].method, "POST");
        EXPECT_EQ(txns[0].path, "/upload");
        EXPECT_EQ(txns[0].status, 200);
        EXPECT_EQ(txns[0].req_size, upload.size());
        EXPECT_EQ(txns[0].resp_size, upload.size());
        EXPECT_EQ(txns[1].method, "GET");
        EXPECT_EQ(txns[1].path, "/small?x=1");
        EXPECT_EQ(txns[1].status, 404);
        EXPECT_EQ(txns[1].resp_size, 12u);
        for (const auto& t : txns) {
          EXPECT_EQ(t.ferrow_url, url);
          EXPECT_EQ(t.client_addr, kClientAddr);
        }
      }

      auto reports = [&] {
        return std::count_if(script.seen->begin(), script.seen->end(),
                             [](const json& m) { return m["Type"] == "InspectorReport"; });
      };
      if (team) {
        EXPECT_TRUE(co_await test::eventually([&] { return reports() == 2; }));
        for (const json& m : *script.seen) {
          if (m["Type"] == "InspectorReport") {
            EXPECT_EQ(m["Payload"]["FerrowURL"], url);
          }
        }
      } else {
        // A command queued after the exchanges marks how far the session got.
        run.state->control_sender()->try_send(protocol::CloseFerrow{url, ""});
        EXPECT_TRUE(co_await test::eventually([&] {
          return std::any_of(script.seen->begin(), script.seen->end(),
                             [](const json& m) { return m["Type"] == "CloseFerrow"; });
        }));
        EXPECT_EQ(reports(), 0);
      }
      co_await run.stop();
    });
  }
}

// An HTTP ferrow whose local port refuses: the public client gets the 502 page.
TEST(EngineE2e, RefusedLocalPortGivesThe502Page) {
  const std::string refused = "127.0.0.1:" + std::to_string(test::closed_port());
  std::string got;
  error_code end;
  test::run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto script = standard_script();
    FakeEdge fake(ex, script.script());
    E2eRun run(fake, {{"dead", {"https", refused}}});
    co_await run.start_online();
    auto dc = co_await open_public(fake, "https://dead.edge.test", "GET / HTTP/1.1\r\nHost: dead.edge.test\r\n\r\n");
    std::tie(got, end) = co_await read_to_end(dc->stream());
    co_await run.stop();
  });
  EXPECT_TRUE(got.starts_with("HTTP/1.0 502 Bad Gateway\r\n")) << got;
  EXPECT_NE(got.find("<h2>Ferrow https://dead.edge.test unavailable</h2>"), std::string::npos) << got;
  EXPECT_NE(got.find("<strong>" + refused + "</strong>"), std::string::npos) << got;
  EXPECT_EQ(end, asio::error::eof) << end.message();
}

// Aborting the run ends its data connections: a live splice (both the public
// client and the local service see their connection end) and one still
// waiting for StartProxy.
TEST(EngineE2e, AbortingTheRunEndsItsDataConnections) {
  test::run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    bool service_saw_end = false;
    LocalService echo(ex, [&](tcp::socket& s) -> awaitable<void> {
      char buf[1024];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
      }
      service_saw_end = true;
    });
    auto script = standard_script();
    FakeEdge fake(ex, script.script());
    E2eRun run(fake, {{"echo", {"tcp", echo.addr()}}});
    co_await run.start_online();
    const std::string url = run.state->established_ferrows().at(0).url;

    auto live = co_await open_public(fake, url, "ping");
    EXPECT_EQ(co_await read_exactly(live->stream(), 4), "ping");
    fake.current_control()->send(edge::req_proxy());
    auto waiting = co_await fake.next_data_conn();

    co_await run.stop();

    // Each end is awaited with a generous guard, so a regression fails
    // instead of hanging.
    auto ended = [&](std::shared_ptr<EdgeConn> c) -> awaitable<bool> {
      asio::steady_timer guard(ex, 20s);
      auto r = co_await (read_to_end(c->stream()) || guard.async_wait(asio::use_awaitable));
      co_return r.index() == 0;
    };
    EXPECT_TRUE(co_await ended(live));
    EXPECT_TRUE(co_await ended(waiting));
    EXPECT_TRUE(co_await test::eventually([&] { return service_saw_end; }));
    EXPECT_EQ(echo.accepted(), 1);
  });
}

}  // namespace
}  // namespace ferrows::client
