#pragma once
// HTTP proxy CONNECT: asks the configured proxy for a passage to the target
// with one HTTP/1.1 CONNECT request and returns the TCP connection once the
// proxy answered 200. Every step has its own limit (Timings::step_limit for
// the exchange, connect_limit for reaching the proxy). Credentials written in
// the proxy setting ("user:pass@host:3128") never appear in an error text;
// the exchange itself is unchanged.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "conn/options.hpp"

namespace ferrows::conn {

// The proxy setting without one leading "http://" or "https://", with ":8080"
// appended when it holds no ':'.
std::string proxy_address(std::string_view proxy_text);

// The proxy address as shown in messages: any user-info before the last '@'
// replaced by "***".
std::string redact_proxy(std::string_view proxy_address);

// Errors: "proxy {addr}" with the racing error as cause;
// "timed out after {s}s sending CONNECT to proxy {addr}";
// "timed out after {s}s waiting for the CONNECT reply from proxy {addr}";
// "proxy CONNECT failed: {status line, trimmed}";
// "timed out after {s}s reading CONNECT headers from proxy {addr}";
// "stream did not contain valid UTF-8"; the I/O error's own text.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_via_proxy(std::string proxy_text,
                                                                              std::string target,
                                                                              const ConnectOptions& options = {});

}  // namespace ferrows::conn
