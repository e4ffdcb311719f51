#pragma once
// The single way to open a connection to the edge server: TLS, directly or
// through the configured HTTP proxy. One engine run computes its TLS server
// name once (choose_server_name) and shares it with its TLS settings.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/service.hpp"
#include "conn/options.hpp"
#include "conn/tls/settings.hpp"
#include "conn/tls/tls_stream.hpp"

namespace ferrows::conn {

// A host name of the service, checked on servers reached by IP address: the
// first of the service's base domains.
inline constexpr std::string_view kFallbackServerName = config::kBaseDomains.front();

// The host part of a server address: the text before the first ':', or, for
// a bracketed IPv6 address ("[::1]:8443"), the address inside the brackets.
std::string_view server_host_part(std::string_view server_addr);

// The host part, or the fallback name when it is empty or an IP address.
std::string choose_server_name(std::string_view server_addr);

// An empty proxy text connects directly (tls_connect); otherwise
// connect_via_proxy, then tls_upgrade. The stream may be read by one
// coroutine while another writes.
boost::asio::awaitable<Result<TlsStream>> connect_server(std::string proxy_text, std::string server_addr,
                                                         std::string server_name, const TlsSettings& settings,
                                                         const ConnectOptions& options = {});

}  // namespace ferrows::conn
