// The control session against the fake edge server on loopback: the Auth it
// sends, the error texts that end it, and what each server message does to
// the shared state.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test.hpp"
#include "client/client_id.hpp"
#include "client/data_conn.hpp"
#include "client/session.hpp"
#include "conn/tls/settings.hpp"
#include "fake_edge.hpp"
#include "protocol/messages.hpp"
#include "rt/task.hpp"
#include "slow_disk.hpp"
#include "state/state.hpp"

namespace ferrows::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::EdgeConn;
using test::FakeEdge;
using test::fsync_held;
using test::json;
namespace edge = test::edge;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(c)  \
  if (!(c)) {              \
    ADD_FAILURE() << #c;   \
    co_return;             \
  }

config::FerrowConfiguration def(std::map<std::string, std::string> proto, std::string subdomain = "app") {
  config::FerrowConfiguration d;
  d.proto = std::move(proto);
  d.subdomain = std::move(subdomain);
  return d;
}

// The client id file's text once the saves asked for so far are written
// (the id is saved in the background).
std::string saved_id(const std::filesystem::path& path) {
  wait_for_client_id_saves();
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One session against one fake edge, with the session's inputs at hand.
struct SessionRun {
  config::Configuration cfg;
  std::shared_ptr<state::ClientState> state = std::make_shared<state::ClientState>("disabled");
  SessionInputs inputs;
  std::string client_id;

  explicit SessionRun(const FakeEdge& edge) {
    cfg.server_addr = edge.address();
    cfg.auth_token = "tok-123";
    inputs.config = &cfg;
    inputs.tls = std::make_shared<const conn::TlsSettings>(*conn::TlsSettings::with_anchors(test::TestPki::shared().ca_pem));
    inputs.server_name = "eu.ferrows.app";
    inputs.state = state;
    inputs.data = std::make_shared<DataConnections>();
  }
  asio::awaitable<std::string> run() {
    SessionEnd end = co_await run_session(inputs, client_id);
    co_return end.error.full_text();
  }
};

TEST(EngineSession, SetUpErrorsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<EdgeConn>)> server;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"refused", [](auto c) -> asio::awaitable<void> {
         c->send(edge::auth_resp("", "Invalid authentication token"));
         co_await c->read();
       }, "authentication failed: Invalid authentication token"},
      {"wrong kind", [](auto c) -> asio::awaitable<void> {
         c->send(edge::pong(5));
         co_await c->read();
       }, "unexpected response to Auth"},
      {"silent", [](auto c) -> asio::awaitable<void> { co_await c->read(); }, "timed out after 1s waiting for the auth response from 127.0.0.1:"},
      {"zero length frame", [](auto c) -> asio::awaitable<void> {
         c->send_raw(std::string(8, '\0'));
         co_await c->read();
       }, "invalid message size: 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::run_async([&]() -> asio::awaitable<void> {
      FakeEdge fake(co_await asio::this_coro::executor,
                    [&](std::shared_ptr<EdgeConn> c, int) { return tc.server(c); });
      SessionRun s(fake);
      s.client_id = "kept";
      s.inputs.timings.auth_wait = 1s;
      const std::string text = co_await s.run();
      EXPECT_TRUE(text.starts_with(tc.expected_prefix)) << text;
      EXPECT_EQ(s.client_id, "kept");  // only an accepted Auth replaces it
      EXPECT_EQ(s.state->server_version(), "");
    });
  }
}

