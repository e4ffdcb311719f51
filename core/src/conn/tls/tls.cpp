/*
 * Opens TLS client streams by two routes that share one path: tls_connect races a TCP connection
 * to the target under connect_limit and tls_upgrade takes an already connected socket, then both
 * hand it to handshake_over. That helper checks the server name, builds the TlsStream and runs its
 * handshake under step_limit, turning a timeout or handshake error into a message that names the
 * peer and the route.
 */
#include "conn/tls/tls.hpp"

#include <fmt/format.h>

#include "conn/happy/happy.hpp"
#include "conn/timeout.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // The 253-byte limit is checked before a trailing root dot is dropped, so "example.com." is
  // checked as the labels "example" and "com".
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    // When no dot remains, substr with npos takes the rest; an empty label (as in "a..b" or a lone
    // ".") fails here.
    if (!valid_label(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

enum class Route { direct, proxied };

asio::awaitable<Result<TlsStream>> handshake_over(asio::ip::tcp::socket socket, const std::string& server_name,
                                                  const std::string& peer, Route route, const TlsSettings& settings,
                                                  const ConnectOptions& options) {
  // A rejected name closes the socket before returning, so no handshake bytes are sent.
  if (!is_valid_server_name(server_name)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return fail("invalid SNI: invalid dns name");
  }
  auto stream = TlsStream::client(std::move(socket), settings, server_name);
  if (!stream) co_return fail(std::move(stream.error()));
  auto done = co_await with_timeout(options.timings.step_limit, stream->handshake());
  // An empty outer result means the step limit ran out; an inner failure is the handshake's own
  // error, kept as the cause.
  if (!done) {
    co_return fail(fmt::format("timed out after {}s in the TLS handshake with {}",
                               whole_seconds(options.timings.step_limit), peer));
  }
  if (!*done) {
    co_return fail(std::move(done->error())
                       .context(route == Route::direct ? fmt::format("TLS handshake failed with {}", peer)
                                                       : fmt::format("TLS upgrade failed for {}", peer)));
  }
  co_return std::move(*stream);
}

}  // namespace

bool is_valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec || valid_dns_name(name);
}

asio::awaitable<Result<TlsStream>> tls_connect(std::string target, std::string server_name, const TlsSettings& settings,
                                               const ConnectOptions& options) {
  auto tcp = co_await happy_eyeballs_connect(target, options.timings.connect_limit, options);
  if (!tcp) co_return fail(std::move(tcp.error()));
  co_return co_await handshake_over(std::move(*tcp), server_name, target, Route::direct, settings, options);
}

asio::awaitable<Result<TlsStream>> tls_upgrade(asio::ip::tcp::socket socket, std::string server_name,
                                               const TlsSettings& settings, const ConnectOptions& options) {
  // With no target here, the server name also names the peer in error messages.
  co_return co_await handshake_over(std::move(socket), server_name, server_name, Route::proxied, settings, options);
}

}  // namespace ferrows::conn
