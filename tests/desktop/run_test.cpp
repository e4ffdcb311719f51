// Connect, status events, disconnect and the Inspector status, through the
// dispatcher, against the fake edge server on real sockets with the test CA.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The fake edge (script of the test's choice) and an echo service behind
// every ferrow, with a home whose configuration points at the edge.
struct EdgeRun {
  TempHome home;
  ServiceThread service;
  std::unique_ptr<FakeEdge> edge;
  std::unique_ptr<LocalService> echo;
  std::unique_ptr<App> app;

  // `ping_interval`: the engine's keep-alive (each answer is a change, and so
  // an event); a long one keeps a test's events to those it causes.
  // `connect_wait`: connect's wait for every ferrow (the program's 30 s
  // unless given).
  explicit EdgeRun(ControlScript script = StandardScript{}.script(), std::string inspect = "127.0.0.1:0",
                   std::optional<std::chrono::milliseconds> ping_interval = std::nullopt,
                   std::optional<std::chrono::milliseconds> connect_wait = std::nullopt) {
    edge = std::make_unique<FakeEdge>(service.io.get_executor(), std::move(script));
    echo = std::make_unique<LocalService>(service.io.get_executor(), [](asio::ip::tcp::socket& s) -> awaitable<void> {
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      }
    });
    service.start();
    std::string yaml = "server_addr: " + edge->address() + "\nauth_token: tok\n";
    if (!inspect.empty()) yaml += "inspect_addr: \"" + inspect + "\"\n";
    home.write_config(yaml);
    auto settings = test_run_settings(home);
    if (ping_interval) settings.engine.timings.session.ping_interval = *ping_interval;
    if (connect_wait) settings.connect_wait = *connect_wait;
    app = std::make_unique<App>(home, std::move(settings));
  }
  ~EdgeRun() {
    app.reset();
    service.stop();
  }
  std::string ferrow(const std::string& name, const std::string& sub) const {
    return ojson{{"name", name}, {"proto", "https"}, {"addr", echo->addr()}, {"subdomain", sub}}.dump();
  }
  // As the public client: a data connection for `url`, `bytes` sent, the
  // same number of bytes read back.
  std::string public_round_trip(const std::string& url, const std::string& bytes) {
    return service.run<std::string>([&]() -> awaitable<std::string> {
      edge->current_control()->send(edge::req_proxy());
      auto dc = co_await edge->next_data_conn();
      dc->send_raw(edge_frame(edge::start_proxy(url, "198.51.100.7:5555")) + bytes);
      co_await dc->flush();
      std::string got(bytes.size(), '\0');
      auto [ec, n] = co_await asio::async_read(dc->stream(), asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      got.resize(n);
      co_return got;
    });
  }
  bool control_closed() {
    return service.run<bool>([&]() -> awaitable<bool> {
      co_return co_await eventually([&] { return edge->current_control() == nullptr; });
    });
  }
};

