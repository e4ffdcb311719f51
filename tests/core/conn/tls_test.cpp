// TLS connections against a local server with a test CA: trust, host-name
// checks, time limits, the server name rules, and the send-side shutdown
// while the other direction keeps flowing.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.hpp"
#include "conn/connect.hpp"
#include "conn/tls/tls.hpp"
#include "net_fixtures.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::run_async;
using test::ServerStream;

TlsSettings trusting(const test::TestPki& pki) { return *TlsSettings::with_anchors(pki.ca_pem); }

// Echoes what it reads until the client's close_notify.
asio::awaitable<void> echo(ServerStream& s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
  }
}

std::string local(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

TEST(TlsConnect, TrustedServerCarriesData) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, echo);
    auto s = co_await tls_connect(local(server.port()), "edge.ferrows.test", trusting(test::TestPki::shared()));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full_text());
    if (!s) co_return;
    co_await asio::async_write(*s, asio::buffer(std::string("ping")), asio::use_awaitable);
    std::string back(4, '\0');
    co_await asio::async_read(*s, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, "ping");
  });
}

TEST(TlsConnect, RefusedCertificates) {
  struct Case {
    const char* name;
    const test::TestPki& anchors;
    std::string server_name;
    std::string reason;  // part of the cause
  };
  const Case cases[] = {
      {"untrusted CA", test::TestPki::untrusted(), "edge.ferrows.test", "certificate"},
      {"wrong host name", test::TestPki::shared(), "other.ferrows.test", "hostname mismatch"},
      {"wrong IP address", test::TestPki::shared(), "127.0.0.2", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      test::TlsTestServer server(ex, test::TestPki::shared().server, echo);
      auto s = co_await tls_connect(local(server.port()), c.server_name, trusting(c.anchors));
      EXPECT_FALSE(s.has_value()) << c.name;
      if (!s) {
        EXPECT_EQ(s.error().short_text(), "TLS handshake failed with " + local(server.port())) << c.name;
        EXPECT_NE(s.error().full_text().find(c.reason), std::string::npos) << c.name << ": " << s.error().full_text();
      }
      EXPECT_EQ(server.handshakes_completed(), 0) << c.name;
    });
  }
}

TEST(TlsConnect, InvalidServerNameAndHandshakeTimeout) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Accepts TCP and never speaks TLS.
    tcp::acceptor mute(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    mute.listen();
    const std::string target = local(mute.local_endpoint().port());

    auto bad = co_await tls_connect(target, "bad name!", trusting(test::TestPki::shared()));
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().full_text(), "invalid SNI: invalid dns name");
    }

    ConnectOptions o;
    o.timings.step_limit = 1s;
    auto slow = co_await tls_connect(target, "edge.ferrows.test", trusting(test::TestPki::shared()), o);
    EXPECT_FALSE(slow.has_value());
    if (!slow) {
      EXPECT_EQ(slow.error().full_text(), "timed out after 1s in the TLS handshake with " + target);
    }
  });
}

TEST(TlsConnect, ServerNameValidity) {
  for (const char* ok : {"edge.ferrows.test", "localhost", "a-b.c_d.example.", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(is_valid_server_name(ok)) << ok;
  }
  for (const char* bad : {"", "bad name", "-lead.test", "trail-.test", "a..b", "[", "x.test/path"}) {
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
  }
}

TEST(TlsSettings, CompiledInPublicRootsLoad) {
  EXPECT_NE(public_roots_pem().find("BEGIN CERTIFICATE"), std::string_view::npos);
  EXPECT_TRUE(TlsSettings::with_public_roots().has_value());
  EXPECT_FALSE(TlsSettings::with_anchors("not a certificate").has_value());
}

TEST(TlsSettings, PublicRootsDoNotTrustTheTestCa) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, echo);
    auto s = co_await tls_connect(local(server.port()), "edge.ferrows.test", *TlsSettings::with_public_roots());
    EXPECT_FALSE(s.has_value());
  });
}

TEST(ChooseServerName, HostNamesAsGivenAddressesTakeTheFallback) {
  const std::pair<const char*, std::string> cases[] = {
      {"edge.ferrows.test:8443", "edge.ferrows.test"},
      {"Edge.Ferrows.Test:443", "Edge.Ferrows.Test"},
      {"127.0.0.1:8443", std::string(kFallbackServerName)},
      {":8443", std::string(kFallbackServerName)},
      {"[::1]:8443", std::string(kFallbackServerName)},
      {"[fe80::1%lo]:8443", std::string(kFallbackServerName)},
  };
  for (const auto& [addr, expected] : cases) EXPECT_EQ(choose_server_name(addr), expected) << addr;
}

