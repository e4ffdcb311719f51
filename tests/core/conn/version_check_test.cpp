// The version check: version parsing, the rules for answers, and the whole
// check against a local HTTPS server standing in for port 443.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.hpp"
#include "conn/version/version.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;

// Each case maps text to the triple parse_version gives. Leading non-digits ("vv", "+") are
// skipped and anything after the third part is dropped. A missing or non-numeric part reads as 0,
// and "4294967296" (2^32) also reads as 0 while the other parts still parse. Empty or all-letter
// text gives 0.0.0.
TEST(ParseVersion, PartsPrefixesAndSuffixes) {
  const std::pair<const char*, VersionTriple> cases[] = {
      {"0.0.77", {0, 0, 77}},      {"vv1.2.3", {1, 2, 3}},     {"1.2.3-beta.4", {1, 2, 3}},
      {"1.2", {1, 2, 0}},          {"1.2.3.4", {1, 2, 3}},     {"+1.x.3", {1, 0, 3}},
      {"4294967296.1.1", {0, 1, 1}}, {"", {0, 0, 0}},          {"latest", {0, 0, 0}},
  };
  // The text is streamed into the failure message so that a mismatch names its case.
  for (const auto& [text, triple] : cases) EXPECT_EQ(parse_version(text), triple) << text;
}

TEST(ClientOlderThan, ComparesAgainstTheClientVersion) {
  // Every expected message and request head below spells out 0.0.77, so all of them must change
  // together with kClientVersion.
  EXPECT_EQ(kClientVersion, "0.0.77");
  // Any strictly greater triple counts as newer, with or without a prefix.
  for (const char* newer : {"0.0.78", "v0.0.78", "0.1.0", "1.0.0"}) EXPECT_TRUE(client_older_than(newer)) << newer;
  // An equal triple is not older, so a pre-release suffix of the client's own version passes.
  // Unparsable text gives 0.0.0, which is never above the client.
  for (const char* same_or_older : {"0.0.77", "0.0.77-rc1", "0.0.76", "none", ""}) {
    EXPECT_FALSE(client_older_than(same_or_older)) << same_or_older;
  }
}

std::string ok_answer(const std::string& body) {
  // The body follows the blank line unchanged, with no Content-Length header.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

TEST(JudgeVersionAnswer, OnlyABelowMinimumAnswerFails) {
  // The default message ends with kDownloadsPage, which is used when the answer has no
  // download_url or an empty one.
  const std::string fatal_default =
      "client version (0.0.77) is below minimum required (0.0.78). Please update: " + std::string(kDownloadsPage);
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: passes
  };
  // Only a string min_version above the client fails. latest_version alone never does. Any answer
  // that cannot be read passes silently: a non-200 status, no blank line, a null or number
  // minimum, a duplicate key, trailing text or a non-object. White space around an otherwise valid
  // body is tolerated.
  const Case cases[] = {
      {"below minimum", ok_answer(R"({"min_version":"0.0.78"})"), fatal_default},
      {"below minimum, own url", ok_answer(R"({"min_version":"v1.0.0","download_url":"https://dl.test/x"})"),
       "client version (0.0.77) is below minimum required (v1.0.0). Please update: https://dl.test/x"},
      {"empty url", ok_answer(R"({"min_version":"0.0.78","download_url":""})"), fatal_default},
      {"both minimum and latest", ok_answer(R"({"min_version":"0.0.78","latest_version":"0.2.0"})"), fatal_default},
      {"equal minimum", ok_answer(R"({"min_version":"0.0.77","latest_version":"0.1.0"})"), ""},
      {"pre-release of the client", ok_answer(R"({"min_version":"0.0.77-beta"})"), ""},
      {"other keys ignored", ok_answer(R"({"min_version":"0.0.1","extra":[1,{"a":null}]})"), ""},
      {"null minimum", ok_answer(R"({"min_version":null,"latest_version":"9.9.9"})"), ""},
      {"number minimum", ok_answer(R"({"min_version":1})"), ""},
      {"duplicate key", ok_answer(R"({"min_version":"0.0.1","min_version":"9.0.0"})"), ""},
      {"trailing text", ok_answer(R"({"min_version":"9.0.0"} x)"), ""},
      {"not an object", ok_answer(R"(["9.0.0"])"), ""},
      {"status 404", "HTTP/1.1 404 Not Found\r\n\r\n{\"min_version\":\"9.0.0\"}", ""},
      {"no blank line", "HTTP/1.1 200 OK\r\n{\"min_version\":\"9.0.0\"}", ""},
      {"body with white space", ok_answer("\n  {\"min_version\":\"9.0.0\"}  \r\n"),
       "client version (0.0.77) is below minimum required (9.0.0). Please update: " + std::string(kDownloadsPage)},
  };
  for (const auto& c : cases) {
    auto r = judge_version_answer(c.answer);
    if (c.error.empty()) {
      // The error text is printed only when an answer expected to pass fails, so the message shows
      // why.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().full_text());
    } else {
      EXPECT_FALSE(r.has_value()) << c.name;
      // This guard keeps r.error() from being called on a success after the EXPECT_FALSE above has
      // already failed.
      if (!r) {
        EXPECT_EQ(r.error().full_text(), c.error) << c.name;
      }
    }
  }
}

// Records the request head it receives and answers with head and body, written either in one piece
// or split.
struct VersionServer {
  std::string request;
  std::string head;
  std::string body;
  bool split = false;  // the body only after a pause, in a record of its own

  // The coroutine captures this, so the VersionServer must outlive the test server running it. The
  // tests read request only after run_async returns.
  test::ServerHandler handler() {
    return [this](test::ServerStream& s) -> asio::awaitable<void> {
      request = co_await test::read_request_head(s);
      const std::string first = split ? head : head + body;
      co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
      // With split, the body goes out in a second write after 200 ms. SilentOutcomes expects the
      // check to pass then, even though the body would be fatal.
      if (split) {
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
      }
      // as_tuple keeps a failed close from throwing out of the handler.
      co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    };
  }
};

// The connection is made to this port. The address given to version_check still supplies the host
// name and decides whether a connection is made at all.
VersionCheckOptions pointed_at(unsigned short port) {
  VersionCheckOptions o;
  o.port = port;
  return o;
}

// The Host header carries only the host name without the 8443 port, and the request asks for the
// connection to close.
TEST(VersionCheck, BelowMinimumIsFatalAndTheRequestIsExact) {
  VersionServer vs{.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
                   .body = R"({"min_version":"0.1.0","download_url":"https://dl.test/new"})"};
  const auto settings = *TlsSettings::with_anchors(test::TestPki::shared().ca_pem);
  run_async([&]() -> asio::awaitable<void> {
    test::TlsTestServer server(co_await asio::this_coro::executor, test::TestPki::shared().server, vs.handler());
    // The own download_url from the answer replaces kDownloadsPage in the fatal message.
    auto r = co_await version_check("localhost:8443", settings, pointed_at(server.port()));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().full_text(),
                "client version (0.0.77) is below minimum required (0.1.0). Please update: https://dl.test/new");
    }
  });
  // This is checked after run_async, once the handler has stored the request head it read.
  EXPECT_EQ(vs.request,
            "GET /api/v1/client/version-check HTTP/1.1\r\nHost: localhost\r\nX-Client-Version: 0.0.77\r\n"
            "User-Agent: ferows-desktop/0.0.77\r\nConnection: close\r\n\r\n");
}

