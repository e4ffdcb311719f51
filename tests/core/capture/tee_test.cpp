// The capture tees over a real ClientState: byte streams go in through the
// tees exactly as a copy loop hands them over, cut into chunks in several
// ways, and the transactions come out of the broadcast, the recent list and
// the report channel. Every scenario must give the same records however the
// streams are cut.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "capture/tee.hpp"
#include "state/state.hpp"
#include "tee_read_stream.hpp"

namespace ferrows::capture {
namespace {

using state::ClientState;
using state::HttpTxn;

// Ways feed splits a byte stream: whole is one chunk, bytewise is 1-byte chunks, sevens is 7-byte
// chunks, random is 1 to 40 bytes each.
enum class Cut { whole, bytewise, sevens, random };
// Lists every cut, so each scenario runs once per way of splitting.
constexpr Cut kCuts[] = {Cut::whole, Cut::bytewise, Cut::sevens, Cut::random};

// Names a cut for SCOPED_TRACE, so a failure shows which split caused it.
std::string cut_name(Cut c) {
  switch (c) {
    case Cut::whole: return "whole";
    case Cut::bytewise: return "bytewise";
    case Cut::sevens: return "sevens";
    case Cut::random: return "random";
  }
  // Reached only for a value outside the enumerators; it keeps the function from ending without a
  // return.
  return "?";
}

// Hands the bytes to the tee in chunks sized by the cut, clamping the last one. For example, 16
// bytes under sevens go in as 7, 7 and 2.
void feed(Tee& tee, std::string_view bytes, Cut cut, std::mt19937& rng) {
  while (!bytes.empty()) {
    std::size_t n = bytes.size();
    if (cut == Cut::bytewise) n = 1;
    if (cut == Cut::sevens) n = 7;
    // Each draw advances rng, so a fixed seed gives the same split sequence on every run.
    if (cut == Cut::random) n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    n = std::min(n, bytes.size());
    // The span points into the caller's string without copying, so the tee can use it only during
    // on_chunk.
    tee.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), n));
    bytes.remove_prefix(n);
  }
}

// One captured connection with its two tees and a live-feed receiver.
struct Conn {
  // Members initialize in declaration order, so state, report_tx, in and out exist before capture
  // and the two tees take them. rx subscribes at construction and so sees every publication the
  // connection makes.
  explicit Conn(std::shared_ptr<ClientState> s = std::make_shared<ClientState>("disabled"),
                std::shared_ptr<ReportChannel> reports = nullptr,
                Clock::time_point started = Clock::now())
      : state(std::move(s)),
        report_tx(std::move(reports)),
        capture(std::make_shared<HttpCapture>("https://x.example", "203.0.113.9:4711", started, state, report_tx)),
        request(capture, in),
        response(capture, out),
        rx(state->txn_broadcast().subscribe()) {}

  // Each direction uses its own tee and rng, so a client and a server thread never share an rng.
  void client(std::string_view bytes) { feed(request, bytes, cut, client_rng); }
  void server(std::string_view bytes) { feed(response, bytes, cut, server_rng); }

  // Everything published on the broadcast since the last call.
  std::vector<HttpTxn> published() {
    // Drains what is already queued without blocking; try_recv returns an empty optional when
    // nothing is left.
    std::vector<HttpTxn> out;
    while (auto r = rx.try_recv()) {
      if (auto* t = std::get_if<HttpTxn>(&*r)) out.push_back(*t);
      else ADD_FAILURE() << "broadcast lagged or closed";
    }
    return out;
  }

  // Every Conn built on the same state adds its counts and records to it; the state is never
  // reset.
  std::shared_ptr<ClientState> state;
  std::shared_ptr<ReportChannel> report_tx;
  // in counts client bytes and out counts server bytes; the tests compare them with the state's
  // bytes_in and bytes_out.
  std::shared_ptr<ByteCounter> in = std::make_shared<ByteCounter>(0);
  std::shared_ptr<ByteCounter> out = std::make_shared<ByteCounter>(0);
  std::shared_ptr<HttpCapture> capture;
  RequestTee request;
  ResponseTee response;
  rt::Broadcast<HttpTxn>::Receiver rx;
  // Set before any bytes are fed; it applies to both directions.
  Cut cut = Cut::whole;
  std::mt19937 client_rng{7}, server_rng{8};  // one per direction: they may run on two threads
};

