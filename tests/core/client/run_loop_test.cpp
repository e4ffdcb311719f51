// The engine run loop against the fake edge server: retries, fatal ends,
// shutdown waits and the client id kept across sessions and runs.
#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async_test.hpp"
#include "client/client_id.hpp"
#include "client/engine.hpp"
#include "fake_edge.hpp"
#include "rt/task.hpp"
#include "slow_disk.hpp"
#include "state/state.hpp"

namespace ferrows::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EdgeConn;
using test::FakeEdge;
using test::json;
namespace edge = test::edge;

TEST(EngineRun, ClassificationOfFailureTexts) {
  struct Case {
    std::string text;
    bool authenticated_earlier, was_online;
    RetryKind expected;
  };
  const auto F = RetryKind::fatal, N = RetryKind::normal, S = RetryKind::slow;
  const std::vector<Case> cases = {
      {"authentication failed: service unavailable", false, false, N},
      {"authentication failed: service unavailable, Invalid authentication token", false, false, N},
      {"authentication failed: Incompatible versions", true, true, F},
      {"authentication failed: client_outdated", true, true, F},
      {"authentication failed: Invalid authentication token", false, false, F},
      {"authentication failed: Invalid authentication token", true, false, S},
      {"authentication failed: Workspace suspended", false, true, F},
      {"authentication failed: Workspace suspended", true, false, S},
      {"authentication failed: invalid authentication token", false, false, N},  // case-sensitive
      {"authentication failed: internal error", false, false, N},
      {"ferrow creation failed: Unable to verify domain", false, false, N},
      {"ferrow creation failed: Please try again later", false, false, N},
      {"ferrow creation failed: Subdomain taken", false, true, N},
      {"ferrow creation failed: Subdomain taken", true, false, F},
      {"connection stale", false, false, N},
      {"timed out after 10s waiting for the auth response from x:443", false, false, N},
      {"Invalid authentication token", false, false, N},  // without the session's prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.text, c.authenticated_earlier, c.was_online), c.expected)
        << c.text << " earlier=" << c.authenticated_earlier << " online=" << c.was_online;
  }
}

// A temporary folder for the client id file, removed afterwards.
struct IdDir {
  fs::path dir = fs::path(::testing::TempDir()) / ("engine_run_" + std::to_string(::getpid()) + "_" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  IdDir() { fs::remove_all(dir); }
  ~IdDir() {
    wait_for_client_id_saves();  // the last session's id may still be on its way
    fs::remove_all(dir);
  }
  fs::path file() const { return dir / "ferrows" / "client_id"; }
};

// One engine run on the test's io_context, with every wait shrunk.
struct EngineRun {
  config::Configuration cfg;
  std::shared_ptr<state::ClientState> state = std::make_shared<state::ClientState>("disabled");
  EngineOptions opts;
  std::optional<Error> result;
  rt::Task task;

  EngineRun(const FakeEdge& edge, const fs::path& id_file) {
    cfg.server_addr = edge.address();
    cfg.auth_token = "tok";
    cfg.ferrows["web"].proto["https"] = "127.0.0.1:3000";
    cfg.ferrows["web"].subdomain = "web";
    opts.trust_anchors_pem = test::TestPki::shared().ca_pem;
    auto& t = opts.timings;
    t.first_backoff = 1ms;
    t.online_retry = 1ms;
    t.normal_cap = 8ms;
    t.slow_floor = 10ms;
    t.slow_cap = 50ms;
    t.max_jitter = 2ms;
    t.shutdown_unit = 1ms;
    t.session.auth_wait = 5s;
    opts.client_id_location = [id_file] { return std::optional<fs::path>(id_file); };
  }
  void start(const asio::any_io_executor& ex) {
    task = rt::Task::spawn(ex, [this]() -> asio::awaitable<void> { result = co_await engine_task(cfg, state, opts); });
  }
  asio::awaitable<void> stop() {
    task.abort();
    co_await task.join();
  }
};

// Every failure class against a server that answers the same way every time:
// fatal ends return the text and record it; the others come back for more.
TEST(EngineRun, RefusalsEndTheRunOrRetry) {
  struct Case {
    std::string auth_error;    // the AuthResp's Error, or
    std::string ferrow_error;  // the NewFerrow's Error
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"Invalid authentication token", "", true},
      {"Workspace suspended", "", true},
      {"client_outdated", "", true},
      {"Incompatible versions", "", true},
      {"service unavailable / Invalid authentication token", "", false},
      {"database down", "", false},
      {"", "Subdomain taken", true},
      {"", "Please try again", false},
      {"", "Unable to verify the domain", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.auth_error + tc.ferrow_error);
    IdDir ids;
    test::run_async([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      std::vector<state::ConnStatus> status_at_auth;
      std::shared_ptr<state::ClientState> state;
      FakeEdge fake(ex, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
        status_at_auth.push_back(state->status());
        c->send(edge::auth_resp("cid", tc.auth_error));
        if (!tc.auth_error.empty()) co_return;
        auto req = co_await c->read_until("ReqFerrow");
        c->send(edge::new_ferrow((*req)["Payload"]["ReqId"], "", "", tc.ferrow_error));
        co_await c->read();
      });
      EngineRun run(fake, ids.file());
      state = run.state;
      run.start(ex);
      co_await test::eventually([&] { return run.task.finished() || fake.control_connections() >= 3; });
      const std::string expected = tc.auth_error.empty() ? "ferrow creation failed: " + tc.ferrow_error
                                                         : "authentication failed: " + tc.auth_error;
      if (tc.fatal) {
        EXPECT_TRUE(run.task.finished());
        EXPECT_EQ(fake.control_connections(), 1);
        EXPECT_EQ(run.result ? run.result->full_text() : "", expected);
        EXPECT_EQ(run.state->last_error().value_or(""), expected);
      } else {
        EXPECT_FALSE(run.task.finished());
        EXPECT_GE(fake.control_connections(), 3);
        // A run whose Auth was never accepted still shows "connecting" at
        // each new attempt.
        EXPECT_EQ(status_at_auth.at(2), tc.auth_error.empty() ? state::ConnStatus::Reconnecting : state::ConnStatus::Connecting);
        EXPECT_FALSE(run.state->last_error());
      }
      co_await run.stop();
    });
  }
}