TEST(EngineSession, AuthAndRequestsCarryTheConfiguration) {
  test::run_async([&]() -> asio::awaitable<void> {
    std::vector<json> requests;
    FakeEdge fake(co_await asio::this_coro::executor, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::auth_resp("id-from-server"));
      for (int i = 0; i < 2; ++i) requests.push_back((*co_await c->read_until("ReqFerrow"))["Payload"]);
      c->send(edge::server_shutdown(30, "deploy"));
      co_await c->read();
    });
    SessionRun s(fake);
    s.client_id = "old-id";
    s.cfg.active_team_id = "";  // present but empty: still a team run
    auto web = def({{"http", "127.0.0.1:3000"}, {"https", "127.0.0.1:3001"}}, "web");
    web.auth = "user:secret";
    web.hostname = "www.example.test";
    auto db = def({}, "db");
    db.remote_port = 5432;
    s.cfg.ferrows = {{"web", web}, {"db", db}};
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("session_id_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    s.inputs.client_id_file = dir / "ferrows" / "client_id";

    EXPECT_EQ(co_await s.run(), "server_shutdown:30");
    EXPECT_EQ(s.state->status(), state::ConnStatus::Reconnecting);

    const json& auth = fake.auths().at(0);
    EXPECT_EQ(auth["Version"], "2.1");
    EXPECT_EQ(auth["MmVersion"], "0.0.77");
    EXPECT_EQ(auth["ClientVersion"], "0.0.77");
    EXPECT_EQ(auth["User"], "tok-123");
    EXPECT_EQ(auth["AuthToken"], "tok-123");
    EXPECT_EQ(auth["Password"], "");
    EXPECT_EQ(auth["OS"], "linux");
    EXPECT_FALSE(auth["Arch"].get<std::string>().empty());
    EXPECT_FALSE(auth["OSVersion"].get<std::string>().empty());
    EXPECT_FALSE(auth["Timezone"].get<std::string>().empty());
    EXPECT_EQ(auth["ClientId"], "old-id");
    EXPECT_EQ(auth["PrincipalKind"], "team_member");
    EXPECT_FALSE(auth.contains("TeamID"));
    EXPECT_FALSE(auth.contains("TokenID"));

    // Requests go out in the map's order: "db" before "web".
    CO_ASSERT_TRUE(requests.size() == 2u)
    EXPECT_EQ(requests[0]["Subdomain"], "db");
    EXPECT_EQ(requests[0]["Protocol"], "");
    EXPECT_EQ(requests[0]["RemotePort"], 5432);
    EXPECT_EQ(requests[1]["Protocol"], "http+https");
    EXPECT_EQ(requests[1]["HttpAuth"], "user:secret");
    EXPECT_EQ(requests[1]["Hostname"], "www.example.test");
    EXPECT_EQ(requests[0]["ReqId"].get<std::string>().size(), 16u);
    EXPECT_NE(requests[0]["ReqId"], requests[1]["ReqId"]);

    EXPECT_EQ(s.client_id, "id-from-server");
    EXPECT_EQ(s.state->server_version(), "1.2.3");
    EXPECT_EQ(s.state->features(), std::vector<std::string>{"inspect"});
    EXPECT_EQ(saved_id(*s.inputs.client_id_file), "id-from-server");
    EXPECT_EQ(std::filesystem::status(*s.inputs.client_id_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The ended session's command channel refuses further commands.
    auto sender = s.state->control_sender();
    CO_ASSERT_TRUE(sender)
    EXPECT_FALSE(sender->try_send(protocol::CloseFerrow{"u", ""}));
    std::filesystem::remove_all(dir);
  });
}

// The server's client id is kept for the next run without the session
// waiting for the disk: with the file's flush held, the ferrows are still
// requested at once.
TEST(EngineSession, RequestsDoNotWaitForTheClientIdOnDisk) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("session_slow_id_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  bool requested_while_held = false;
  test::run_async([&]() -> asio::awaitable<void> {
    FakeEdge fake(co_await asio::this_coro::executor, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::auth_resp("id-on-a-slow-disk"));
      co_await c->read_until("ReqFerrow");
      requested_while_held = fsync_held;
      fsync_held = false;
      c->send(edge::server_shutdown(30, "deploy"));
      co_await c->read();
    });
    SessionRun s(fake);
    s.cfg.ferrows = {{"web", def({{"http", "127.0.0.1:3000"}}, "web")}};
    s.inputs.client_id_file = dir / "ferrows" / "client_id";
    fsync_held = true;
    EXPECT_EQ(co_await s.run(), "server_shutdown:30");
  });
  fsync_held = false;
  EXPECT_TRUE(requested_while_held);
  EXPECT_EQ(saved_id(dir / "ferrows" / "client_id"), "id-on-a-slow-disk");
  std::filesystem::remove_all(dir);
}

TEST(EngineSession, NonTeamRunLeavesTeamFieldsOut) {
  test::run_async([&]() -> asio::awaitable<void> {
    FakeEdge fake(co_await asio::this_coro::executor, [](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::server_shutdown(0, "bye"));
      co_await c->read();
    });
    SessionRun s(fake);
    // The reply is not an AuthResp, but the Auth has been sent by then.
    EXPECT_EQ(co_await s.run(), "unexpected response to Auth");
    EXPECT_FALSE(fake.auths().at(0).contains("PrincipalKind"));
    EXPECT_FALSE(fake.auths().at(0).contains("TeamSlug"));
  });
}