// The fields a scenario decides (ids, clocks and addresses are checked apart).
struct Seen {
  // The request fields come from the request head; they stay empty when the request line is not
  // read or there is no request.
  std::string method, path, host;
  std::uint16_t status;
  std::uint64_t req_size, resp_size;
  // Copied from sizes_final: false while a body may still grow, true once both sizes are settled.
  bool final;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of projections.
  bool operator==(const Seen&) const = default;
};

// Lets gtest print mismatching records in one readable line.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.method << " " << s.path << " host=" << s.host << " " << s.status << " req=" << s.req_size
            << " resp=" << s.resp_size << (s.final ? " final" : " open") << "}";
}

// Projects a transaction onto the fields a scenario decides, dropping ids, clocks, addresses and
// header lists.
Seen seen(const HttpTxn& t) {
  return {t.method, t.path, t.host, t.status, t.req_size, t.resp_size, t.sizes_final};
}

std::vector<Seen> seen(const std::vector<HttpTxn>& ts) {
  std::vector<Seen> out;
  for (const auto& t : ts) out.push_back(seen(t));
  return out;
}

// True only for exactly 16 characters, each a digit or a lower-case a to f; upper-case hex fails.
bool is_hex_id(const std::string& id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A scenario: bytes from the client and the server in the order they were
// read, then the close-out; what the broadcast carried, what the recent list
// holds at the end.
struct Step {
  bool from_client;
  std::string bytes;
};
// Shorthands keep the scenario tables readable: C is bytes the client sent, S is bytes the server
// sent.
Step C(std::string b) { return {true, std::move(b)}; }
Step S(std::string b) { return {false, std::move(b)}; }

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<Seen> publications;  // in broadcast order, close-out included
  // The recent list after the close-out, oldest first, holding each transaction's final record.
  std::vector<Seen> recent;
};

// A plain bodiless request that several scenarios reuse when only the response matters.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x.example\r\n\r\n";