// After a session was accepted, a refused token is retried (slowly) and the
// status shows reconnecting; before that it ended the run (above).
TEST(EngineRun, TokenRefusedAfterAcceptanceIsRetried) {
  IdDir ids;
  test::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<state::ConnStatus> status_at_auth;
    std::shared_ptr<state::ClientState> state;
    FakeEdge fake(ex, [&](std::shared_ptr<EdgeConn> c, int index) -> asio::awaitable<void> {
      status_at_auth.push_back(state->status());
      if (index == 0) {
        c->send(edge::auth_resp("cid"));
        auto req = co_await c->read_until("ReqFerrow");
        c->send(edge::new_ferrow((*req)["Payload"]["ReqId"], "https://web.edge.test", "https"));
        co_await test::eventually([&] { return state->status() == state::ConnStatus::Online; });
        c->abort();
        co_return;
      }
      c->send(edge::auth_resp("", "Invalid authentication token"));
      co_await c->read();
    });
    EngineRun run(fake, ids.file());
    state = run.state;
    run.start(ex);
    co_await test::eventually([&] { return run.task.finished() || fake.control_connections() >= 3; });
    EXPECT_FALSE(run.task.finished());
    EXPECT_GE(fake.control_connections(), 3);
    EXPECT_EQ(status_at_auth.at(0), state::ConnStatus::Connecting);
    EXPECT_EQ(status_at_auth.at(1), state::ConnStatus::Reconnecting);
    EXPECT_EQ(status_at_auth.at(2), state::ConnStatus::Reconnecting);
    co_await run.stop();
    EXPECT_FALSE(run.result);  // an aborted run returns nothing and records nothing
    EXPECT_FALSE(run.state->last_error());
  });
}

// A shutdown notice ends the session; the next one authenticates with the
// client id learned from the last AuthResp, which is also saved. The first
// one used the id saved by an earlier run.
TEST(EngineRun, ShutdownReconnectsWithTheLearnedClientId) {
  IdDir ids;
  fs::create_directories(ids.file().parent_path());
  std::ofstream(ids.file()) << "  saved-id\n";
  test::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeEdge fake(ex, [&](std::shared_ptr<EdgeConn> c, int index) -> asio::awaitable<void> {
      c->send(edge::auth_resp("learned-" + std::to_string(index)));
      auto req = co_await c->read_until("ReqFerrow");
      c->send(edge::new_ferrow((*req)["Payload"]["ReqId"], "https://web.edge.test", "https"));
      // The second notice asks for an absurd wait: the run must not overflow
      // its clock or park; it is aborted while waiting.
      c->send(edge::server_shutdown(index == 0 ? 2 : 9'000'000'000'000'000'000, "deploy"));
      co_await c->read();
    });
    EngineRun run(fake, ids.file());
    run.start(ex);
    co_await test::eventually([&] { return fake.control_connections() >= 2 && run.state->status() == state::ConnStatus::Reconnecting && run.state->established_ferrows().size() == 1 && fake.current_control() == nullptr; });
    EXPECT_EQ(fake.auths().at(0)["ClientId"], "saved-id");
    EXPECT_EQ(fake.auths().at(1)["ClientId"], "learned-0");
    wait_for_client_id_saves();  // saved in the background
    EXPECT_EQ(load_client_id(ids.file()), "learned-1");
    EXPECT_FALSE(run.task.finished());
    co_await run.stop();
    EXPECT_EQ(fake.control_connections(), 2);
  });
}

