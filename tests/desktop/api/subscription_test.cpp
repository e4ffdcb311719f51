// Live subscriptions: the address rules, the back-off, and one connection and
// the reconnect driver against the fake events server (plain and TLS with the
// test CA).
#include "api/subscription.hpp"

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async_test.hpp"
#include "base/version.hpp"
#include "fake_api.hpp"
#include "fake_events.hpp"
#include "log_capture.hpp"
#include "net_fixtures.hpp"
#include "rt/task.hpp"

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using api::ConnectionEnd;

// ---------------------------------------------------------------- addresses

struct UrlCase {
  std::optional<std::string> base_url;  // FEROWS_API_BASE_URL
  std::string server_addr;
  std::string url;
};

TEST(WsUrl, HostAndSchemeRules) {
  const std::string p = "/api/v1/teams/t1/events";
  const std::vector<UrlCase> cases = {
      // From the edge server address: its port is never used.
      {std::nullopt, "localhost:7000", "ws://localhost" + p},
      {std::nullopt, "127.0.0.5:4443", "ws://127.0.0.5" + p},
      {std::nullopt, "", "wss://api.ferrows.io" + p},
      {std::nullopt, "EDGE.Ferrows.IO:443", "wss://api.ferrows.io" + p},
      {std::nullopt, " tunnel.ferrows.io :443", "wss://api.ferrows.io" + p},
      {std::nullopt, "  Edge.Example.COM :443", "wss://Edge.Example.COM" + p},
      // Look-alikes of loopback names are not loopback.
      {std::nullopt, "localhost.example.com:443", "wss://localhost.example.com" + p},
      {std::nullopt, "127.example.com:443", "wss://127.example.com" + p},
      {std::nullopt, "localhostile:443", "wss://localhostile" + p},
      // From the base URL override: scheme prefixes and trailing slashes go,
      // port and path prefix stay.
      {"http://127.0.0.1:3000/", "edge.ferrows.io:443", "ws://127.0.0.1:3000" + p},
      {"https://localhost:8443", "", "ws://localhost:8443" + p},
      {"https://https://LocalHost//", "", "ws://LocalHost" + p},
      {"http://[::1]:9000/base/", "", "ws://[::1]:9000/base" + p},
      {"http://127.1.2.3", "", "ws://127.1.2.3" + p},
      {"http://other.example.com", "localhost:7000", "wss://other.example.com" + p},
      {"http://localhost.example.com:3000", "", "wss://localhost.example.com:3000" + p},
      {"http://127.0.0.1.example.com", "", "wss://127.0.0.1.example.com" + p},
      {"http://128.0.0.1", "", "wss://128.0.0.1" + p},
      {"http://[::2]:80", "", "wss://[::2]:80" + p},
      {"http://localhost:80@evil.example", "", "wss://localhost:80@evil.example" + p},
      // Plain only to this machine: port 8080 elsewhere is no exception.
      {"http://dev.example.com:8080", "", "wss://dev.example.com:8080" + p},
      {"https://dev.example.com:8080", "", "wss://dev.example.com:8080" + p},
      {"http://127.0.0.1:8080", "", "ws://127.0.0.1:8080" + p},
      // Set but empty: no host at all.
      {"", "localhost:7000", "wss://" + p},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::ws_url(c.base_url, c.server_addr, p), c.url)
        << (c.base_url ? "base " + *c.base_url : "server " + c.server_addr);
  }
}

TEST(WsUrl, SubscriptionIdsAreVersion4Uuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = api::new_subscription_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, api::new_subscription_id());
}

// ---------------------------------------------------------------- back-off

TEST(SubscriptionBackoff, FailuresAndShortConnectionsDoubleUpToTheCap) {
  using std::chrono::seconds;
  const auto short_connection = seconds(5);
  const ConnectionEnd failed{Error("ws connect: refused")};
  const ConnectionEnd failed_after_open{Error("ws recv: reset"), seconds(100)};
  const ConnectionEnd closed_at_once{std::nullopt, seconds(1)};
  const ConnectionEnd closed_later{std::nullopt, seconds(5)};

  api::SubscriptionBackoff b;
  std::vector<unsigned> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(b.after(i == 3 ? failed_after_open : failed, short_connection));
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  // A connection that lasted resets the delay and reconnects at once; one
  // that the server closed at once waits like a failure.
  EXPECT_EQ(b.after(closed_later, short_connection), 0u);
  EXPECT_EQ(b.delay(), 1u);
  EXPECT_EQ(b.after(closed_at_once, short_connection), 1u);
  EXPECT_EQ(b.after(closed_at_once, short_connection), 2u);
  EXPECT_EQ(b.after(failed, short_connection), 4u);
  EXPECT_EQ(b.after(closed_later, short_connection), 0u);
  EXPECT_EQ(b.after(failed, short_connection), 1u);
}