TEST(Connect, AnswersNamesInRequestOrderAndCarriesTraffic) {
  EdgeRun run;
  const std::string args = "{\"ferrows\":[" + run.ferrow("gamma", "g-sub") + "," + run.ferrow("alpha", "a-sub") + "," +
                           run.ferrow("beta", "b-sub") + "]}";
  const Answer a = run.app->call("connect", args);
  ASSERT_TRUE(a.ok) << a.text;
  const ojson answer = ojson::parse(a.text);
  ASSERT_EQ(answer["ferrows"].size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gamma", "https://g-sub.edge.test"}, {"alpha", "https://a-sub.edge.test"}, {"beta", "https://b-sub.edge.test"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ojson& f = answer["ferrows"][i];
    EXPECT_EQ(f.dump(), ojson({{"name", expected[i].first},
                               {"proto", "https"},
                               {"addr", run.echo->addr()},
                               {"publicUrl", expected[i].second}})
                            .dump());
  }
  EXPECT_EQ(run.public_round_trip("https://a-sub.edge.test", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
            "GET / HTTP/1.1\r\nHost: a\r\n\r\n");

  // Every event has the four keys in order; ferrows is null or a non-empty
  // list named by local address; the last one lists all three, online.
  ASSERT_TRUE(run.app->shell->wait_events("state-changed", 1));
  auto events = run.app->shell->events("state-changed");
  for (const auto& e : events) {
    const ojson p = ojson::parse(e.payload);
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "ferrows", "stopAlert"}));
    EXPECT_TRUE(p["ferrows"].is_null() || (p["ferrows"].is_array() && !p["ferrows"].empty())) << e.payload;
    EXPECT_TRUE(p["stopAlert"].is_null());
    EXPECT_TRUE(p["message"].is_null());
  }
  // The watcher may still be catching up with the last change.
  for (int i = 0; i < 200; ++i) {
    const ojson last = ojson::parse(run.app->shell->events("state-changed").back().payload);
    if (last["status"] == "online" && last["ferrows"].size() == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  const ojson last = ojson::parse(run.app->shell->events("state-changed").back().payload);
  EXPECT_EQ(last["status"], "online");
  ASSERT_EQ(last["ferrows"].size(), 3u);
  EXPECT_EQ(last["ferrows"][0]["name"], run.echo->addr());

  const ojson status = ojson::parse(run.app->call("inspector_status").text);
  EXPECT_TRUE(status["url"].get<std::string>().starts_with("http://127.0.0.1:")) << status.dump();

  // Disconnect: the engine's connection ends, the slot is empty, no further
  // event; a second disconnect does nothing.
  EXPECT_EQ(run.app->call("disconnect").text, "null");
  const std::size_t after = run.app->shell->events("state-changed").size();
  EXPECT_TRUE(run.control_closed());
  EXPECT_EQ(run.app->call("disconnect").text, "null");
  EXPECT_EQ(ojson::parse(run.app->call("inspector_status").text).dump(), R"({"url":null,"detail":"Not connected"})");
  EXPECT_EQ(run.app->shell->events("state-changed").size(), after);

  // A new run may start after the disconnect.
  const Answer again = run.app->call("connect", "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(run.app->call("connect", "{\"ferrows\":[]}").text, "Already connected. Disconnect first.");
}

TEST(Connect, EachNewPageGetsTheRunsStateOnce) {
  EdgeRun run(StandardScript{}.script(), "127.0.0.1:0", std::chrono::hours(1));
  ASSERT_TRUE(run.app->call("connect", "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}").ok);
  // The watcher may still be catching up with the last change.
  auto last = [&] { return ojson::parse(run.app->shell->events("state-changed").back().payload); };
  for (int i = 0; i < 200 && !(last()["status"] == "online" && last()["ferrows"].size() == 1); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string online = run.app->shell->events("state-changed").back().payload;
  ASSERT_EQ(ojson::parse(online)["ferrows"].size(), 1u) << online;

  // A page load (here twice) that listens gets the state as it stands.
  for (std::size_t load = 1; load <= 2; ++load) {
    const std::size_t before = run.app->shell->events("state-changed").size();
    run.app->shell->page_listen("state-changed");
    ASSERT_TRUE(run.app->shell->wait_events("state-changed", before + 1));
    EXPECT_EQ(run.app->shell->events("state-changed").back().payload, online);
  }
  EXPECT_EQ(run.app->call("disconnect").text, "null");
}

// A page loaded while connect still waits (its run public, not yet
// registered) gets the run's state when connect registers the run, though
// nothing about the run changes then.
TEST(Connect, PageLoadedDuringTheWaitIsToldOfTheRun) {
  EdgeRun run(StandardScript{}.script(), "127.0.0.1:0", std::chrono::hours(1), std::chrono::seconds(3));
  // Two entries of one name: one ferrow opens, so connect waits to its deadline.
  const std::string entry = run.ferrow("alpha", "a-sub");
  auto connecting = run.app->shell->invoke("connect", "{\"ferrows\":[" + entry + "," + entry + "]}");
  auto last = [&] { return ojson::parse(run.app->shell->events("state-changed").back().payload); };
  bool open = false;
  for (int i = 0; i < 2000 && !open; ++i) {
    open = !run.app->shell->events("state-changed").empty() && last()["status"] == "online" &&
           last()["ferrows"].size() == 1;
    if (!open) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(open);
  // The edge's answer for the second entry follows: let the run's changes
  // settle, so that what comes after the page load is connect's doing.
  for (std::size_t seen = 0; seen != run.app->shell->events("state-changed").size();) {
    seen = run.app->shell->events("state-changed").size();
    std::this_thread::sleep_for(300ms);
  }
  const std::string online = run.app->shell->events("state-changed").back().payload;

  const std::size_t before = run.app->shell->events("state-changed").size();
  run.app->shell->page_listen("state-changed");
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "connect answered before the page loaded";
  const Answer a = connecting.get();
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_TRUE(run.app->shell->wait_events("state-changed", before + 1, 10s));
  EXPECT_EQ(run.app->shell->events("state-changed").back().payload, online);
  EXPECT_EQ(run.app->call("disconnect").text, "null");
}

TEST(Connect, TwoAtOnceGiveOneRun) {
  EdgeRun run;
  const std::string args = "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}";
  auto first = run.app->shell->invoke("connect", args);
  auto second = run.app->shell->invoke("connect", args);
  const Answer a = first.get();
  const Answer b = second.get();
  EXPECT_NE(a.ok, b.ok) << a.text << " / " << b.text;
  EXPECT_EQ((a.ok ? b : a).text, "Already connected. Disconnect first.");
  EXPECT_EQ(run.service.run<int>([&]() -> awaitable<int> { co_return run.edge->control_connections(); }), 1);
  EXPECT_EQ(run.app->call("disconnect").text, "null");
  EXPECT_TRUE(run.control_closed());
}

TEST(Connect, EngineRefusedBeforeOnlineAnswersItsError) {
  EdgeRun run([](std::shared_ptr<EdgeConn> conn, int) -> awaitable<void> {
    conn->send(edge::auth_resp("c", "Invalid authentication token"));
    co_await conn->flush();
  });
  const Answer a = run.app->call("connect", "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("Invalid authentication token"), std::string::npos) << a.text;
  // Nothing is registered; a new connect is allowed.
  EXPECT_EQ(ojson::parse(run.app->call("inspector_status").text)["detail"], "Not connected");
}

// The engine stops by itself after connect answered: one "error" event,
// the run's last, and the slot is free.
TEST(Connect, EngineThatDiesReportsErrorOnce) {
  StandardScript standard;
  auto first = standard.script();
  EdgeRun run([first](std::shared_ptr<EdgeConn> conn, int index) -> awaitable<void> {
    if (index == 0) co_return co_await first(conn, index);
    conn->send(edge::auth_resp("c", "Incompatible versions"));
    co_await conn->flush();
  });
  ASSERT_TRUE(run.app->call("connect", "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}").ok);
  run.service.run<bool>([&]() -> awaitable<bool> {
    run.edge->current_control()->abort();
    co_return true;
  });
  ASSERT_TRUE(run.app->shell->wait_events("state-changed", 1));
  for (int i = 0; i < 2000 && ojson::parse(run.app->shell->events("state-changed").back().payload)["status"] != "error"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ojson::parse(run.app->call("inspector_status").text)["detail"], "Not connected");
  EXPECT_EQ(run.app->call("disconnect").text, "null");
  const auto events = run.app->shell->events("state-changed");
  int errors = 0;
  for (const auto& e : events) errors += ojson::parse(e.payload)["status"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1);
  const ojson last = ojson::parse(events.back().payload);
  EXPECT_EQ(last["status"], "error");
  EXPECT_NE(last["message"].get<std::string>().find("Incompatible versions"), std::string::npos) << last.dump();
  EXPECT_TRUE(last["ferrows"].is_null());
  EXPECT_TRUE(last["stopAlert"].is_null());
}

// A disconnect while connect still waits cancels the run: it answers once
// what the run started has ended, connect answers "Connection cancelled.",
// nothing is registered and the public client is refused.
TEST(Connect, DisconnectDuringTheWaitCancelsTheRun) {
  EdgeRun run;
  // Two entries of one name: one ferrow opens, so connect waits to its deadline.
  const std::string entry = run.ferrow("alpha", "a-sub");
  auto connecting = run.app->shell->invoke("connect", "{\"ferrows\":[" + entry + "," + entry + "]}");
  bool open = false;
  for (int i = 0; i < 2000 && !open; ++i) {
    for (const auto& e : run.app->shell->events("state-changed")) {
      const ojson p = ojson::parse(e.payload);
      open = open || (p["status"] == "online" && p["ferrows"].size() == 1);
    }
    if (!open) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(open);
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout);

  // While connect waits, the run is public and inspector_status reads its state.
  EXPECT_EQ(run.public_round_trip("https://a-sub.edge.test", "early"), "early");
  const ojson serving = ojson::parse(run.app->call("inspector_status").text);
  EXPECT_TRUE(serving["detail"].get<std::string>().starts_with("Serving on 127.0.0.1:")) << serving.dump();
  // A public client whose data connection is registered and waits for its start.
  auto waiting = run.service.run<std::shared_ptr<EdgeConn>>([&]() -> awaitable<std::shared_ptr<EdgeConn>> {
    run.edge->current_control()->send(edge::req_proxy());
    co_return co_await run.edge->next_data_conn();
  });

  EXPECT_EQ(run.app->call("disconnect").text, "null");
  const std::size_t events_after = run.app->shell->events("state-changed").size();
  const std::string echoed = run.service.run<std::string>([&]() -> awaitable<std::string> {
    waiting->send_raw(edge_frame(edge::start_proxy("https://a-sub.edge.test", "198.51.100.7:5555")) + "late");
    co_await waiting->flush();
    std::string got(4, '\0');
    auto [ec, n] = co_await asio::async_read(waiting->stream(), asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    got.resize(n);
    co_return got;
  });
  EXPECT_EQ(echoed, "");
  EXPECT_EQ(ojson::parse(run.app->call("inspector_status").text).dump(), R"({"url":null,"detail":"Not connected"})");
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  const Answer a = connecting.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Connection cancelled.");
  EXPECT_TRUE(run.control_closed());
  EXPECT_EQ(ojson::parse(run.app->call("inspector_status").text)["detail"], "Not connected");
  EXPECT_EQ(run.app->shell->events("state-changed").size(), events_after);

  // Nothing is left behind: a new connect starts a run.
  ASSERT_TRUE(run.app->call("connect", "{\"ferrows\":[" + entry + "]}").ok);
  EXPECT_EQ(run.app->call("disconnect").text, "null");
}

// A disconnect sent right behind a connect finds connect's pending run: it
// cancels it, and once both have answered nothing of the run is left (no
// control connection at the edge, so nothing public; no run in the slot).
TEST(Connect, DisconnectRightBehindConnectAlwaysEndsTheRun) {
  EdgeRun run;
  const std::string args = "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}";
  for (int pair = 0; pair < 50; ++pair) {
    auto connecting = run.app->shell->invoke("connect", args);
    auto disconnecting = run.app->shell->invoke("disconnect");
    const Answer d = disconnecting.get();
    const Answer c = connecting.get();
    EXPECT_EQ(d.text, "null") << "pair " << pair;
    EXPECT_EQ(c.text, "Connection cancelled.") << "pair " << pair;
    EXPECT_TRUE(run.control_closed()) << "pair " << pair;
    const std::string status = run.app->call("inspector_status").text;
    EXPECT_EQ(status, R"({"url":null,"detail":"Not connected"})") << "pair " << pair;
    if (HasFailure()) {
      run.app->call("disconnect");  // the run left public: end it and stop here
      break;
    }
  }
}

// A loopback port that was free a moment ago.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The Inspector address rules, as inspector_status reports them.
TEST(Connect, InspectorAddressRules) {
  struct Case {
    std::string inspect, detail;  // detail "": serving (on `serving` when given)
    std::string serving = {};
  };
  const std::string p = std::to_string(free_port());
  const std::string invalid = ": invalid port value";
  const std::vector<Case> cases = {
      {"disabled", "Disabled in ~/.ferrows"},
      {"0.0.0.0:4040", "0.0.0.0:4040 is not loopback; the inspector has no authentication"},
      {"LOCALHOST:4040", "LOCALHOST:4040 is not loopback; the inspector has no authentication"},
      {"[]:4040", "[]:4040: could not resolve to any address"},
      {"[::1]:0", ""},
      {"127.3.4.5:0", ""},
      // The port is read by the address rules: nothing out of range, no blanks.
      {"127.0.0.1:70000", "127.0.0.1:70000" + invalid},
      {"127.0.0.1:65536", "127.0.0.1:65536" + invalid},
      {"[::1]:65536", "[::1]:65536" + invalid},
      {"127.0.0.1: " + p, "127.0.0.1: " + p + invalid},
      {"127.0.0.1:", "127.0.0.1:" + invalid},
      {"127.0.0.1:abc", "127.0.0.1:abc" + invalid},
      {"127.0.0.1:-1", "127.0.0.1:-1" + invalid},
      {"127.0.0.1:+" + p, "", "127.0.0.1:" + p},
      {"127.0.0.1:0" + p, "", "127.0.0.1:" + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspect);
    EdgeRun run(StandardScript{}.script(), c.inspect);
    ASSERT_TRUE(run.app->call("connect", "{\"ferrows\":[" + run.ferrow("alpha", "a-sub") + "]}").ok);
    const ojson s = ojson::parse(run.app->call("inspector_status").text);
    if (c.detail.empty()) {
      EXPECT_TRUE(s["url"].is_string()) << s.dump();
      EXPECT_TRUE(s["detail"].get<std::string>().starts_with("Serving on ")) << s.dump();
      if (!c.serving.empty()) {
        EXPECT_EQ(s["detail"], "Serving on " + c.serving);
      }
    } else {
      EXPECT_EQ(s.dump(), ojson({{"url", nullptr}, {"detail", c.detail}}).dump());
    }
    EXPECT_EQ(run.app->call("disconnect").text, "null");
  }
}

}  // namespace
}  // namespace ferrows::test