TEST(ConnectServer, DirectToAnIpAddressChecksTheFallbackName) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, echo);
    const std::string addr = local(server.port());
    auto s = co_await connect_server("", addr, choose_server_name(addr), trusting(test::TestPki::shared()));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full_text());
    if (!s) co_return;
    tcp::no_delay nodelay;
    s->socket().get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
  });
}

// However a write is cut into buffers, its plaintext leaves in full records
// and one record for the rest; the peer's TLS reads (one record each) show
// where the records end. The last cases cross the 64 KiB a single
// async_write_some takes.
TEST(TlsStream, GatheredWriteFillsWholeRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> records;
  };
  const Case cases[] = {
      {"frame length and body", {8, 300}, {308}},
      {"body over one record", {8, 20000}, {16384, 3624}},
      {"four quarter pieces", {5000, 5000, 5000, 5000}, {16384, 3616}},
      {"many single bytes", std::vector<std::size_t>(16, 1), {16}},
      {"empty pieces between", {0, 10, 0, 0, 20, 0}, {30}},
      {"one large buffer", {70000}, {16384, 16384, 16384, 16384, 4464}},
      {"a record across the cap", {60000, 10000}, {16384, 16384, 16384, 16384, 4464}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (std::size_t n : c.pieces) total += n;
    const std::string data = test::random_bytes(total);
    std::vector<std::size_t> records;
    std::string got;
    auto handler = [&](ServerStream& s) -> asio::awaitable<void> {
      std::vector<char> buf(128 * 1024);
      while (got.size() < total) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        records.push_back(n);
        got.append(buf.data(), n);
      }
      co_await asio::async_write(s, asio::buffer(std::string("k")), asio::as_tuple(asio::use_awaitable));
    };
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      test::TlsTestServer server(ex, test::TestPki::shared().server, handler);
      auto s = co_await tls_connect(local(server.port()), "localhost", trusting(test::TestPki::shared()));
      if (!s) co_return ADD_FAILURE() << s.error().full_text();
      std::vector<asio::const_buffer> buffers;
      std::size_t at = 0;
      for (std::size_t n : c.pieces) {
        buffers.push_back(asio::buffer(data.data() + at, n));
        at += n;
      }
      auto [ec, n] = co_await asio::async_write(*s, buffers, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, total);
      char ack = 0;
      co_await asio::async_read(*s, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
    });
    EXPECT_EQ(records, c.records);
    EXPECT_TRUE(got == data);
  }
}

// The client closes its sending side (close_notify + TCP FIN) while its reader
// is still waiting; the server sees the whole upload end cleanly, answers
// afterwards, and the client's pending reader receives that answer.
TEST(TlsStream, SendSideShutdownWhileReading) {
  using namespace asio::experimental::awaitable_operators;
  const std::string upload(300'000, 'u');
  std::size_t server_got = 0;
  bool server_saw_close_notify = false;
  auto handler = [&](ServerStream& s) -> asio::awaitable<void> {
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      server_got += n;
      if (ec) {
        server_saw_close_notify = ec == asio::error::eof;
        break;
      }
    }
    const std::string reply = "received " + std::to_string(server_got) + " bytes";
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  };

  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, handler);
    auto s = co_await tls_connect(local(server.port()), "localhost", trusting(test::TestPki::shared()));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full_text());
    if (!s) co_return;

    std::string reply;
    boost::system::error_code read_end, write_end, shutdown_end;
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[1024];
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        reply.append(buf, n);
        if (ec) {
          read_end = ec;
          co_return;
        }
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(upload), asio::as_tuple(asio::use_awaitable));
      write_end = ec;
      auto [sec] = co_await s->async_shutdown_send(asio::as_tuple(asio::use_awaitable));
      shutdown_end = sec;
    };
    co_await (reader() && writer());

    EXPECT_FALSE(write_end) << write_end.message();
    EXPECT_FALSE(shutdown_end) << shutdown_end.message();
    EXPECT_EQ(server_got, upload.size());
    EXPECT_TRUE(server_saw_close_notify);
    EXPECT_EQ(reply, "received 300000 bytes");
    EXPECT_EQ(read_end, asio::error::eof) << read_end.message();
  });
}