// ---------------------------------------------------------------- one connection

// Event payloads as the page would receive them, from any thread. The page
// takes each event at once (its receipt goes back) unless told to stop.
struct Sink {
  struct State {
    std::mutex mutex;
    std::vector<std::string> payloads;
    bool taking = true;
    std::vector<api::Delivered> held;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  api::EventSink fn() const {
    return [st = state](std::string payload, api::Delivered delivered) {
      {
        std::lock_guard lock(st->mutex);
        st->payloads.push_back(std::move(payload));
        if (!st->taking) {
          st->held.push_back(std::move(delivered));
          return;
        }
      }
      delivered();
    };
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(state->mutex);
    return state->payloads;
  }
  std::size_t count() const {
    std::lock_guard lock(state->mutex);
    return state->payloads.size();
  }
  // The page stops taking events, or takes the held ones and every later one.
  void set_taking(bool taking) const {
    std::vector<api::Delivered> given;
    {
      std::lock_guard lock(state->mutex);
      state->taking = taking;
      if (taking) given.swap(state->held);
    }
    for (auto& d : given) d();
  }
};

struct EventsFixture : ::testing::Test {
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  FakeApi fake{FakeApi::Scheme::http};
  void SetUp() override { fake.events(events); }
  std::string url(const std::string& path = "/api/v1/teams/t1/events") const {
    return "ws://127.0.0.1:" + std::to_string(fake.port()) + path;
  }
};

ConnectionEnd connect_once(const std::string& url, const std::string& token, const Sink& sink,
                           api::SubscriptionOptions options = {}) {
  ConnectionEnd end;
  run_async([&]() -> asio::awaitable<void> {
    end = co_await api::ws_subscription_client(url, token, "workspace-event", sink.fn(), options);
  });
  return end;
}

std::string marker(const std::string& url) {
  nlohmann::ordered_json m;
  m["__meta__"] = "connected";
  m["url"] = url;
  return m.dump();
}

using WsClient = EventsFixture;

TEST_F(WsClient, HandshakeMarkerAndTextMessagesOnly) {
  // Every character JSON escapes, and some it leaves as they are.
  const std::string escaped = "q\" b\\ \b\f\n\r\t \x01\x1f \x7f caf\xC3\xA9 \xE2\x80\xA8 /";
  EventsScript script;
  script.steps = {EventsStep::text("hello"), EventsStep::binary("not for the page"), EventsStep::ping("p-1"),
                  EventsStep::text(R"({"kind":"ferrow.up","n":1})"), EventsStep::text(""),
                  EventsStep::text(escaped), EventsStep::close(4001, "going away")};
  events->queue(script);
  Sink sink;
  LogCapture log("ferows_desktop::commands", spdlog::level::info);
  const ConnectionEnd end = connect_once(url(), "tok-123", sink);

  EXPECT_TRUE(end.clean()) << end.error->full_text();
  EXPECT_EQ(sink.got(), (std::vector<std::string>{marker(url()), R"("hello")", R"("{\"kind\":\"ferrow.up\",\"n\":1}")",
                                                  R"("")", nlohmann::json(escaped).dump()}));
  EXPECT_EQ(nlohmann::json::parse(sink.got().back()), escaped);
  // The ping was answered with its payload, the close with a close.
  ASSERT_TRUE(events->wait_until([](const FakeEvents& e) { return e.received().size() >= 2; }));
  EXPECT_EQ(events->received(), (std::vector<std::string>{"pong:p-1", "close:4001"}));
  EXPECT_NE(log.text().find(R"(workspace-event: server closed: code 4001, reason "going away")"), std::string::npos)
      << log.text();

  ASSERT_EQ(events->handshakes().size(), 1u);
  const RecordedRequest h = events->handshakes()[0];
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/api/v1/teams/t1/events");
  EXPECT_EQ(h.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(h.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(h.header("User-Agent"), "ferows-desktop/" + std::string(kVersion));
  EXPECT_EQ(h.header("Sec-WebSocket-Protocol"), "ferows-v1");
  EXPECT_EQ(h.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(h.header("Upgrade"), "websocket");
  EXPECT_TRUE(h.header("Sec-WebSocket-Key").has_value());
  EXPECT_EQ(log.text().find("tok-123"), std::string::npos);
}

TEST_F(WsClient, HandshakesTheServerMustCompleteAsOffered) {
  struct Case {
    const char* name;
    EventsScript script;
    std::string error;  // the whole text, or its start when it ends with "*"
  };
  auto with = [](auto change) {
    EventsScript s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"refused", with([](EventsScript& s) { s.status = 401; }),
       "ws connect: the server answered 401 Unauthorized instead of switching protocols"},
      {"no subprotocol", with([](EventsScript& s) { s.subprotocol.reset(); }),
       "ws connect: the server selected no subprotocol (ferows-v1 was offered)"},
      {"another subprotocol", with([](EventsScript& s) { s.subprotocol = "ferows-v2"; }),
       R"(ws connect: the server selected the subprotocol "ferows-v2" instead of ferows-v1)"},
      {"wrong accept key", with([](EventsScript& s) { s.wrong_accept = true; }), "ws connect: *"},
      // None was offered, so the server may not name one.
      {"an extension", with([](EventsScript& s) { s.extra_headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n"; }),
       R"(ws connect: the server's answer names the extension "permessage-deflate", which was not offered)"},
      {"an empty extension field", with([](EventsScript& s) { s.extra_headers = "Sec-WebSocket-Extensions: \r\n"; }),
       R"(ws connect: the server's answer names the extension "", which was not offered)"},
      {"dropped after opening", with([](EventsScript& s) { s.steps = {EventsStep::text("a"), EventsStep::drop()}; }),
       "ws recv: *"},
      {"text that is not UTF-8", with([](EventsScript& s) { s.steps = {EventsStep::text("caf\xC3")}; }), "ws recv: *"},
  };
  for (const auto& c : cases) {
    events->queue(c.script);
    Sink sink;
    const ConnectionEnd end = connect_once(url(), "tok", sink);
    ASSERT_FALSE(end.clean()) << c.name;
    const std::string text = end.error->full_text();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    // The marker goes out only for a connection the client accepted.
    const bool opened = c.error.starts_with("ws recv");
    EXPECT_EQ(!sink.got().empty(), opened) << c.name;
  }
}

TEST_F(WsClient, TheAnswerCarriesExactlyOneMatchingAccept) {
  struct Case {
    const char* name;
    int fields;          // Sec-WebSocket-Accept fields in the answer
    bool first_wrong;    // the first one made from another key (any later one always is)
    std::string error;   // empty: the connection opens
  };
  const std::vector<Case> cases = {
      {"missing", 0, false, "ws connect: the server's answer has no Sec-WebSocket-Accept"},
      {"the right one, then a wrong one", 2, false, "ws connect: the server's answer has 2 Sec-WebSocket-Accept fields"},
      {"wrong", 1, true, "ws connect: the server's Sec-WebSocket-Accept does not match the key sent"},
      {"right", 1, false, ""},
  };
  for (const auto& c : cases) {
    EventsScript script;
    script.accept_fields = c.fields;
    script.wrong_accept = c.first_wrong;
    script.steps = {EventsStep::text("in"), EventsStep::close()};
    events->queue(script);
    Sink sink;
    const ConnectionEnd end = connect_once(url(), "tok", sink);
    EXPECT_EQ(end.error ? end.error->full_text() : "", c.error) << c.name;
    const std::vector<std::string> opened = {marker(url()), R"("in")"};
    EXPECT_EQ(sink.got(), c.error.empty() ? opened : std::vector<std::string>()) << c.name;
  }
}

TEST_F(WsClient, EveryHandshakeHasAFreshKeyAndEveryFrameAFreshMask) {
  // Every other answer carries the accept value of another key: exactly
  // those must be refused.
  EventsScript pinged;
  pinged.steps = {EventsStep::ping("a"), EventsStep::ping("b"), EventsStep::close()};
  EventsScript wrong = pinged;
  wrong.wrong_accept = true;
  constexpr std::size_t kRounds = 80;
  for (std::size_t i = 0; i < kRounds; ++i) {
    events->queue(i % 2 == 0 ? pinged : wrong);
    Sink sink;
    const ConnectionEnd end = connect_once(url(), "tok", sink);
    EXPECT_EQ(end.clean(), i % 2 == 0) << i << ": " << (end.error ? end.error->full_text() : "");
  }
  std::set<std::string> keys;
  for (const auto& h : events->handshakes()) {
    const std::string key = h.header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(key.size(), 24u) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), kRounds);

  // Two pongs and a close from each accepted connection, each masked anew.
  const std::size_t frames = kRounds / 2 * 3;
  ASSERT_TRUE(events->wait_until([&](const FakeEvents& e) { return e.masks().size() >= frames; }));
  const auto masks = events->masks();
  for (const auto& m : masks) EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(std::set<std::string>(masks.begin(), masks.end()).size(), frames);
}

TEST_F(WsClient, AnswerHeadsUpTo64KiB) {
  std::string padding;
  for (int i = 0; padding.size() < 60 * 1024; ++i) padding += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  EventsScript long_head;
  long_head.extra_headers = padding;
  long_head.steps = {EventsStep::text("after a long head"), EventsStep::close()};
  events->queue(long_head);
  Sink sink;
  const ConnectionEnd end = connect_once(url(), "tok", sink);
  EXPECT_TRUE(end.clean()) << end.error->full_text();
  EXPECT_EQ(sink.got(), (std::vector<std::string>{marker(url()), R"("after a long head")"}));

  long_head.extra_headers += padding.substr(0, 6 * 1024);
  events->queue(long_head);
  EXPECT_EQ(connect_once(url(), "tok", sink).error->full_text(), "ws connect: header limit exceeded");
}

TEST_F(WsClient, RequestsThatCannotBeFormedOrSent) {
  Sink sink;
  EXPECT_EQ(connect_once("wss:///api/v1/teams/t1/events", "tok", sink).error->full_text(),
            "build ws request: empty host");
  // The token travels in clear only to this machine.
  EXPECT_EQ(connect_once("ws://events.example.com:8080/api/v1/teams/t1/events", "tok", sink).error->full_text(),
            "build ws request: Refusing to send a token over plain http to events.example.com; use https "
            "(plain http is allowed only to this machine)");
  EXPECT_TRUE(connect_once(url(), "tok\r\nX-Injected: 1", sink)
                  .error->full_text()
                  .starts_with("build ws request: bad token: "));
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  EXPECT_TRUE(connect_once(refused, "tok", sink).error->full_text().starts_with("ws connect: failed to connect to "));
  EXPECT_TRUE(sink.got().empty());
  EXPECT_TRUE(events->handshakes().empty());

  // A server that never answers the upgrade runs out the handshake limit.
  EventsScript silent;
  silent.answer = false;
  events->queue(silent);
  api::SubscriptionOptions options;
  options.timings.handshake_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(connect_once(url(), "tok", sink, options).error->full_text(), "ws connect: handshake timed out");
}

// Waits until `ready` holds, checking every few milliseconds; false after the
// guard limit.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

TEST_F(WsClient, ServerTextReachesTheLogWithItsControlCharactersEscaped) {
  struct Case {
    const char* name;
    EventsScript script;
    std::string line;  // what the log holds
  };
  auto with = [](auto change) {
    EventsScript s;
    change(s);
    return s;
  };
  // CR and LF would start a forged record, ESC and the 8-bit CSI (U+009B)
  // drive a terminal.
  const std::vector<Case> cases = {
      {"close reason",
       with([](EventsScript& s) { s.steps = {EventsStep::close(4001, "bye\r\nerror forged\x1b[2J\xC2\x9B" "1m\\x")}; }),
       R"(workspace-event: server closed: code 4001, reason "bye\r\nerror forged\x1b[2J\u009b1m\\x")"},
      {"subprotocol", with([](EventsScript& s) { s.subprotocol = "v\xC2\x9B" "31m"; }),
       R"(workspace-event: stream error, reconnecting in 1s: ws connect: the server selected the subprotocol "v\u009b31m" instead of ferows-v1)"},
      {"extension", with([](EventsScript& s) { s.extra_headers = "Sec-WebSocket-Extensions: x\t\xC2\x85y\r\n"; }),
       R"(workspace-event: stream error, reconnecting in 1s: ws connect: the server's answer names the extension "x\t\u0085y", which was not offered)"},
  };
  for (const auto& c : cases) {
    LogCapture log("ferows_desktop::commands", spdlog::level::info);
    EventsScript quiet;  // later connections: accepted and left open
    events->set_fallback(quiet);
    events->queue(c.script);
    const std::size_t before = events->handshakes().size();
    Sink sink;
    {
      asio::io_context io;
      api::SubscriptionOptions options;
      options.timings.delay_unit = std::chrono::milliseconds(1);
      rt::Task task = rt::Task::spawn(io.get_executor(), [&, u = url()]() -> asio::awaitable<void> {
        return api::run_ws_subscription(u, "tok", "workspace-event", sink.fn(), options);
      });
      std::thread thread([&] { io.run(); });
      EXPECT_TRUE(events->wait_handshakes(before + 2)) << c.name;
      task.abort();
      thread.join();
    }
    const std::string text = log.text();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
    for (const auto& l : log.lines()) {
      EXPECT_EQ(l.find_first_of("\r\n\x1b"), std::string::npos) << c.name << ": " << l;
      EXPECT_EQ(l.find("\xC2\x9B"), std::string::npos) << c.name << ": " << l;
      EXPECT_EQ(l.find("\xC2\x85"), std::string::npos) << c.name << ": " << l;
    }
  }
}

TEST_F(WsClient, ASilentServerIsPingedAndThenLeft) {
  api::SubscriptionOptions options;
  options.timings.idle_ping = std::chrono::milliseconds(150);
  options.timings.ping_answer = std::chrono::milliseconds(300);

  // Silent throughout: one ping, then the end.
  Sink sink;
  events->queue(EventsScript{});
  ConnectionEnd end = connect_once(url(), "tok", sink, options);
  ASSERT_FALSE(end.clean());
  EXPECT_EQ(end.error->full_text(), "ws recv: the server answered nothing to a ping");
  EXPECT_EQ(events->received(), (std::vector<std::string>{"ping:"}));

  // A byte after the ping keeps the connection: it ends only after a silence
  // with no byte after its ping. The limit after a ping is generous, so the
  // test's own answers always come in time.
  options.timings.ping_answer = std::chrono::seconds(3);
  events->queue(EventsScript{});
  Sink second;
  auto running = std::async(std::launch::async, [&] { return connect_once(url(), "tok", second, options); });
  const std::vector<std::string> answers = {"still here", "and again"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(events->wait_until([&](const FakeEvents& e) { return e.received().size() == 2 + i; }));
    events->push_text(answers[i]);
    ASSERT_TRUE(eventually([&] { return second.count() == 2 + i; }));
  }
  end = running.get();
  ASSERT_FALSE(end.clean());
  EXPECT_EQ(end.error->full_text(), "ws recv: the server answered nothing to a ping");
  EXPECT_EQ(events->received(), (std::vector<std::string>{"ping:", "ping:", "ping:", "ping:"}));
  EXPECT_EQ(second.got(), (std::vector<std::string>{marker(url()), R"("still here")", R"("and again")"}));
}

TEST_F(WsClient, ThePageBoundsWhatIsOnItsWayAndTheSocketWaits) {
  // Far more than the socket buffers of both ends hold: a reader that went on
  // reading while the page took nothing would let the server finish.
  constexpr std::size_t kFlood = 32 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t size;       // of each message
    std::size_t held;       // events out while the page takes nothing
  };
  const std::string marker_text = marker(url());
  const std::vector<Case> cases = {
      // 256 events come first.
      {"small messages", 1000, 256},
      // 1 MiB comes first: the marker and 63 messages of 16 KiB and 2 quotes.
      {"large messages", 16 * 1024, 1 + (1024 * 1024 - marker_text.size()) / (16 * 1024 + 2)},
  };
  for (const auto& c : cases) {
    const std::size_t count = kFlood / c.size;
    EventsScript flood;
    flood.steps = {EventsStep::flood(count, c.size), EventsStep::close()};
    events->queue(flood);
    const std::size_t flooded_before = events->flooded();
    Sink sink;
    sink.set_taking(false);
    auto end = std::async(std::launch::async, [&] { return connect_once(url(), "tok", sink); });
    // However the case ends, the page takes again, so the flood can finish.
    struct Resume {
      const Sink& sink;
      ~Resume() { sink.set_taking(true); }
    } resume{sink};

    ASSERT_TRUE(eventually([&] { return sink.count() >= c.held; })) << c.name;
    // The reader stays paused: nothing more reaches the page, and the server
    // is held up by TCP.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.count(), c.held) << c.name;
    EXPECT_LT(events->flooded() - flooded_before, count / 2) << c.name;

    // The page takes them: the rest follows, all of it, in order.
    sink.set_taking(true);
    ASSERT_EQ(end.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.name;
    EXPECT_TRUE(end.get().clean()) << c.name;
    const auto got = sink.got();
    ASSERT_EQ(got.size(), count + 1) << c.name;
    EXPECT_EQ(got[0], marker_text);
    for (std::size_t i = 0; i < count; ++i) {
      if (got[i + 1] != nlohmann::json(flood_message(i, c.size)).dump()) {
        ADD_FAILURE() << c.name << ": message " << i << " is " << got[i + 1].substr(0, 20);
        break;
      }
    }
  }
}

TEST(WsDeliveryWindow, EventsOrBytesWhicheverComesFirstAndOneLargeEventAlone) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // events offered in turn
    std::size_t taken;               // how many fit before one has to wait
  };
  const std::vector<Case> cases = {
      {"by count", std::vector<std::size_t>(5, 10), 3},
      {"by bytes", {40, 40, 30}, 2},
      {"exactly the bytes", {50, 50, 1}, 2},
      {"one larger than the whole window", {500, 1}, 1},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto window = std::make_shared<api::DeliveryWindow>(api::DeliveryLimits{3, 100});
    std::vector<api::Delivered> receipts;
    rt::Task task = rt::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      for (std::size_t n : c.sizes) receipts.push_back(co_await window->reserve(n));
    });
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receipts.size(), c.taken) << c.name;
    EXPECT_FALSE(task.finished()) << c.name;
    // Giving back the first receipt (or dropping it) lets the next one in.
    receipts.front() = nullptr;
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receipts.size(), c.taken + 1) << c.name;
    // The waiting task can be aborted; it takes nothing.
    task.abort();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(task.finished()) << c.name;
    const std::size_t out = window->events_out();
    receipts.clear();
    EXPECT_EQ(window->events_out(), 0u) << c.name << " (" << out << " before)";
    EXPECT_EQ(window->bytes_out(), 0u) << c.name;
  }
}