// Every case must pass. The handshake count shows whether a connection was made: port-443
// addresses, IP literals (IPv4 or bracketed IPv6) and an empty host make none, while a split body
// or a latest-only answer makes exactly one.
TEST(VersionCheck, SilentOutcomes) {
  const auto settings = *TlsSettings::with_anchors(test::TestPki::shared().ca_pem);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string fatal_body = R"({"min_version":"9.0.0"})";
  struct Case {
    const char* name;
    std::string server_addr;
    VersionServer server;
    int expected_handshakes;
  };
  Case cases[] = {
      {"body in a second read", "localhost:8443", {.head = head, .body = fatal_body, .split = true}, 1},
      {"newer release only", "localhost:8443", {.head = head, .body = R"({"latest_version":"0.3.0"})"}, 1},
      {"port 443", "localhost:443", {.head = head, .body = fatal_body}, 0},
      {"IPv4 literal", "127.0.0.1:8443", {.head = head, .body = fatal_body}, 0},
      {"bracketed IPv6 literal", "[::1]:8443", {.head = head, .body = fatal_body}, 0},
      {"no host", ":8443", {.head = head, .body = fatal_body}, 0},
  };
  // The cases are not const because each handler writes the request field of its case's server.
  for (auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      test::TlsTestServer server(co_await asio::this_coro::executor, test::TestPki::shared().server,
                                 c.server.handler());
      auto r = co_await version_check(c.server_addr, settings, pointed_at(server.port()));
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().full_text());
      EXPECT_EQ(server.handshakes_completed(), c.expected_handshakes) << c.name;
    });
  }
}

TEST(VersionCheck, UnreachableOrUntrustedHostIsIgnored) {
  // These settings trust only the untrusted PKI's CA, so the shared server's certificate cannot be
  // verified. The fatal answer is then never read, and the check still passes.
  const auto untrusting = *TlsSettings::with_anchors(test::TestPki::untrusted().ca_pem);
  VersionServer vs{.head = "HTTP/1.1 200 OK\r\n\r\n", .body = R"({"min_version":"9.0.0"})"};
  run_async([&]() -> asio::awaitable<void> {
    test::TlsTestServer server(co_await asio::this_coro::executor, test::TestPki::shared().server, vs.handler());
    auto r = co_await version_check("localhost:8443", untrusting, pointed_at(server.port()));
    EXPECT_TRUE(r.has_value());
  });
}

}  // namespace
}  // namespace ferrows::conn
