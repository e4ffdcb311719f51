// The live feed over real WebSocket connections on loopback.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "inspect_harness.hpp"

namespace ferrows::inspect {
namespace {

namespace websocket = boost::beast::websocket;
using test::fetch;
using test::HttpCall;
using test::InspectorHarness;

// A blocking test client for the feed. It owns its own io_context and stream, so each instance can
// be read from the test thread with no other executor running.
class FeedClient {
 public:
  explicit FeedClient(const test::tcp::endpoint& ep) : ws_(io_) {
    ws_.next_layer().connect(ep);
    ws_.handshake(upgrade_, "127.0.0.1:" + std::to_string(ep.port()), "/_ws");
  }
  // Blocks until one whole message has arrived, checks that it came as a text frame, and parses it
  // as JSON. Input that is not JSON makes nlohmann::json::parse throw.
  nlohmann::json read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    EXPECT_TRUE(ws_.got_text());
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
  // The next message of the given type; others are skipped.
  nlohmann::json read(std::string_view type) {
    // Each message of another type is read and dropped, so it cannot be looked at later. If no
    // message of the wanted type ever comes, this loop blocks until a read throws.
    for (;;) {
      auto m = read();
      if (m["type"] == type) return m;
    }
  }
  // Gives tests the stream itself, for raw writes, pings, close frames and access to the TCP layer
  // underneath.
  websocket::stream<test::tcp::socket>& ws() { return ws_; }