// The whole life of a session's ferrows: pairing answers with requests in any
// order, refusals beside open ferrows, the local address chosen for each
// protocol, stops, keep-alive from the server, queued commands, shutdown.
TEST(EngineSession, MessagesChangeTheState) {
  test::run_async([&]() -> asio::awaitable<void> {
    std::optional<json> pong, command;
    std::shared_ptr<state::ClientState> state;
    FakeEdge fake(co_await asio::this_coro::executor, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::auth_resp("cid"));
      std::vector<std::string> ids;  // a, b, c, d in the map's order
      for (int i = 0; i < 4; ++i) ids.push_back((*co_await c->read_until("ReqFerrow"))["Payload"]["ReqId"]);
      c->send(edge::new_ferrow(ids[1], "", "", "Subdomain taken"));          // b refused, others pending
      c->send(edge::new_ferrow("", "https://a.edge.test", "http"));            // empty id: the oldest, a
      c->send(edge::new_ferrow(ids[3], "tcp://edge.test:4000", "tcp"));        // d: its only entry
      c->send(edge::new_ferrow(ids[2], "https://c.edge.test", "https"));      // c: nothing for https
      c->send(edge::start_proxy("x", "y"));                                    // ignored here
      c->send(edge::ping(1234));
      pong = co_await c->read_until("Pong", false);
      co_await test::eventually([&] { return state->established_ferrows().size() == 3; });
      EXPECT_EQ(state->stop_alert()->display, "Ferrow 'b' was refused: Subdomain taken");
      EXPECT_EQ(state->status(), state::ConnStatus::Online);
      auto sender = state->control_sender();
      protocol::ControlMessage close = protocol::CloseFerrow{"https://a.edge.test", "user"};
      co_await sender->send(std::move(close));
      command = co_await c->read_until("CloseFerrow");
      c->send(edge::stop_ferrow("https://a.edge.test", "rps_exceeded"));
      co_await test::eventually([&] { return state->established_ferrows().size() == 2; });
      EXPECT_EQ(state->stop_alert()->display, "RPS rate limit exceeded — reduce request rate or upgrade plan");
      c->send(edge::stop_ferrow("https://never.edge.test", "closed_by_client"));
      c->send(edge::server_shutdown(-3, "restart"));
      co_await c->read();
    });
    SessionRun s(fake);
    state = s.state;
    s.cfg.ferrows = {{"a", def({{"https", "127.0.0.1:1001"}})},
                     {"b", def({{"https", "127.0.0.1:1002"}})},
                     {"c", def({{"http", "127.0.0.1:1003"}, {"tcp", "127.0.0.1:1004"}})},
                     {"d", def({{"https", "127.0.0.1:1005"}})}};
    EXPECT_EQ(co_await s.run(), "server_shutdown:1");

    CO_ASSERT_TRUE(pong)
    EXPECT_EQ((*pong)["Payload"]["TimestampNs"], 1234);
    CO_ASSERT_TRUE(command)
    EXPECT_EQ((*command)["Payload"]["Url"], "https://a.edge.test");
    auto alert = s.state->stop_alert();
    CO_ASSERT_TRUE(alert)
    EXPECT_EQ(alert->url, "https://never.edge.test");
    EXPECT_EQ(alert->display, "closed_by_client");
    EXPECT_EQ(s.state->find_ferrow("tcp://edge.test:4000")->local_addr, "127.0.0.1:1005");
    EXPECT_EQ(s.state->find_ferrow("https://c.edge.test")->local_addr, "127.0.0.1:1003");
    EXPECT_FALSE(s.state->find_ferrow("https://a.edge.test"));
  });
}

