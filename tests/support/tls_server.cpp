/*
 * Runs a TLS server for tests. The constructor builds a shared State holding the TLS context, the
 * acceptor and the handler, then spawns accept_loop, which spawns one serve_one per connection.
 * serve_one does the server handshake, counts it and runs the handler. Every coroutine holds a
 * shared_ptr to State, so State outlives the TlsTestServer object; the destructor posts the
 * acceptor's close, which ends the accept loop.
 */
#include "tls_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrows::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TlsTestServer::State {
  // Port 0 lets the system pick a free port; bad PEM makes the Asio calls below throw.
  State(asio::any_io_executor ex, const TestCert& cert, ServerHandler h, const std::string& bind)
      : ctx(asio::ssl::context::tls_server), acceptor(ex, tcp::endpoint(asio::ip::make_address(bind), 0)),
        handler(std::move(h)) {
    ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  ServerHandler handler;
  // Counts only handshakes that succeeded; a handler that throws still counts.
  int handshakes = 0;
};

namespace {

asio::awaitable<void> serve_one(std::shared_ptr<TlsTestServer::State> st, tcp::socket sock) {
  auto stream = std::make_unique<ServerStream>(std::move(sock), st->ctx);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ++st->handshakes;
  try {
    co_await st->handler(*stream);
  } catch (const std::exception&) {
    // A client that went away mid-test is not the server's failure.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsTestServer::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Any accept error, including the one that follows closing the acceptor, ends the loop.
    if (ec) co_return;
    // Each connection runs in its own detached coroutine, so a slow handler does not hold up later
    // accepts.
    asio::co_spawn(st->acceptor.get_executor(), serve_one(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

TlsTestServer::TlsTestServer(asio::any_io_executor ex, const TestCert& cert, ServerHandler handler,
                             const std::string& bind_address)
    : state_(std::make_shared<State>(ex, cert, std::move(handler), bind_address)) {
  asio::co_spawn(ex, accept_loop(state_), asio::detached);
}

// Stops accepting; the close runs on the acceptor's own executor, as the
// pending accept does. Connections already accepted live on.
TlsTestServer::~TlsTestServer() {
  // Capturing state_ by copy keeps State alive until the posted close runs, after the destructor
  // has returned.
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
}

unsigned short TlsTestServer::port() const { return state_->acceptor.local_endpoint().port(); }
int TlsTestServer::handshakes_completed() const { return state_->handshakes; }

asio::awaitable<std::string> read_request_head(ServerStream& s) {
  std::string got;
  char buf[1024];
  // Bytes read past the blank line stay in the result; an error or end of stream returns whatever
  // arrived so far.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got.append(buf, n);
  }
  co_return got;
}

}  // namespace ferrows::test