 private:
  // io_ must be declared before ws_. Members are built in declaration order, and ws_ is built from
  // io_ in the constructor's initializer list.
  boost::asio::io_context io_;
  websocket::stream<test::tcp::socket> ws_;
  // Receives the server's 101 answer during the handshake. Nothing in this file reads it
  // afterwards.
  websocket::response_type upgrade_;
};

// Returns default options with only the periodic state interval changed. The tests pass one hour
// when they want no timer-driven state messages during their run, so every state message they see
// comes from the connect or from a change.
InspectorOptions with_interval(std::chrono::milliseconds interval) {
  InspectorOptions options;
  options.timings.state_interval = interval;
  return options;
}

// Builds a minimal "GET /" 200 transaction. When padding is nonzero it adds one response header of
// that many 'p' characters, which makes each serialized feed message large. With 32 * 1024 that
// header alone is 32768 bytes.
state::HttpTxn txn(std::string id, bool final_sizes = false, std::size_t padding = 0) {
  state::HttpTxn t;
  t.id = std::move(id);
  t.method = "GET";
  t.path = "/";
  t.status = 200;
  t.sizes_final = final_sizes;
  if (padding) t.resp_headers.emplace_back("x-padding", std::string(padding, 'p'));
  return t;
}

// Each row takes the valid handshake and removes or changes one thing. The expected body shows
// which check refused it, so the rows run in the server's check order: Connection, Upgrade,
// version and key first, then the Origin and Host guard. Refusals from the guard are 403, all
// others are 400.
TEST(InspectFeed, UpgradeRefusalsInOrder) {
  InspectorHarness server;
  const std::string port = std::to_string(server.endpoint.port());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A complete and valid client handshake. Every row is derived from this set, and the last two
  // rows send it unchanged.
  const Headers valid{{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies the valid headers without the one whose name matches exactly; the comparison is
  // case-sensitive. The "with" helper below builds on this to swap in a single changed value.
  const auto without = [&](std::string_view name) {
    Headers h;
    for (const auto& kv : valid) if (kv.first != name) h.push_back(kv);
    return h;
  };
  const auto with = [&](std::string_view name, std::string value) {
    Headers h = without(name);
    h.emplace_back(std::string(name), std::move(value));
    return h;
  };
  const std::string local = "localhost:" + port;
  struct Row {
    std::string name;
    Headers headers;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    unsigned status;
    std::string body;
  };
  // The first row sends no upgrade headers at all and an outside Host, yet gets 400, not 403. The
  // row "no key, bad Host" does the same with a bad Origin as well. Both show that the handshake
  // checks run before the Host and Origin guard. The last row shows that Connection is read as a
  // token list and that "Upgrade" is matched in any case.
  const std::vector<Row> rows{
      {"plain GET, any Host", {}, "evil.example", std::nullopt, 400, "Connection header did not include 'upgrade'"},
      {"Connection keep-alive", with("Connection", "keep-alive"), local, std::nullopt, 400,
       "Connection header did not include 'upgrade'"},
      {"no Upgrade", without("Upgrade"), local, std::nullopt, 400, "`Upgrade` header did not include 'websocket'"},
      {"Upgrade h2c", with("Upgrade", "h2c"), local, std::nullopt, 400, "`Upgrade` header did not include 'websocket'"},
      {"no version", without("Sec-WebSocket-Version"), local, std::nullopt, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"version 8", with("Sec-WebSocket-Version", "8"), local, std::nullopt, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key, bad Host: the handshake check comes first", without("Sec-WebSocket-Key"), "evil.example",
       "http://evil.example", 400, "`Sec-WebSocket-Key` header missing"},
      {"Origin on another port", valid, local, "http://localhost:1", 403, "cross-origin websocket rejected"},
      {"Origin of another site", valid, local, "http://evil.example:" + port, 403, "cross-origin websocket rejected"},
      {"non-local Host", valid, "evil.example:" + port, std::nullopt, 403, "cross-origin websocket rejected"},
      {"valid, no Origin", valid, local, std::nullopt, 101, ""},
      {"valid, tokens and case", with("Connection", "keep-alive, Upgrade"), local, "http://127.0.0.1:" + port, 101, ""},
  };
  for (const auto& row : rows) {
    // Every row is a GET on "/_ws". Its Host, Origin and handshake headers come from the row.
    const auto a = fetch(server.endpoint, HttpCall{test::http::verb::get, "/_ws", row.host, row.origin, {}, row.headers});
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.body) << row.name;
    // Only refusals carry a text body and its content type; the 101 answer has an empty body, and
    // its content type is not checked.
    if (row.status != 101) {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << row.name;
    }
    // Every answer carries the three common security headers, including the 101 switch.
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << row.name;
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << row.name;
    EXPECT_EQ(a.header("Content-Security-Policy"), "frame-ancestors 'none'") << row.name;
  }
}

// The interval is set to one hour, so every state message in this test comes from the connect or
// from a change.
TEST(InspectFeed, StateAtOnceAndOnEveryChange) {
  InspectorHarness server(with_interval(std::chrono::hours(1)));
  FeedClient client(server.endpoint);
  // The first message is a full state snapshot sent as soon as the session starts. The run is
  // still "connecting", with zero counters and empty lists.
  const auto first = client.read();
  EXPECT_EQ(first, nlohmann::json::parse(R"({"type":"state","conn_status":"connecting","ferrows":[],
      "connections":0,"bytes_in":0,"bytes_out":0,"stop_alerts":[]})"));

  // The counters are written before set_status. When the message that shows "online" arrives, it
  // must therefore carry all three values as well.
  server.state->connections = 3;
  server.state->bytes_in = 1000;
  server.state->bytes_out = 2000;
  server.state->set_status(state::ConnStatus::Online);
  auto m = client.read();
  while (m["conn_status"] != "online") m = client.read();  // a change may arrive in parts
  EXPECT_EQ(m["connections"], 3);
  EXPECT_EQ(m["bytes_in"], 1000);
  EXPECT_EQ(m["bytes_out"], 2000);

  // Adding a ferrow is enough on its own to send another state message. read("state") skips
  // anything else that arrives in between. The entry's JSON keys come out in alphabetical order.
  server.state->insert_ferrow("https://a.example", {"https://a.example", "localhost:3000", "http"});
  m = client.read("state");
  EXPECT_EQ(m["ferrows"], nlohmann::json::parse(
                              R"([{"LocalAddr":"localhost:3000","Protocol":"http","PublicUrl":"https://a.example"}])"));
}

TEST(InspectFeed, StateEveryInterval) {
  // With a 20 ms interval, four state messages arrive in a row with no change to the state at all:
  // the first from the connect, the rest from the timer.
  InspectorHarness server(with_interval(std::chrono::milliseconds(20)));
  FeedClient client(server.endpoint);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.read()["type"], "state");
}

// Two sessions share one broadcast. Both must see the same transactions in publish order, and
// messages the client sends (text, binary, ping) must neither end the session nor appear in the
// feed.
TEST(InspectFeed, EveryClientGetsTransactionsInOrderAndClientMessagesAreIgnored) {
  InspectorHarness server(with_interval(std::chrono::hours(1)));
  FeedClient one(server.endpoint), two(server.endpoint);
  // Waiting for the first state message makes sure each session is subscribed. Transactions
  // published before that point might never reach it.
  one.read("state");  // subscribed by now
  two.read("state");
  // The stream's text or binary flag decides the opcode of the next write. Here one text frame and
  // one binary frame go out, followed by a ping.
  one.ws().text(true);
  one.ws().write(boost::asio::buffer(std::string("hello")));
  one.ws().binary(true);
  one.ws().write(boost::asio::buffer(std::string("\x01\x02", 2)));
  one.ws().ping({});

  // Publishing "a" a second time, now with final sizes, sends a new message; it does not change
  // the earlier one. Each client therefore reads three txn messages: a, b, a.
  server.publish(txn("a"));
  server.publish(txn("b"));
  auto a2 = txn("a", true);
  a2.resp_size = 42;
  server.publish(a2);
  for (FeedClient* c : {&one, &two}) {
    const auto m1 = c->read("txn"), m2 = c->read("txn"), m3 = c->read("txn");
    EXPECT_EQ(m1["txn"]["id"], "a");
    EXPECT_EQ(m1["txn"]["sizes_final"], false);
    EXPECT_EQ(m2["txn"]["id"], "b");
    EXPECT_EQ(m3["txn"]["id"], "a");
    EXPECT_EQ(m3["txn"]["sizes_final"], true);
    EXPECT_EQ(m3["txn"]["resp_size"], 42);
    // The whole third message must equal the published transaction's own to_json output, not only
    // the fields checked above.
    EXPECT_EQ(m3["txn"], nlohmann::json::parse(a2.to_json().dump()));
  }
}

// Each message is over 32 KiB and there are 900 of them, so the session stalls in a send while the
// broadcast runs past kBroadcastCapacity. A lagging receiver loses the oldest messages. What it
// does get must still come in increasing order, and it must get at least a full buffer's worth of
// them.
TEST(InspectFeed, SlowReaderLosesOnlyTheOldest) {
  InspectorHarness server(with_interval(std::chrono::hours(1)));
  FeedClient client(server.endpoint);
  client.read("state");
  // Far more than the socket buffers hold, so the session blocks in a send
  // while the broadcast runs past its capacity.
  constexpr int kCount = 900;
  for (int i = 0; i < kCount; ++i) server.publish(txn(std::to_string(i), false, 32 * 1024));
  int last = -1, received = 0;
  while (last != kCount - 1) {
    const auto m = client.read("txn");
    // The ids were published as decimal strings "0" to "899", so stoi turns them back into their
    // publish order.
    const int id = std::stoi(m["txn"]["id"].get<std::string>());
    ASSERT_GT(id, last) << "out of order";
    last = id;
    ++received;
  }
  // Fewer than 900 messages received shows that some were dropped. At least kBroadcastCapacity
  // received shows that only the backlog beyond the buffer was lost.
  EXPECT_LT(received, kCount);
  EXPECT_GE(received, static_cast<int>(state::ClientState::kBroadcastCapacity));
}

// Aborting the server task closes the listener. The session that was already upgraded must keep
// delivering transactions.
TEST(InspectFeed, SessionOutlivesTheServer) {
  InspectorHarness server(with_interval(std::chrono::hours(1)));
  FeedClient client(server.endpoint);
  client.read("state");
  server.task.abort();
  boost::asio::io_context io;
  // The probe keeps connecting until the kernel refuses it, which shows the listener has closed.
  // Only then is a transaction published.
  ASSERT_TRUE(InspectorHarness::eventually([&] {
    test::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(server.endpoint, ec);
    return ec == boost::asio::error::connection_refused;
  }));
  server.publish(txn("after"));
  EXPECT_EQ(client.read("txn")["txn"]["id"], "after");
}

TEST(InspectFeed, SessionEndsWhenTheClientLeavesOrBreaksTheProtocol) {
  // A client that breaks the protocol is dropped at once, even if it then
  // neither closes nor reads.
  InspectorHarness server(with_interval(std::chrono::hours(1)));
  // Every live feed session holds one receiver on this broadcast, so receiver_count() going back
  // to 0 shows the session has ended.
  auto& broadcast = server.state->txn_broadcast();
  {
    FeedClient client(server.endpoint);
    client.read("state");
    EXPECT_EQ(broadcast.receiver_count(), 1u);
    // A normal close handshake. The client itself is destroyed when the block ends.
    client.ws().close(websocket::close_code::normal);
  }
  EXPECT_TRUE(InspectorHarness::eventually([&] { return broadcast.receiver_count() == 0; }));
  {
    FeedClient client(server.endpoint);
    client.read("state");
    // An unmasked frame from a client is a protocol error.
    boost::asio::write(client.ws().next_layer(), boost::asio::buffer(std::string("\x81\x02hi", 4)));
    // This is checked while the client still holds its socket open and does not read. The drop
    // must therefore come from the server reacting to the bad frame.
    EXPECT_TRUE(InspectorHarness::eventually([&] { return broadcast.receiver_count() == 0; }));
  }
  {
    FeedClient client(server.endpoint);
    client.read("state");
    // Closing the TCP socket directly sends no close frame. The server must notice the socket is
    // gone by itself.
    client.ws().next_layer().close();  // gone without a close handshake
  }
  EXPECT_TRUE(InspectorHarness::eventually([&] { return broadcast.receiver_count() == 0; }));
  // With its clients gone and its listener closed, nothing of the server is
  // left holding the run's state.
  server.task.abort();
  // The harness's own pointer should end up as the last owner. Any count above 1 means a session
  // or the listener still holds the run's state.
  EXPECT_TRUE(InspectorHarness::eventually([&] { return server.state.use_count() == 1; }))
      << server.state.use_count();
}

// The upgrade as the bytes on the wire show it: the common headers, the
// standard accept key, no subprotocol and no Server header; then the feed runs
// on the same connection.
TEST(InspectFeed, UpgradeAnswerOnTheWire) {
  // The upgrade is sent and parsed by hand, so the 101 head can be checked byte for byte without a
  // WebSocket library in between.
  InspectorHarness server;
  boost::asio::io_context io;
  test::tcp::socket socket(io);
  socket.connect(server.endpoint);
  const std::string request =
      "GET /_ws HTTP/1.1\r\nHost: localhost:" + std::to_string(server.endpoint.port()) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string received;
  // read_until may read past the blank line and into the first frame. head_size covers the head
  // only, up to and including "\r\n\r\n", and the rest stays in received.
  const auto head_size = boost::asio::read_until(socket, boost::asio::dynamic_buffer(received), "\r\n\r\n");
  const std::string head = received.substr(0, head_size);

  // skip(true) tells the parser that no body follows, so it finishes on the head alone. A 101
  // answer has no Content-Length for it to go by.
  test::http::response_parser<test::http::empty_body> parser;
  parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << head;
  const auto& res = parser.get();
  EXPECT_EQ(res.result_int(), 101u) << head;
  // The accept value is a fixed function of the key sent in the request, so a server that computes
  // it correctly always returns this same value.
  EXPECT_EQ(res[test::http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(res.count(test::http::field::server), 0u) << head;
  EXPECT_EQ(res.count(test::http::field::sec_websocket_protocol), 0u) << head;
  EXPECT_EQ(res["Content-Security-Policy"], "frame-ancestors 'none'");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");

  // The first state message follows as one unmasked text frame.
  received.erase(0, head_size);
  // Any bytes left after the head belong to the first frame. Reading more only happens when fewer
  // than the two header bytes are already there.
  if (received.size() < 2) boost::asio::read(socket, boost::asio::dynamic_buffer(received), boost::asio::transfer_at_least(2));
  EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x81u);
  // The high bit of the second byte is the frame's mask flag, which frames from a server must
  // leave clear.
  EXPECT_EQ(static_cast<unsigned char>(received[1]) & 0x80u, 0u);
}

}  // namespace
}  // namespace ferrows::inspect
