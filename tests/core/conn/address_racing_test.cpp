// Address racing: candidate order, the last-winner cache, the overall limit
// and the error texts, over real loopback sockets with an injected resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test.hpp"
#include "conn/happy/happy.hpp"
#include "conn/happy/resolver.hpp"
#include "rt/task.hpp"
#include "net_fixtures.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::run_async;

Candidate v4(unsigned short port) { return Candidate(asio::ip::make_address("127.0.0.1"), port); }
Candidate v6(unsigned short port) { return Candidate(asio::ip::make_address("::1"), port); }

// Answers every lookup with a fixed list (or error, or never) and counts calls.
class ScriptedResolver : public Resolver {
 public:
  enum class Mode { answer, fail, hang };
  explicit ScriptedResolver(std::vector<Candidate> answer, Mode mode = Mode::answer)
      : answer_(std::move(answer)), mode_(mode) {}
  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::string port) override {
    ++calls;
    last_host = host;
    last_port = port;
    if (mode_ == Mode::fail) co_return fail(Error("lookup failed"));
    if (mode_ == Mode::hang) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer_;
  }
  int calls = 0;
  std::string last_host, last_port;

 private:
  std::vector<Candidate> answer_;
  Mode mode_;
};

ConnectOptions with_resolver(std::shared_ptr<Resolver> r, std::chrono::milliseconds step = 250ms) {
  ConnectOptions o;
  o.resolver = std::move(r);
  o.timings.attempt_step = step;
  return o;
}

TEST(InterleaveFamilies, AlternatesFromTheLeadingFamilyAndPutsTheCachedWinnerFirst) {
  auto a1 = v4(1), a2 = v4(2), a3 = v4(3), b1 = v6(1), b2 = v6(2);
  struct Case {
    const char* name;
    std::vector<Candidate> resolved;
    std::optional<Candidate> cached;
    std::vector<Candidate> expected;
  };
  const Case cases[] = {
      {"v4 first", {a1, a2, a3, b1, b2}, std::nullopt, {a1, b1, a2, b2, a3}},
      {"v6 first", {b1, a1, a2, a3, b2}, std::nullopt, {b1, a1, b2, a2, a3}},
      {"one family", {a1, a2}, std::nullopt, {a1, a2}},
      {"cached among them", {a1, a2, a3, b1, b2}, a3, {a3, a1, b1, a2, b2}},
      {"cached no longer resolved", {a1, a2, a3, b1, b2}, v4(9), {a1, b1, a2, b2, a3}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_families(c.resolved, c.cached), c.expected) << c.name;
}

TEST(AddressCache, KeyIsTheExactTargetText) {
  address_cache_put("Cache.Test:443", v4(7));
  EXPECT_EQ(address_cache_get("Cache.Test:443"), v4(7));
  EXPECT_FALSE(address_cache_get("cache.test:443").has_value());
  address_cache_put("Cache.Test:443", v6(8));
  EXPECT_EQ(address_cache_get("Cache.Test:443"), v6(8));
}

TEST(HappyEyeballs, LiteralAddressNeedsNoResolutionAndReportsTheRefusal) {
  auto resolver = std::make_shared<ScriptedResolver>(std::vector<Candidate>{});
  const unsigned short p = test::closed_port();
  const std::string target = "127.0.0.1:" + std::to_string(p);
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await happy_eyeballs_connect(target, 10s, with_resolver(resolver));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().full_text(), "failed to connect to " + target + ": " + target + " Connection refused");
    }
  });
  EXPECT_EQ(resolver->calls, 0);
}

TEST(HappyEyeballs, FailuresAreListedInOrderOfFailureAlternatingFamilies) {
  const unsigned short a1 = test::closed_port(), a2 = test::closed_port(), a3 = test::closed_port();
  const unsigned short b1 = test::closed_port("::1"), b2 = test::closed_port("::1");
  auto resolver = std::make_shared<ScriptedResolver>(std::vector{v4(a1), v4(a2), v4(a3), v6(b1), v6(b2)});
  run_async([&]() -> asio::awaitable<void> {
    // A step far beyond the limit: every attempt after the first can only
    // have started because its predecessor failed.
    auto r = co_await happy_eyeballs_connect("order.test:443", 5s, with_resolver(resolver, 60s));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      auto e = [](const Candidate& c) { return candidate_text(c) + " Connection refused"; };
      EXPECT_EQ(r.error().full_text(), "failed to connect to order.test:443: " + e(v4(a1)) + "; " + e(v6(b1)) + "; " +
                                           e(v4(a2)) + "; " + e(v6(b2)) + "; " + e(v4(a3)));
    }
  });
  EXPECT_EQ(resolver->last_host, "order.test");
  EXPECT_EQ(resolver->last_port, "443");
}

TEST(HappyEyeballs, WinnerIsCachedAndTriedFirstNextTime) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor live(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    live.listen();
    const unsigned short refused = test::closed_port();
    const std::string target = "cache-winner.test:443";

    // First: the refused candidate fails at once, so the live one starts at
    // once rather than a step later, and wins.
    auto first = std::make_shared<ScriptedResolver>(std::vector{v4(refused), v4(live.local_endpoint().port())});
    auto r1 = co_await happy_eyeballs_connect(target, 5s, with_resolver(first, 60s));
    EXPECT_TRUE(r1.has_value()) << (r1 ? "" : r1.error().full_text());
    EXPECT_EQ(address_cache_get(target), v4(live.local_endpoint().port()));

    // Second: the other candidate never answers. Only because the cached
    // winner goes first does the call succeed before its limit.
    test::HangingListener hang;
    auto second = std::make_shared<ScriptedResolver>(std::vector{v4(hang.port()), v4(live.local_endpoint().port())});
    auto r2 = co_await happy_eyeballs_connect(target, 3s, with_resolver(second, 60s));
    EXPECT_TRUE(r2.has_value()) << (r2 ? "" : r2.error().full_text());
    if (r2) {
      EXPECT_EQ(r2->remote_endpoint(), v4(live.local_endpoint().port()));
    }
  });
}