TEST(WsClientTls, VerifiesTheServerLikeTheApiClient) {
  auto events = std::make_shared<FakeEvents>();
  FakeApi fake{FakeApi::Scheme::https};
  fake.events(events);
  EventsScript script;
  script.steps = {EventsStep::text("over tls"), EventsStep::close()};
  events->set_fallback(script);
  const std::string url = "wss://localhost:" + std::to_string(fake.port()) + "/api/v1/teams/t1/events";

  api::SubscriptionOptions trusting;
  trusting.trust_anchors_pem = TestPki::shared().ca_pem;
  Sink sink;
  const ConnectionEnd end = connect_once(url, "tok", sink, trusting);
  EXPECT_TRUE(end.clean()) << end.error->full_text();
  EXPECT_EQ(sink.got(), (std::vector<std::string>{marker(url), R"("over tls")"}));

  // The public roots (and another CA) do not vouch for the test server.
  for (const std::string& anchors : {std::string(), TestPki::untrusted().ca_pem}) {
    api::SubscriptionOptions other;
    other.trust_anchors_pem = anchors;
    Sink none;
    const ConnectionEnd refused = connect_once(url, "tok", none, other);
    ASSERT_FALSE(refused.clean());
    EXPECT_TRUE(refused.error->full_text().starts_with("ws connect: ")) << refused.error->full_text();
    EXPECT_TRUE(none.got().empty());
  }
  EXPECT_EQ(events->handshakes().size(), 1u);
}

