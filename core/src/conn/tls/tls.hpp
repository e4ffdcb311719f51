#pragma once
// Opening TLS connections to the edge server: directly (racing connect, then
// handshake) or over a TCP connection that a proxy has already opened. Each
// handshake has its own limit (Timings::step_limit). Nothing is logged; every
// failure is returned.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "conn/options.hpp"
#include "conn/tls/settings.hpp"
#include "conn/tls/tls_stream.hpp"

namespace ferrows::conn {

// True for a name that may be sent as SNI and matched against a certificate:
// a DNS name (labels of letters, digits, '-' and '_', 1 to 63 bytes, no '-' at
// either end, at most 253 bytes in all) or an IP address text.
bool is_valid_server_name(std::string_view name);

// "happy_eyeballs_connect" with connect_limit, then the handshake.
// Errors: the racing error unchanged; "invalid SNI: invalid dns name";
// "timed out after {s}s in the TLS handshake with {target}";
// "TLS handshake failed with {target}" with the TLS error as cause.
boost::asio::awaitable<Result<TlsStream>> tls_connect(std::string target, std::string server_name,
                                                      const TlsSettings& settings, const ConnectOptions& options = {});

// The handshake over an established (e.g. proxied) connection.
// Errors: "invalid SNI: invalid dns name";
// "timed out after {s}s in the TLS handshake with {server_name}";
// "TLS upgrade failed for {server_name}" with the TLS error as cause.
boost::asio::awaitable<Result<TlsStream>> tls_upgrade(boost::asio::ip::tcp::socket socket, std::string server_name,
                                                      const TlsSettings& settings, const ConnectOptions& options = {});

}  // namespace ferrows::conn