// The non-blocking steps a copy loop uses: a write larger than the socket
// takes leaves ciphertext pending until async_flush, reads say would_block
// while nothing is at hand, and every byte arrives in order.
TEST(TlsStream, NonBlockingStepsAgainstAStalledPeer) {
  std::string upload(4'000'000, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i % 251);
  std::string server_got;
  bool go = false;
  auto handler = [&](ServerStream& s) -> asio::awaitable<void> {
    asio::steady_timer stalled(s.get_executor());
    while (!go) {  // reads nothing until the client says go
      stalled.expires_after(1ms);
      co_await stalled.async_wait(asio::use_awaitable);
    }
    char buf[16384];
    while (server_got.size() < upload.size()) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      server_got.append(buf, n);
      if (ec) break;
    }
    co_await asio::async_write(s, asio::buffer(std::string("done")), asio::use_awaitable);
  };
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, handler);
    auto s = co_await tls_connect(local(server.port()), "localhost", trusting(test::TestPki::shared()));
    if (!s) co_return ADD_FAILURE() << s.error().full_text();
    // A fixed small send buffer, so the socket cannot take the upload at once.
    s->socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));

    boost::system::error_code ec;
    char buf[64];
    EXPECT_EQ(s->try_read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    // Gathered in two buffered writes (nothing sent yet), then what the
    // socket takes at once.
    const std::size_t half = upload.size() / 2;
    EXPECT_EQ(s->write_buffered(asio::buffer(upload.data(), half), ec), half);
    EXPECT_GT(s->pending_bytes(), half);
    EXPECT_EQ(s->write_buffered(asio::buffer(upload) + half, ec), upload.size() - half);
    EXPECT_GT(s->pending_bytes(), upload.size());
    s->try_flush(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(s->output_pending());
    go = true;
    auto [fec] = co_await s->async_flush(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(fec) << fec.message();
    EXPECT_FALSE(s->output_pending());

    std::string reply;
    while (reply.size() < 4) {
      const std::size_t n = s->try_read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec == asio::error::would_block) {
        co_await s->async_receive(asio::use_awaitable);
      } else if (ec) {
        break;
      }
    }
    EXPECT_EQ(reply, "done");
    EXPECT_EQ(server_got.size(), upload.size());
    EXPECT_TRUE(server_got == upload);
  });
}

// A peer that drops TCP without close_notify is a truncation, not a clean end.
TEST(TlsStream, EndWithoutCloseNotifyIsTruncation) {
  auto handler = [](ServerStream& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string("partial")), asio::use_awaitable);
    s.next_layer().close();
  };
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::TlsTestServer server(ex, test::TestPki::shared().server, handler);
    auto s = co_await tls_connect(local(server.port()), "localhost", trusting(test::TestPki::shared()));
    if (!s) co_return ADD_FAILURE() << s.error().full_text();
    std::string got(64, '\0');
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(got.substr(0, n), "partial");
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  });
}

}  // namespace
}  // namespace ferrows::conn

namespace ferrows::conn {
namespace {

// One reader and one writer coroutine on different threads of a pool, as a
// data splice runs them: every byte comes back, then the clean end.
TEST(TlsStream, ReaderAndWriterOnDifferentThreads) {
  namespace asio = boost::asio;
  constexpr std::size_t kTotal = 2'000'000;
  asio::io_context server_io;
  test::TlsTestServer server(server_io.get_executor(), test::TestPki::shared().server, echo);
  std::thread server_thread([&] { server_io.run(); });

  asio::thread_pool pool(4);
  auto settings = trusting(test::TestPki::shared());
  std::promise<Result<TlsStream>> connected;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    connected.set_value(co_await tls_connect(local(server.port()), "localhost", settings));
  }, asio::detached);
  auto stream = connected.get_future().get();
  ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
  TlsStream& s = *stream;

  std::promise<std::pair<std::size_t, boost::system::error_code>> read_done;
  std::promise<boost::system::error_code> write_done;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    std::size_t got = 0;
    char buf[7000];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got += n;
      if (ec) {
        read_done.set_value({got, ec});
        co_return;
      }
    }
  }, asio::detached);
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    std::string chunk(5000, 'w');
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        write_done.set_value(ec);
        co_return;
      }
    }
    auto [ec] = co_await s.async_shutdown_send(asio::as_tuple(asio::use_awaitable));
    write_done.set_value(ec);
  }, asio::detached);

  EXPECT_FALSE(write_done.get_future().get());
  auto [got, end] = read_done.get_future().get();
  EXPECT_EQ(got, kTotal);
  // The echo server ends by dropping the connection after our close_notify.
  EXPECT_TRUE(end == asio::error::eof || end == asio::ssl::error::stream_truncated) << end.message();
  pool.join();
  server_io.stop();
  server_thread.join();
}

}  // namespace
}  // namespace ferrows::conn