TEST(HappyEyeballs, DeadlineListsEveryStartedCandidateAsTimedOut) {
  test::HangingListener h1, h2, h3;
  auto resolver = std::make_shared<ScriptedResolver>(std::vector{v4(h1.port()), v4(h2.port()), v4(h3.port())});
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await happy_eyeballs_connect("hang.test:80", 1s, with_resolver(resolver, 50ms));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      auto t = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p) + " timed out"; };
      EXPECT_EQ(r.error().full_text(), "timed out after 1s connecting to hang.test:80 (tried " + t(h1.port()) + "; " +
                                           t(h2.port()) + "; " + t(h3.port()) + ")");
    }
  });
}

TEST(HappyEyeballs, ResolutionErrors) {
  struct Case {
    const char* target;
    std::shared_ptr<ScriptedResolver> resolver;
    std::string expected;
  };
  const Case cases[] = {
      {"slow.test:80", std::make_shared<ScriptedResolver>(std::vector<Candidate>{}, ScriptedResolver::Mode::hang),
       "timed out after 1s connecting to slow.test:80 (resolving the name)"},
      {"empty.test:80", std::make_shared<ScriptedResolver>(std::vector<Candidate>{}),
       "failed to connect to empty.test:80: the name has no address"},
      {"broken.test:80", std::make_shared<ScriptedResolver>(std::vector<Candidate>{}, ScriptedResolver::Mode::fail),
       "failed to connect to broken.test:80: lookup failed"},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto r = co_await happy_eyeballs_connect(c.target, 1s, with_resolver(c.resolver));
      EXPECT_FALSE(r.has_value()) << c.target;
      if (!r) {
      EXPECT_EQ(r.error().full_text(), c.expected);
    }
    });
  }
}

TEST(HappyEyeballs, TargetWithoutPortFailsWithACause) {
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await happy_eyeballs_connect("noport.test", 1s);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().short_text(), "failed to connect to noport.test");
      EXPECT_NE(r.error().cause(), nullptr);
    }
  });
}

TEST(HappyEyeballs, SystemResolverReachesALocalListener) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor live(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    live.listen();
    auto r = co_await happy_eyeballs_connect("localhost:" + std::to_string(live.local_endpoint().port()), 10s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_text());
  });
}

// Ports in every form the address rules keep as written (a leading "+",
// leading zeros) connect, literal or resolved; the resolver is asked for the
// number. The socket comes back with TCP_NODELAY set.
TEST(HappyEyeballs, PortFormsOfTheAddressRules) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor live(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    live.listen();
    const std::string p = std::to_string(live.local_endpoint().port());
    for (const std::string& port : {p, "+" + p, "0" + p, "+000" + p}) {
      for (const std::string host : {"127.0.0.1", "name.test"}) {
        const std::string target = host + ":" + port;
        auto resolver = std::make_shared<ScriptedResolver>(std::vector<Candidate>{v4(live.local_endpoint().port())});
        auto r = co_await happy_eyeballs_connect(target, 5s, with_resolver(resolver));
        EXPECT_TRUE(r.has_value()) << target << ": " << (r ? "" : r.error().full_text());
        if (!r) continue;
        tcp::no_delay nodelay;
        r->get_option(nodelay);
        EXPECT_TRUE(nodelay.value()) << target;
        if (resolver->calls != 0) {
          EXPECT_EQ(resolver->last_port, p) << target;
        }
        co_await live.async_accept(asio::use_awaitable);
      }
    }
    const std::vector<std::string> refused = {"+", "++" + p, "-" + p, "65536", "+65536", p + " ", " " + p, "0x50"};
    for (const std::string& port : refused) {
      const std::string target = "name.test:" + port;
      auto resolver = std::make_shared<ScriptedResolver>(std::vector<Candidate>{v4(live.local_endpoint().port())});
      auto r = co_await happy_eyeballs_connect(target, 5s, with_resolver(resolver));
      EXPECT_FALSE(r.has_value()) << target;
      if (!r) {
        EXPECT_EQ(r.error().full_text(), "failed to connect to " + target + ": invalid port value");
      }
      EXPECT_EQ(resolver->calls, 0) << target;
    }
  });
}

// Cancelling a connect at any moment of its race (before the first attempt,
// while it is under way, just as it is won) ends it cleanly on a
// multi-threaded runtime: no crash, no use of freed memory under the
// sanitizers, and the runtime carries on. Thousands of aborts at delays
// spread over the race's life.
TEST(HappyEyeballs, AbortAtAnyMomentOfTheRaceEndsCleanly) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // Takes every connection and drops it, so the backlog never fills.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    }
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::atomic<int> connected{0};
  constexpr int kAborts = 3000;
  for (int i = 0; i < kAborts; ++i) {
    rt::Task task = rt::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      auto r = co_await happy_eyeballs_connect(target, 5s);
      if (r) connected.fetch_add(1);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 61);
    while (std::chrono::steady_clock::now() < until) {
    }
    task.abort();
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!task.finished() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    ASSERT_TRUE(task.finished()) << "abort " << i << " did not end the connect";
    EXPECT_EQ(task.failure(), nullptr);
  }
  RecordProperty("connected_before_abort", connected.load());

  asio::post(io, [&] { acceptor.close(); });
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ferrows::conn