// In these tables a transaction is first published at its response head with resp_size 0 and
// marked open. It is published again once its sizes are final. The upload scenario adds an open
// update when the response body ends before the request body.
std::vector<Scenario> scenarios() {
  // Sizes count body bytes only: the chunked "nope" counts 4, without chunk framing. A HEAD answer
  // counts 0 whatever its Content-Length. A response head with invalid UTF-8 is recorded with
  // status 0. A given-up request leaves no publication at all, not even for the exchange before
  // it.
  return {
      {"keep-alive, three exchanges",
       {C("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"), S("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        C("POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"),
        S("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
        C("DELETE /3 HTTP/1.1\r\nHOST: h3\r\n\r\n"),
        S("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n")},
       {{"GET", "/1", "h", 200, 0, 0, false},
        {"GET", "/1", "h", 200, 0, 2, true},
        {"POST", "/2", "h", 201, 3, 0, false},
        {"POST", "/2", "h", 201, 3, 0, true},
        {"DELETE", "/3", "h3", 404, 0, 0, false},
        {"DELETE", "/3", "h3", 404, 0, 4, true}},
       {{"GET", "/1", "h", 200, 0, 2, true}, {"POST", "/2", "h", 201, 3, 0, true}, {"DELETE", "/3", "h3", 404, 0, 4, true}}},

      {"response head before the request body has ended",
       {C("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"),
        S("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig"), C("67890")},
       {{"POST", "/up", "h", 413, 0, 0, false},
        {"POST", "/up", "h", 413, 0, 3, false},
        {"POST", "/up", "h", 413, 10, 3, true}},
       {{"POST", "/up", "h", 413, 10, 3, true}}},

      {"lower-case method: token kept, nothing else read; lower-case head has no body",
       {C("get /x HTTP/1.1\r\nHost: h\r\n\r\n"), S("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"),
        C("head /y HTTP/1.1\r\nHost: h\r\n\r\n"), S("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"), C(kGet),
        S("HTTP/1.1 204 No Content\r\n\r\n")},
       {{"get", "", "", 200, 0, 0, false},
        {"get", "", "", 200, 0, 1, true},
        {"head", "", "", 200, 0, 0, false},
        {"head", "", "", 200, 0, 0, true},
        {"GET", "/a", "x.example", 204, 0, 0, false},
        {"GET", "/a", "x.example", 204, 0, 0, true}},
       {{"get", "", "", 200, 0, 1, true}, {"head", "", "", 200, 0, 0, true}, {"GET", "/a", "x.example", 204, 0, 0, true}}},

      {"response head with invalid UTF-8 is framed but not read",
       {C(kGet), S("HTTP/1.1 200 OK\r\nX-Bad: \xff\xfe\r\nContent-Length: 4\r\n\r\nbody"), C(kGet),
        S("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       {{"GET", "/a", "x.example", 0, 0, 0, false},
        {"GET", "/a", "x.example", 0, 0, 4, true},
        {"GET", "/a", "x.example", 200, 0, 0, false},
        {"GET", "/a", "x.example", 200, 0, 0, true}},
       {{"GET", "/a", "x.example", 0, 0, 4, true}, {"GET", "/a", "x.example", 200, 0, 0, true}}},

      {"100 Continue makes no transaction; the final response pairs with the upload",
       {C("PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
        S("HTTP/1.1 100 Continue\r\n\r\n"), C("xyz"), S("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
       {{"PUT", "/f", "h", 200, 3, 0, false}, {"PUT", "/f", "h", 200, 3, 2, true}},
       {{"PUT", "/f", "h", 200, 3, 2, true}}},

      {"103 before the answer to HEAD keeps the HEAD framing",
       {C("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"), S("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"),
        S("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"), C(kGet), S("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1")},
       {{"HEAD", "/h", "h", 200, 0, 0, false},
        {"HEAD", "/h", "h", 200, 0, 0, true},
        {"GET", "/a", "x.example", 200, 0, 0, false},
        {"GET", "/a", "x.example", 200, 0, 1, true}},
       {{"HEAD", "/h", "h", 200, 0, 0, true}, {"GET", "/a", "x.example", 200, 0, 1, true}}},

      {"pipelined GET then HEAD: each response framed by its own request",
       {C("GET /g HTTP/1.1\r\nHost: h\r\n\r\nHEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
          "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"),
        S("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz")},
       {{"GET", "/g", "h", 200, 0, 0, false},
        {"GET", "/g", "h", 200, 0, 3, true},
        {"HEAD", "/h", "h", 200, 0, 0, false},
        {"HEAD", "/h", "h", 200, 0, 0, true},
        {"POST", "/p", "h", 200, 2, 0, false},
        {"POST", "/p", "h", 200, 2, 1, true}},
       {{"GET", "/g", "h", 200, 0, 3, true}, {"HEAD", "/h", "h", 200, 0, 0, true}, {"POST", "/p", "h", 200, 2, 1, true}}},

      {"WebSocket upgrade: one transaction, the frames are only counted",
       {C("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
        S("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"),
        C("\x81\x82....GET / HTTP/1.1\r\n\r\n"), S("HTTP/1.1 200 OK\r\n\r\n")},
       {{"GET", "/ws", "h", 101, 0, 0, false}, {"GET", "/ws", "h", 101, 0, 0, true}},
       {{"GET", "/ws", "h", 101, 0, 0, true}}},

      {"until-close body ends at the close-out; the unanswered request leaves no record",
       {C(kGet), S("HTTP/1.0 200 OK\r\n\r\n0123456789"), C(kGet)},
       {{"GET", "/a", "x.example", 200, 0, 0, false}, {"GET", "/a", "x.example", 200, 0, 10, true}},
       {{"GET", "/a", "x.example", 200, 0, 10, true}}},

      {"a request that gives up silences the response side",
       {C(kGet), C("GET /b HTTP/1.1\r\nContent-Length: x\r\n\r\n"), S("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
        S("HTTP/1.1 200 OK\r\n\r\n")},
       {},
       {}},

      {"response without a request",
       {S("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")},
       {{"", "", "", 400, 0, 0, false}, {"", "", "", 400, 0, 0, true}},
       {{"", "", "", 400, 0, 0, true}}},
  };
}

// Every scenario runs under every cut on a fresh Conn, so no state carries over between runs.
TEST(HttpCapture, ScenariosAtEveryCut) {
  for (const Scenario& sc : scenarios()) {
    for (Cut cut : kCuts) {
      SCOPED_TRACE(sc.name + " / " + cut_name(cut));
      Conn conn;
      conn.cut = cut;
      std::uint64_t client_bytes = 0, server_bytes = 0;
      for (const Step& step : sc.steps) {
        (step.from_client ? conn.client(step.bytes) : conn.server(step.bytes));
        (step.from_client ? client_bytes : server_bytes) += step.bytes.size();
      }
      // Ends until-close bodies and settles the open transactions; it must come before draining,
      // or the final publications would be missing.
      conn.capture->close_out();
      const auto pubs = conn.published();
      EXPECT_EQ(seen(pubs), sc.publications);
      EXPECT_EQ(seen(conn.state->recent_txns()), sc.recent);

      // Every publication of one transaction carries the same id and head fields.
      std::map<std::string, HttpTxn> first;
      for (const auto& t : pubs) {
        EXPECT_TRUE(is_hex_id(t.id)) << t.id;
        EXPECT_EQ(t.ferrow_url, "https://x.example");
        EXPECT_EQ(t.client_addr, "203.0.113.9:4711");
        auto [it, fresh] = first.emplace(t.id, t);
        if (!fresh) {
          // start, duration and response headers are set at the response head and must not change
          // in later updates.
          EXPECT_EQ(t.start, it->second.start);
          EXPECT_EQ(t.duration_ms, it->second.duration_ms);
          EXPECT_EQ(t.resp_headers, it->second.resp_headers);
        }
      }
      // The counters count every byte fed, including bytes capture ignores, such as WebSocket
      // frames or traffic after capture gives up.
      EXPECT_EQ(conn.in->load(), client_bytes);
      EXPECT_EQ(conn.out->load(), server_bytes);
      EXPECT_EQ(conn.state->bytes_in.load(), client_bytes);
      EXPECT_EQ(conn.state->bytes_out.load(), server_bytes);
      // A connection counts once it has produced a record; the scenarios with an empty recent list
      // count none.
      EXPECT_EQ(conn.state->connections.load(), sc.recent.empty() ? 0u : 1u);
    }
  }
}

// Host comes from the first Host header in any letter case, with surrounding spaces trimmed. A
// line without a colon is dropped, and repeated headers are kept in order. The status text keeps
// its inner double spaces.
TEST(HttpCapture, ReadsHeadsIntoTheRecord) {
  Conn conn;
  conn.client("GET /q?x=1 HTTP/1.1\r\nhost:  h.example \r\nAccept: */*\r\nHost: second\r\nbroken line\r\n\r\n");
  conn.server("HTTP/1.1 200 Very  Fine Indeed\r\nContent-Length: 0\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n\r\n");
  const auto recent = conn.state->recent_txns();
  ASSERT_EQ(recent.size(), 1u);
  const HttpTxn& t = recent[0];
  EXPECT_EQ(t.host, "h.example");
  EXPECT_EQ(t.req_headers, (text::HeaderList{{"host", "h.example"}, {"Accept", "*/*"}, {"Host", "second"}}));
  EXPECT_EQ(t.status_text, "Very  Fine Indeed");
  EXPECT_EQ(t.resp_headers, (text::HeaderList{{"Content-Length", "0"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}}));
  EXPECT_GE(t.duration_ms, 0.0);
  EXPECT_GT(t.start, 0);

  // Request lines that are not standard keep only the method token, replaced
  // where it is not UTF-8.
  struct Case {
    std::string request;
    std::string method;
  };
  // Each request line is non-standard in a different way: invalid UTF-8 in a header, an invalid
  // byte in the method that becomes the UTF-8 replacement character, a wrong protocol name, a
  // doubled space, or an unknown method.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nX: \xff\r\n\r\n", "GET"},
      {"G\xffT /a HTTP/1.1\r\n\r\n", "G\xef\xbf\xbdT"},
      {"GET /a FTP/1.1\r\nHost: h\r\n\r\n", "GET"},
      {"GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET"},
      {"BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", "BREW"},
  };
  // A fresh Conn per case, so each case produces exactly one record.
  for (const Case& c : cases) {
    Conn one;
    one.client(c.request);
    one.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const auto r = one.state->recent_txns();
    ASSERT_EQ(r.size(), 1u) << c.request;
    EXPECT_EQ(r[0].method, c.method);
    EXPECT_EQ(r[0].path, "") << c.request;
    EXPECT_EQ(r[0].host, "");
    // Once the request line is not read, no headers are kept either.
    EXPECT_TRUE(r[0].req_headers.empty());
  }
}

// Reports go out once per transaction, at its response head, with the record
// in sorted-key form; a full channel drops them and capture goes on.
TEST(HttpCapture, ReportsOncePerTransactionAndDropWhenFull) {
  // The channel holds two reports; the third transaction's report finds it full.
  auto reports = std::make_shared<ReportChannel>(2);
  Conn conn(std::make_shared<ClientState>("disabled"), reports);
  for (int i = 0; i < 3; ++i) {
    conn.client("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    conn.server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  conn.capture->close_out();
  const auto pubs = conn.published();
  // Three transactions, each published twice, at its head and when final.
  ASSERT_EQ(pubs.size(), 6u);
  EXPECT_EQ(conn.state->recent_txns().size(), 3u);
  // Only two reports are queued: the third was dropped, and the publications above show that
  // capture went on anyway.
  ASSERT_EQ(reports->size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto msg = reports->try_receive();
    ASSERT_TRUE(msg && msg->item);
    const auto* report = std::get_if<protocol::InspectorReport>(&*msg->item);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ferrow_url, "https://x.example");
    EXPECT_GT(report->ts_ms, 0);
    // The record as it was at its head.
    EXPECT_EQ(report->txn, pubs[2 * i].to_json());
    EXPECT_EQ(report->txn["path"], "/" + std::to_string(i));
    EXPECT_EQ(report->txn["sizes_final"], false);
    EXPECT_EQ(report->txn["resp_size"], 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report->txn.items()) keys.push_back(k);
    // The record has 15 keys in sorted order, from client_addr to status_text.
    EXPECT_EQ(keys.size(), 15u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "client_addr");
    EXPECT_EQ(keys.back(), "status_text");
  }
  EXPECT_EQ(reports->size(), 0u);

  // A closed channel drops too.
  reports->close();
  conn.client(kGet);
  conn.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(conn.published().size(), 2u);
}

// The 51st transaction pushes the 1st out of the recent list; the 1st's
// later update changes nothing there but still reaches the broadcast.
TEST(HttpCapture, RecentListKeepsFifty) {
  auto state = std::make_shared<ClientState>("disabled");
  // Both Conns share one state, so their transactions compete for the same recent list.
  Conn slow(state);
  slow.client(kGet);
  // Only 2 of the 5 promised body bytes arrive, so this first transaction stays open.
  slow.server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
  Conn busy(state);
  // Fifty more transactions push the slow one out; the list holds 50, and its oldest entry becomes
  // /0.
  for (int i = 0; i < 50; ++i) {
    busy.client("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    busy.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  }
  auto recent = state->recent_txns();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().path, "/0");
  const std::string first_id = slow.published().at(0).id;
  // The remaining 3 bytes complete the body: 2 + 3 = 5, and the sizes become final.
  slow.server("cde");
  const auto late = slow.published();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].id, first_id);
  EXPECT_EQ(late[0].resp_size, 5u);
  EXPECT_TRUE(late[0].sizes_final);
  // The update reaches the broadcast, but the recent list no longer holds that transaction and
  // stays unchanged.
  EXPECT_EQ(state->recent_txns(), recent);
  // Each Conn that produced a record counts once.
  EXPECT_EQ(state->connections.load(), 2u);
}

TEST(HttpCapture, DurationWithoutRequestCountsFromSpliceStart) {
  // The splice is dated 3 seconds back, so a response with no request measures its duration from
  // then.
  Conn conn(std::make_shared<ClientState>("disabled"), nullptr, Clock::now() - std::chrono::seconds(3));
  conn.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  conn.client(kGet);
  conn.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const auto recent = conn.state->recent_txns();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_GE(recent[0].duration_ms, 3000.0);
  // The second response pairs with its request and measures from that request instead.
  EXPECT_LT(recent[1].duration_ms, 3000.0);
  EXPECT_EQ(recent[1].method, "GET");
}

// A visitor pipelining requests that are never answered cannot grow the
// queue: past 64 waiting requests capture stops, the bytes are still counted.
TEST(HttpCapture, PendingCapStopsCapture) {
  // 64 is exactly the cap; 65 and 200 go past it.
  for (std::size_t sent : {64u, 65u, 200u}) {
    SCOPED_TRACE(sent);
    Conn conn;
    std::string burst;
    for (std::size_t i = 0; i < sent; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    conn.client(burst);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    conn.server(answer);
    // inspect reads the capture's internal state; the pending queue never grows past kMaxPending.
    conn.capture->inspect([](const HttpCaptureState& s) { EXPECT_LE(s.pending.size(), HttpCapture::kMaxPending); });
    const auto recent = conn.state->recent_txns();
    // Within the cap, the one answer pairs with /0. Past it, capture has stopped and not even /0
    // is recorded.
    if (sent <= HttpCapture::kMaxPending) {
      ASSERT_EQ(recent.size(), 1u);
      EXPECT_EQ(recent[0].path, "/0");
    } else {
      EXPECT_TRUE(recent.empty());
      EXPECT_TRUE(conn.capture->inspect([](const HttpCaptureState& s) { return s.stopped; }));
    }
    // Counting goes on after capture stops: all client and server bytes still reach the totals.
    EXPECT_EQ(conn.state->bytes_in.load(), burst.size());
    EXPECT_EQ(conn.state->bytes_out.load(), answer.size());
  }
}

// With a body store attached, bodies are stored under the transaction id. The request body arrives
// in two pieces between response chunks and is joined; the chunked response is stored as its
// payload without chunk framing.
TEST(HttpCapture, BodiesGoToTheAttachedStore) {
  auto state = std::make_shared<ClientState>("disabled");
  state->attach_body_store(std::make_shared<state::BodyStore>());
  Conn conn(state);
  // Content-Length 6 with only 3 bytes here; the other 3 come after the first response chunk.
  conn.client("POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
  conn.server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n");
  conn.client("def");
  conn.server("1\r\n!\r\n0\r\n\r\n");
  const auto recent = state->recent_txns();
  ASSERT_EQ(recent.size(), 1u);
  const auto bodies = state->bodies()->find(recent[0].id);
  ASSERT_TRUE(bodies && bodies->request && bodies->response);
  EXPECT_EQ(std::string(bodies->request->bytes.begin(), bodies->request->bytes.end()), "abcdef");
  EXPECT_EQ(std::string(bodies->response->bytes.begin(), bodies->response->bytes.end()), "ok!");
  EXPECT_TRUE(recent[0].sizes_final);
  EXPECT_EQ(recent[0].req_size, 6u);
  EXPECT_EQ(recent[0].resp_size, 3u);
}

// Connections capture in parallel into one state; each connection's two
// directions run on their own threads.
TEST(HttpCapture, ParallelConnectionsShareOneState) {
  // Eight connections with two threads each, all writing into one state at once.
  auto state = std::make_shared<ClientState>("disabled");
  constexpr int kConns = 8, kExchanges = 10;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConns; ++c) {
    auto conn = std::make_shared<Conn>(state);
    conn->cut = Cut::random;
    threads.emplace_back([conn] {
      // Bodiless requests; each pairs with one 1-byte response from the other thread.
      for (int i = 0; i < kExchanges; ++i) conn->client("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    });
    threads.emplace_back([conn] {
      for (int i = 0; i < kExchanges; ++i) conn->server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!");
      conn->capture->close_out();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->connections.load(), std::uint64_t{kConns});
  // 80 transactions are more than the list holds, so it ends full.
  EXPECT_EQ(state->recent_txns().size(), ClientState::kRecentMax);
  // Each response is 39 bytes: a 38-byte head plus the one body byte, times 80 responses.
  EXPECT_EQ(state->bytes_out.load(), std::uint64_t{kConns * kExchanges * 39});
  // Every kept record has the right size despite random cuts and concurrent directions.
  for (const auto& t : state->recent_txns()) EXPECT_EQ(t.resp_size, 1u);
}

TEST(Tees, CountingTeesCountOnly) {
  auto state = std::make_shared<ClientState>("disabled");
  auto c1 = std::make_shared<ByteCounter>(0), c2 = std::make_shared<ByteCounter>(0);
  // public_to_local bytes add to bytes_in and local_to_public bytes add to bytes_out, each also to
  // its own counter.
  CountingTee up(state, CountingTee::Direction::public_to_local, c1);
  CountingTee down(state, CountingTee::Direction::local_to_public, c2);
  auto rx = state->txn_broadcast().subscribe();
  std::mt19937 rng(1);
  feed(up, kGet, Cut::random, rng);
  feed(down, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Cut::whole, rng);
  EXPECT_EQ(c1->load(), kGet.size());
  EXPECT_EQ(state->bytes_in.load(), kGet.size());
  // 38 is the length of the response head alone, which has no body.
  EXPECT_EQ(c2->load(), 38u);
  EXPECT_EQ(state->bytes_out.load(), 38u);
  // Counting tees publish nothing and record nothing, however the bytes are cut.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(state->recent_txns().empty());
  // After record_latency the connection count is 1; the counting tees alone leave it unchanged.
  record_latency(*state);
  EXPECT_EQ(state->connections.load(), 1u);
}

// The stream wrapper shows the tee exactly the bytes each read returned.
TEST(Tees, ReadStreamWrapperShowsEveryByteRead) {
  // Appends every chunk it is shown, so its text can be compared with what was sent.
  struct Recorder final : Tee {
    std::string seen;
    void on_chunk(std::span<const std::uint8_t> c) override { seen.append(reinterpret_cast<const char*>(c.data()), c.size()); }
  };
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  std::string sent(20000, '\0');
  // A varied byte pattern that includes zeros, so a lost, repeated or reordered chunk shows as a
  // mismatch.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
  boost::asio::write(a, boost::asio::buffer(sent));
  // Shutting down the sending side lets the reader end with eof once all 20000 bytes are read.
  a.shutdown(boost::asio::socket_base::shutdown_send);

  Recorder rec;
  TeeReadStream tee_stream(b, rec);
  // Buffers of 3 and 5 bytes make the first read fill a two-buffer sequence, which exercises the
  // wrapper's piece-by-piece loop.
  std::array<char, 3> small{};
  std::array<char, 5> mid{};
  std::string got, rest(sent.size(), '\0');
  boost::system::error_code end;
  // One read into two buffers at once, then the rest up to end of stream.
  tee_stream.async_read_some(std::array{boost::asio::buffer(small), boost::asio::buffer(mid)},
                             [&](boost::system::error_code ec, std::size_t n) {
                               ASSERT_FALSE(ec);
                               // The first min(n, 3) bytes landed in small and the rest in mid;
                               // for example, n = 8 gives 3 and 5.
                               got.append(small.data(), std::min<std::size_t>(n, 3));
                               if (n > 3) got.append(mid.data(), n - 3);
                               // rest has room for the whole message, so after the first read's n
                               // bytes it cannot fill; the read stops at eof with m = 20000 - n.
                               boost::asio::async_read(tee_stream, boost::asio::buffer(rest),
                                                       [&](boost::system::error_code ec2, std::size_t m) {
                                                         end = ec2;
                                                         got.append(rest.data(), m);
                                                       });
                             });
  io.run();
  // eof is the only way this read can end, since rest is larger than what remains.
  EXPECT_EQ(end, boost::asio::error::eof);
  EXPECT_EQ(got, sent);
  // The tee saw exactly the bytes the reads returned, in order, none twice.
  EXPECT_EQ(rec.seen, sent);
}

}  // namespace
}  // namespace ferrows::capture
