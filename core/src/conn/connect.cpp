/*
 * Picks the TLS server name for a server address and opens the TLS connection, either directly or
 * through an HTTP proxy tunnel that is then upgraded to TLS. choose_server_name builds on
 * server_host_part, so both agree on what the host is, and connect_server passes a proxy failure
 * on with its error unchanged.
 */
#include "conn/connect.hpp"

#include <boost/asio/ip/address.hpp>

#include "conn/proxy/proxy.hpp"
#include "conn/tls/tls.hpp"

namespace ferrows::conn {

std::string_view server_host_part(std::string_view server_addr) {
  // "[::1]:8443" would otherwise give "[" as its host and a server name that
  // no certificate can match.
  if (server_addr.starts_with('[')) {
    auto close = server_addr.find(']');
    // For "[::1]:8443" close is 4, so substr(1, 3) gives "::1"; without a ']' the address falls
    // through to the plain rule below.
    if (close != std::string_view::npos) return server_addr.substr(1, close - 1);
  }
  // With no ':' find returns npos and the whole text is the host.
  return server_addr.substr(0, server_addr.find(':'));
}

std::string choose_server_name(std::string_view server_addr) {
  std::string_view host = server_host_part(server_addr);
  boost::system::error_code ec;
  if (!host.empty()) boost::asio::ip::make_address(std::string(host), ec);
  if (host.empty() || !ec) return std::string(kFallbackServerName);
  return std::string(host);
}

boost::asio::awaitable<Result<TlsStream>> connect_server(std::string proxy_text, std::string server_addr,
                                                         std::string server_name, const TlsSettings& settings,
                                                         const ConnectOptions& options) {
  if (proxy_text.empty()) co_return co_await tls_connect(std::move(server_addr), std::move(server_name), settings, options);
  auto tcp = co_await connect_via_proxy(std::move(proxy_text), std::move(server_addr), options);
  if (!tcp) co_return fail(std::move(tcp.error()));
  co_return co_await tls_upgrade(std::move(*tcp), std::move(server_name), settings, options);
}

}  // namespace ferrows::conn