// ---------------------------------------------------------------- the driver

// Lines of the capture that contain `part`.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Runs the driver as a task on its own thread until the test aborts it.
struct DriverRun {
  asio::io_context io;
  rt::Task task;
  std::thread thread;
  DriverRun(std::string url, api::EventSink sink, api::SubscriptionOptions options) {
    task = rt::Task::spawn(io.get_executor(), [=]() -> asio::awaitable<void> {
      return api::run_ws_subscription(url, "tok", "inspector-event", sink, options);
    });
    thread = std::thread([this] { io.run(); });
  }
  ~DriverRun() { stop(); }
  // Aborts the driver; true when it ended (the context then runs out of work).
  void stop() {
    if (!thread.joinable()) return;
    task.abort();
    thread.join();
  }
};

api::SubscriptionOptions shrunk() {
  api::SubscriptionOptions o;
  o.timings.delay_unit = std::chrono::milliseconds(1);
  o.timings.handshake_limit = std::chrono::seconds(10);
  return o;
}

TEST(WsDriver, FailuresBackOffOneTwoFourUpToSixty) {
  LogCapture log("ferows_desktop::commands", spdlog::level::warn);
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1/teams/t1/events";
  Sink sink;
  DriverRun run(url, sink.fn(), shrunk());
  ASSERT_TRUE(eventually([&] { return lines_with(log, "reconnecting in").size() >= 9; }));
  run.stop();
  EXPECT_TRUE(run.task.finished());

  std::vector<std::string> waits;
  for (const auto& l : lines_with(log, "reconnecting in")) {
    EXPECT_TRUE(l.starts_with("warning inspector-event: stream error, reconnecting in ")) << l;
    EXPECT_NE(l.find("s: ws connect: failed to connect to 127.0.0.1:"), std::string::npos) << l;
    waits.push_back(l.substr(l.find("reconnecting in ") + 16, l.find("s:") - l.find("reconnecting in ") - 16));
  }
  waits.resize(9);
  EXPECT_EQ(waits, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "60", "60", "60"}));
  EXPECT_TRUE(sink.got().empty());
}

