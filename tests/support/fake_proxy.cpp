/*
 * Acts as an HTTP CONNECT proxy on a free loopback port, misbehaving in whichever way ProxyReply
 * selects. The accept loop spawns one serve coroutine per connection, which reads the request
 * head, stores it in the shared State and answers; the answers that succeed go on to relay bytes
 * both ways to a loopback target. Everything runs on one executor, so State has no locking, and
 * the destructor closes the acceptor to end the accept loop.
 */
#include "fake_proxy.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ferrows::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// request holds the latest connection's head, overwritten by each new one; connections counts
// accepts.
struct FakeProxy::State {
  State(asio::any_io_executor ex, ProxyReply r, std::chrono::milliseconds d)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply(r), delay(d) {}
  tcp::acceptor acceptor;
  ProxyReply reply;
  std::chrono::milliseconds delay;
  std::string request;
  int connections = 0;
};

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Write errors are dropped; the next read or write on the socket meets them.
asio::awaitable<void> send(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// Copies one direction; when reading ends it half-closes the other socket's sending side, so that
// peer sees end of stream while the reverse pump keeps running.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// "CONNECT host:port HTTP/1.1" -> a loopback endpoint, or nothing.
std::optional<tcp::endpoint> loopback_target(const std::string& request) {
  // "CONNECT [::1]:8443 HTTP/1.1" gives the target "[::1]:8443"; rfind finds the port's colon
  // despite the IPv6 colons, and the brackets are stripped to "::1".
  auto sp1 = request.find(' ');
  auto sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // make_address does not resolve names, so the one name accepted is mapped by hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // Anything that is not a loopback address is refused, so relays stay on this machine.
  if (ec || !addr.is_loopback()) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
}

// On a bad target or a failed connect the client socket is destroyed here, which closes it.
asio::awaitable<void> relay(tcp::socket client, const std::string& request) {
  auto target = loopback_target(request);
  if (!target) co_return;
  auto up = std::make_shared<tcp::socket>(client.get_executor());
  auto [ec] = co_await up->async_connect(*target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto down = std::make_shared<tcp::socket>(std::move(client));
  // Client-to-target runs detached; target-to-client is awaited; shared ownership keeps both
  // sockets alive until both pumps finish.
  asio::co_spawn(down->get_executor(), pump(down, up), asio::detached);
  co_await pump(up, down);
}

asio::awaitable<void> serve(std::shared_ptr<FakeProxy::State> st, tcp::socket s) {
  std::string got;
  char buf[4096];
  // Reads until the blank line ending the head; the stored request is everything read so far.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got.append(buf, n);
  }
  st->request = got;

  // The answers that break fall through to relay; the others return and close the connection by
  // destroying the socket.
  switch (st->reply) {
    case ProxyReply::ok_http11:
      co_await send(s, "HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n");
      break;
    case ProxyReply::ok_http10:
      co_await send(s, "HTTP/1.0 200 OK\r\n\r\n");
      break;
    case ProxyReply::bare_200:
      co_await send(s, "HTTP/1.1 200\r\n\r\n");
      break;
    case ProxyReply::auth_required:
      co_await send(s,
                    "HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: Basic realm=\"fake\"\r\nContent-Length: 0\r\n\r\n");
      // Leaves 50 ms between the 407 and the socket's close.
      co_await pause(std::chrono::milliseconds(50));
      co_return;
    case ProxyReply::close_without_reply:
      co_return;
    case ProxyReply::close_after_status:
      // A status line with no blank line after it, then the connection closes.
      co_await send(s, "HTTP/1.1 200 OK\r\n");
      co_return;
    case ProxyReply::many_headers: {
      std::string reply = "HTTP/1.1 200 OK\r\n";
      // 150 header lines and no terminating blank line, after which relaying starts.
      for (int i = 0; i < 150; ++i) reply += "X-Filler-" + std::to_string(i) + ": x\r\n";
      co_await send(s, reply);
      break;
    }
    case ProxyReply::slow_in_time:
      // The status line and the blank line each arrive after a delay, so the reply takes twice
      // delay.
      co_await pause(st->delay);
      co_await send(s, "HTTP/1.1 200 OK\r\n");
      co_await pause(st->delay);
      co_await send(s, "\r\n");
      break;
    case ProxyReply::silent:
      co_await pause(std::chrono::hours(1));
      co_return;
    case ProxyReply::silent_after_status:
      co_await send(s, "HTTP/1.1 200 OK\r\n");
      co_await pause(std::chrono::hours(1));
      co_return;
    case ProxyReply::endless_line:
      // 70000 characters with no line ending, held open for an hour.
      co_await send(s, "HTTP/1.1 200 " + std::string(70000, 'x'));
      co_await pause(std::chrono::hours(1));
      co_return;
    case ProxyReply::invalid_utf8:
      co_await send(s, "HTTP/1.1 200 \xff\xfe\r\n\r\n");
      co_return;
  }
  co_await relay(std::move(s), got);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeProxy::State> st) {
  for (;;) {
    // Fails once the destructor closes the acceptor, which ends the loop; connections already
    // served keep their own copy of State.
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++st->connections;
    asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

FakeProxy::FakeProxy(asio::any_io_executor ex, ProxyReply reply, std::chrono::milliseconds delay)
    : state_(std::make_shared<State>(ex, reply, delay)) {
  asio::co_spawn(ex, accept_loop(state_), asio::detached);
}

FakeProxy::~FakeProxy() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

// The acceptor was bound to port 0, so this reads the port the system chose.
unsigned short FakeProxy::port() const { return state_->acceptor.local_endpoint().port(); }
const std::string& FakeProxy::request() const { return state_->request; }
int FakeProxy::connections() const { return state_->connections; }

}  // namespace ferrows::test
