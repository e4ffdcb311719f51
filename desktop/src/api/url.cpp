/*
 * Parses absolute request URLs into the pieces a connection and a request line need, and uses that
 * parse to decide whether a token may travel in clear. parse_url checks scheme, bytes, authority
 * and port in that order and returns the first error; plain_token_refusal runs it, then tests the
 * parsed host with is_loopback_host.
 */
#include "api/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "text/ascii.hpp"

namespace ferrows::api {

Result<Url> parse_url(std::string_view text, UrlKind kind) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return fail("relative URL without a base");
  const bool ws = kind == UrlKind::websocket;
  Url u;
  std::string_view scheme = text.substr(0, colon);
  if (text::equals_ignore_ascii_case(scheme, ws ? "wss" : "https")) {
    u.secure = true;
  } else if (!text::equals_ignore_ascii_case(scheme, ws ? "ws" : "http")) {
    return fail("URL scheme is not allowed");
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid URL character");
  }
  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("credentials in the URL are not supported");

  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits off the port; a trailing colon with nothing after it leaves the
    // default port.
    auto c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (u.host.empty()) return fail("empty host");
  for (unsigned char c : u.host) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '\\') return fail("invalid domain character");
  }
  unsigned port = u.secure ? 443 : 80;
  bool explicit_port = !port_text.empty();
  if (explicit_port) {
    port = 0;
    for (char c : port_text) {
      // Checking before each multiply keeps the unsigned value from wrapping on long digit runs;
      // the check after the loop catches a final digit that passes 65535, as in "70000".
      if (c < '0' || c > '9' || port > 65535) return fail("invalid port number");
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return fail("invalid port number");
  }
  u.port = static_cast<std::uint16_t>(port);
  std::string bracketed = authority.starts_with('[') ? "[" + u.host + "]" : u.host;
  bool default_port = port == (u.secure ? 443u : 80u);
  u.connect_target = fmt::format("{}:{}", bracketed, port);
  u.host_header = default_port ? bracketed : u.connect_target;

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') u.target.push_back('/');
  for (unsigned char c : tail) {
    if (c == ' ' || c >= 0x80) {
      // Each byte is encoded on its own, so a UTF-8 "é" becomes "%C3%A9".
      u.target += fmt::format("%{:02X}", c);
    } else {
      u.target += static_cast<char>(c);
    }
  }
  return u;
}

bool is_loopback_host(std::string_view host) {
  if (text::equals_ignore_ascii_case(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  return address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<Error> plain_token_refusal(std::string_view url, UrlKind kind) {
  auto u = parse_url(url, kind);
  if (!u || u->secure || is_loopback_host(u->host)) return std::nullopt;
  return Error(fmt::format(
      "Refusing to send a token over plain http to {}; use https (plain http is allowed only to this machine)",
      u->host));
}

}  // namespace ferrows::api