TEST(WsDriver, CleanEndsReconnectAtOnceOnlyAfterALongConnection) {
  auto events = std::make_shared<FakeEvents>();
  FakeApi fake;
  fake.events(events);
  EventsScript close_at_once;
  close_at_once.steps = {EventsStep::close(1001)};
  events->set_fallback(close_at_once);
  const std::string url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/x";

  struct Case {
    std::chrono::milliseconds short_connection;
    std::vector<std::string> info;  // the back-off's records for the first three ends
  };
  const std::vector<Case> cases = {
      // Every connection counts as long: no wait, no record.
      {std::chrono::milliseconds(0), {}},
      // Every connection counts as short: waits of 1, 2, 4 steps.
      {std::chrono::hours(1), {"reconnecting in 1s", "reconnecting in 2s", "reconnecting in 4s"}},
  };
  for (const auto& c : cases) {
    LogCapture log("ferows_desktop::commands", spdlog::level::info);
    const std::size_t before = events->handshakes().size();
    api::SubscriptionOptions options = shrunk();
    options.timings.short_connection = c.short_connection;
    Sink sink;
    {
      DriverRun run(url, sink.fn(), options);
      ASSERT_TRUE(events->wait_handshakes(before + 4));
      ASSERT_TRUE(eventually([&] { return lines_with(log, "server closed: code 1001").size() >= 3; }));
      ASSERT_TRUE(eventually([&] { return lines_with(log, "reconnecting in").size() >= c.info.size(); }));
    }
    std::vector<std::string> info;
    for (const auto& l : lines_with(log, "reconnecting in")) {
      EXPECT_NE(l.find("inspector-event: connection ended "), std::string::npos) << l;
      info.push_back(l.substr(l.find("reconnecting in")));
    }
    info.resize(std::min(info.size(), std::size_t(3)));
    EXPECT_EQ(info, c.info);
    // One marker per connection.
    const auto got = sink.got();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], marker(url));
    EXPECT_EQ(got[2], marker(url));
  }
}

}  // namespace
}  // namespace ferrows::test