// A run started while the last run's client id is still on its way to the
// disk (its flush held) authenticates with that id, not the file's older one.
TEST(EngineRun, ANewRunUsesTheClientIdStillBeingSaved) {
  IdDir ids;
  fs::create_directories(ids.file().parent_path());
  std::ofstream(ids.file()) << "older-id";
  test::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeEdge fake(ex, [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
      c->send(edge::auth_resp("newest-id"));
      co_await c->read();
    });
    test::fsync_held = true;
    EngineRun first(fake, ids.file());
    first.start(ex);
    co_await test::eventually([&] { return first.state->server_version() != ""; });  // the AuthResp was taken
    co_await first.stop();
    EngineRun second(fake, ids.file());
    second.start(ex);
    co_await test::eventually([&] { return fake.auths().size() == 2; });
    test::fsync_held = false;
    EXPECT_EQ(fake.auths().at(0)["ClientId"], "older-id");
    EXPECT_EQ(fake.auths().at(1)["ClientId"], "newest-id");
    co_await second.stop();
  });
  test::fsync_held = false;
}

// A team run goes online with the standard script; the Auth names the team.
TEST(EngineRun, TeamRunGoesOnline) {
  IdDir ids;
  test::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    test::StandardScript standard;
    FakeEdge fake(ex, standard.script());
    EngineRun run(fake, ids.file());
    run.cfg.active_team_id = "t1";
    run.cfg.active_team_slug = "acme";
    run.start(ex);
    co_await test::eventually([&] { return run.state->status() == state::ConnStatus::Online; });
    EXPECT_EQ(run.state->status(), state::ConnStatus::Online);
    const auto ferrow = run.state->find_ferrow("https://web.edge.test");
    EXPECT_EQ(ferrow ? ferrow->local_addr : "", "127.0.0.1:3000");
    const json& auth = fake.auths().at(0);
    EXPECT_EQ(auth["TeamID"], "t1");
    EXPECT_EQ(auth["TeamSlug"], "acme");
    EXPECT_EQ(auth["PrincipalKind"], "team_member");
    co_await run.stop();
    EXPECT_FALSE(run.result);
  });
}

// The engine on a pool of threads, as in the program: the reader task, the
// loop and the command sender run on different threads while keep-alive
// traffic flows. The fake edge has a thread of its own.
TEST(EngineRun, RunsOnAThreadPool) {
  IdDir ids;
  std::atomic<int> pings{0}, commands{0}, sessions{0};
  asio::io_context edge_io;
  FakeEdge fake(edge_io.get_executor(), [&](std::shared_ptr<EdgeConn> c, int index) -> asio::awaitable<void> {
    ++sessions;
    c->send(edge::auth_resp("cid"));
    for (;;) {
      auto m = co_await c->read();
      if (!m) co_return;
      const std::string type = (*m)["Type"];
      if (type == "ReqFerrow") c->send(edge::new_ferrow((*m)["Payload"]["ReqId"], "https://web.edge.test", "https"));
      if (type == "Ping") {
        c->send(edge::pong());
        c->send(edge::ping(7));
        if (++pings == 20 && index == 0) c->send(edge::server_shutdown(1, "deploy"));
      }
      if (type == "CloseFerrow") ++commands;
    }
  });
  auto guard = asio::make_work_guard(edge_io);
  std::thread edge_thread([&] { edge_io.run(); });

  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  EngineRun run(fake, ids.file());
  run.opts.timings.session.ping_interval = 2ms;
  run.start(io.get_executor());
  auto wait_until = [](auto ready) {
    for (int i = 0; i < 4000 && !ready(); ++i) std::this_thread::sleep_for(5ms);
    return ready();
  };
  EXPECT_TRUE(wait_until([&] { return sessions >= 2 && run.state->status() == state::ConnStatus::Online; }));
  EXPECT_TRUE(wait_until([&] {
    if (auto sender = run.state->control_sender()) sender->try_send(protocol::CloseFerrow{"https://web.edge.test", ""});
    return commands >= 3;
  }));
  run.task.abort();
  EXPECT_TRUE(wait_until([&] { return run.task.finished(); }));
  EXPECT_FALSE(run.result);

  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  guard.reset();
  edge_io.stop();
  edge_thread.join();
}

}  // namespace
}  // namespace ferrows::client