TEST(EngineSession, RefusalsEndTheSessionWhenNothingIsOpen) {
  struct Case {
    const char* name;
    int ferrows;
    bool close_after_refusal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"only ferrow refused", 1, false, "ferrow creation failed: Subdomain taken"},
      // The other request is still pending when the connection drops: the
      // refusal is what the engine hears about.
      {"refused, then connection lost", 2, true, "ferrow creation failed: Subdomain taken"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::run_async([&]() -> asio::awaitable<void> {
      FakeEdge fake(co_await asio::this_coro::executor, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
        c->send(edge::auth_resp("cid"));
        auto req = co_await c->read_until("ReqFerrow");
        c->send(edge::new_ferrow((*req)["Payload"]["ReqId"], "", "", "Subdomain taken"));
        if (tc.close_after_refusal) {
          co_await c->flush();
          co_await c->read_until("ReqFerrow");
          c->abort();
          co_return;
        }
        co_await c->read();
      });
      SessionRun s(fake);
      for (int i = 0; i < tc.ferrows; ++i) s.cfg.ferrows["f" + std::to_string(i)] = def({{"https", "127.0.0.1:1"}});
      EXPECT_EQ(co_await s.run(), tc.expected);
    });
  }
}

TEST(EngineSession, ConnectionEndsAndSilenceEndTheSession) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<EdgeConn>)> after_auth;
    std::function<bool(const std::string&)> check;
    // Silence counts after this long; the other cases must end on their own
    // error, however slowly a loaded machine delivers it.
    std::chrono::milliseconds stale_after = 1h;
  };
  const std::vector<Case> cases = {
      {"no pong", [](auto c) -> asio::awaitable<void> {
         for (;;) {
           if (!co_await c->read()) co_return;  // never answers Ping
         }
       }, [](const std::string& t) { return t == "connection stale"; }, 50ms},
      {"abrupt close", [](auto c) -> asio::awaitable<void> {
         co_await c->read_until("Ping", false);
         c->abort();
       }, [](const std::string& t) { return !t.empty() && t != "connection stale"; }},
      {"garbage frame", [](auto c) -> asio::awaitable<void> {
         c->send_raw(test::edge_frame(json::array({1, 2})));
         co_await c->read_until("Never");
       }, [](const std::string& t) { return !t.empty() && t != "connection stale"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::run_async([&]() -> asio::awaitable<void> {
      FakeEdge fake(co_await asio::this_coro::executor, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
        c->send(edge::auth_resp("cid"));
        co_await tc.after_auth(c);
      });
      SessionRun s(fake);
      s.inputs.timings.ping_interval = 1h;
      s.inputs.timings.check_interval = 5ms;
      s.inputs.timings.stale_after = tc.stale_after;
      const std::string text = co_await s.run();
      EXPECT_TRUE(tc.check(text)) << text;
    });
  }
}

// Silence counts from the Ping to the instant a check tick was due: the tick
// due exactly stale_after after it is not later than it, even when a busy
// runtime handles that tick late, so a Pong that comes before the next tick
// keeps the session.
TEST(EngineSession, StaleOnlyOnTheFirstTickLaterThanTheLimit) {
  constexpr auto kCheck = 250ms;
  test::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeEdge fake(ex, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::auth_resp("cid"));
      co_await c->read_until("Ping", false);
      asio::steady_timer t(ex, 2 * kCheck - 50ms);
      co_await t.async_wait(asio::use_awaitable);
      // The session shares this thread: its tick due at 2 * kCheck runs late.
      std::this_thread::sleep_for(100ms);
      t.expires_after(30ms);
      co_await t.async_wait(asio::use_awaitable);
      c->send(edge::pong());
      co_await c->flush();
      t.expires_after(2 * kCheck);  // past the next tick
      co_await t.async_wait(asio::use_awaitable);
      c->abort();
    });
    SessionRun s(fake);
    s.inputs.timings.ping_interval = 1h;
    s.inputs.timings.check_interval = kCheck;
    s.inputs.timings.stale_after = 2 * kCheck;
    const std::string text = co_await s.run();
    EXPECT_TRUE(!text.empty() && text != "connection stale") << text;
  });
}

TEST(EngineSession, StopReasonDisplayTexts) {
  EXPECT_EQ(stop_reason_display("bandwidth_exceeded"), "monthly bandwidth limit exceeded");
  EXPECT_EQ(stop_reason_display("ownership_revoked"), "subdomain or domain ownership was revoked");
  EXPECT_EQ(stop_reason_display("Session_Expired"), "Session_Expired");  // exact, case-sensitive
  EXPECT_EQ(stop_reason_display("closed_by_client"), "closed_by_client");
}

}  // namespace
}  // namespace ferrows::client
