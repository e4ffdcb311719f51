// HTTP proxy CONNECT against a fake proxy that answers in every way the
// exchange must cope with, and connect_server through it to a TLS server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.hpp"
#include "conn/connect.hpp"
#include "conn/happy/resolver.hpp"
#include "conn/proxy/proxy.hpp"
#include "fake_proxy.hpp"
#include "net_fixtures.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ProxyReply;
using test::run_async;

asio::awaitable<void> echo(test::ServerStream& s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
  }
}

TEST(ProxyAddress, SchemeStrippedAndDefaultPortAdded) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.test:3128", "proxy.test:3128"},
      {"proxy.test", "proxy.test:8080"},
      {"https://10.1.2.3", "10.1.2.3:8080"},
      {"HTTP://proxy.test:3128", "HTTP://proxy.test:3128"},
      {"http://https://p", "https://p"},
      {"user:pass@proxy.test:3128", "user:pass@proxy.test:3128"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proxy_address(in), out) << in;
  EXPECT_EQ(redact_proxy("user:pass@proxy.test:3128"), "***@proxy.test:3128");
  EXPECT_EQ(redact_proxy("proxy.test:3128"), "proxy.test:3128");
}

struct ProxyCase {
  const char* name;
  ProxyReply reply;
  std::string expected;  // empty: the connection opens; "{proxy}" stands for the proxy address
};

TEST(ConnectViaProxy, EveryWayAProxyAnswers) {
  const ProxyCase cases[] = {
      {"HTTP/1.1 200", ProxyReply::ok_http11, ""},
      {"HTTP/1.0 200", ProxyReply::ok_http10, ""},
      {"150 header lines", ProxyReply::many_headers, ""},
      {"slow but in time", ProxyReply::slow_in_time, ""},
      {"bare 200", ProxyReply::bare_200, "proxy CONNECT failed: HTTP/1.1 200"},
      {"407", ProxyReply::auth_required, "proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
      {"close without reply", ProxyReply::close_without_reply, "proxy CONNECT failed: "},
      {"close after status", ProxyReply::close_after_status, "TLS upgrade failed for edge.ferrows.test"},
      {"silent", ProxyReply::silent, "timed out after 2s waiting for the CONNECT reply from proxy {proxy}"},
      {"silent after status", ProxyReply::silent_after_status,
       "timed out after 2s reading CONNECT headers from proxy {proxy}"},
      {"endless line", ProxyReply::endless_line, "proxy CONNECT failed: reply line longer than 65536 bytes"},
      {"invalid UTF-8", ProxyReply::invalid_utf8, "stream did not contain valid UTF-8"},
  };
  ConnectOptions options;
  options.timings.step_limit = 2s;
  const auto settings = *TlsSettings::with_anchors(test::TestPki::shared().ca_pem);

  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      test::TlsTestServer server(ex, test::TestPki::shared().server, echo);
      // Each step alone stays within its limit; together they exceed it.
      test::FakeProxy proxy(ex, c.reply, 1200ms);
      const std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
      const std::string server_addr = "127.0.0.1:" + std::to_string(server.port());

      auto s = co_await connect_server("http://" + proxy_addr, server_addr, "edge.ferrows.test", settings, options);
      EXPECT_EQ(proxy.request(), "CONNECT " + server_addr + " HTTP/1.1\r\nHost: " + server_addr +
                                     "\r\nUser-Agent: Mozilla/5.0 (compatible; ferrows)\r\n\r\n")
          << c.name;
      if (c.expected.empty()) {
        EXPECT_TRUE(s.has_value()) << c.name << ": " << (s ? "" : s.error().full_text());
        if (!s) co_return;
        co_await asio::async_write(*s, asio::buffer(std::string("through")), asio::use_awaitable);
        std::string back(7, '\0');
        co_await asio::async_read(*s, asio::buffer(back), asio::use_awaitable);
        EXPECT_EQ(back, "through") << c.name;
        asio::ip::tcp::no_delay nodelay;
        s->socket().get_option(nodelay);
        EXPECT_TRUE(nodelay.value()) << c.name;
      } else {
        std::string expected = c.expected;
        if (auto p = expected.find("{proxy}"); p != std::string::npos) expected.replace(p, 7, proxy_addr);
        EXPECT_FALSE(s.has_value()) << c.name;
        if (!s) {
          EXPECT_EQ(s.error().short_text(), expected) << c.name << ": " << s.error().full_text();
        }
      }
    });
  }
}

TEST(ConnectViaProxy, UnreachableProxyIsNamedInTheError) {
  const std::string proxy_addr = "127.0.0.1:" + std::to_string(test::closed_port());
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await connect_via_proxy(proxy_addr, "edge.ferrows.test:443");
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().full_text(), "proxy " + proxy_addr + ": failed to connect to " + proxy_addr + ": " +
                                           proxy_addr + " Connection refused");
    }
  });
}

TEST(ConnectViaProxy, CredentialsNeverReachTheErrorText) {
  class FailingResolver : public Resolver {
   public:
    asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string, std::string) override {
      co_return fail(Error("Name or service not known"));
    }
  };
  ConnectOptions options;
  options.resolver = std::make_shared<FailingResolver>();
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await connect_via_proxy("http://alice:s3cret@proxy.test:3128", "edge.ferrows.test:443", options);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().full_text(),
                "proxy ***@proxy.test:3128: failed to connect to ***@proxy.test:3128: Name or service not known");
    }
  });
}

}  // namespace
}  // namespace ferrows::conn
