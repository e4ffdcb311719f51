#pragma once
// The absolute URLs this program sends requests to: the service API's
// (http, https) and its live event streams' (ws, wss). One parser for both,
// so a request line and a Host header are formed the same way everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrows::api {

struct Url {
  bool secure = false;         // https or wss
  std::string host;            // without brackets
  std::uint16_t port = 0;      // the given one, else 80 or 443
  std::string host_header;     // as the Host header shows it (the port only when not the default)
  std::string target;          // path and query, never empty
  std::string connect_target;  // "host:port" or "[v6]:port"
};

// Which schemes a URL may have: the plain one and the TLS one.
enum class UrlKind { http, websocket };

// An absolute URL of `kind` (scheme letters in any case). The path and query
// go out as given, except that spaces and non-ASCII bytes are
// percent-encoded; control bytes are refused so that nothing can end the
// request line early. Credentials in the authority are refused. Errors:
// "relative URL without a base", "URL scheme is not allowed", "invalid URL
// character", "credentials in the URL are not supported", "invalid IPv6
// address", "invalid port number", "empty host", "invalid domain character".
Result<Url> parse_url(std::string_view text, UrlKind kind = UrlKind::http);

// Whether `host` (as Url::host holds it: an IPv6 address without brackets)
// names this machine: "localhost" in any letter case, an IPv4 address in
// 127.0.0.0/8, or the IPv6 loopback. Look-alike names are not.
bool is_loopback_host(std::string_view host);

// Why a request that carries a token (the account's, a team's, an
// invitation's, a sign-in code) or returns one must not go to `url`: a plain
// (http, ws) address of another machine, where it would travel in clear.
// None when the URL is secure, names this machine, or does not parse (such a
// request fails with its own builder error).
std::optional<Error> plain_token_refusal(std::string_view url, UrlKind kind = UrlKind::http);

}  // namespace ferrows::api
