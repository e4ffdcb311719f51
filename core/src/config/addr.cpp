/*
 * Checks and normalises the address and domain texts that users type. parse_local_addr strips a
 * scheme prefix and trailing slashes, then decides by shape: a bare port gets a loopback host,
 * chosen by probing IPv6 at call time; a bracketed host is kept as written; anything else splits
 * at its first colon. validate_domain cleans the text the same way, then tries kBaseDomains in
 * order, and the first base that matches decides the result.
 */
#include "config/addr.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/service.hpp"
#include "text/unicode.hpp"

namespace ferrows::config {
namespace {

void strip_prefix(std::string_view& text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

void strip_trailing_slashes(std::string_view& text) {
  while (text.ends_with('/')) text.remove_suffix(1);
}

// Whether this machine has a usable IPv6 loopback right now: a listening
// socket on [::1], any port, opened and closed at once.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Port 0 lets the kernel pick any free port, so the probe never collides with a port already in
  // use.
  addr.sin6_port = 0;
  // listen runs only if bind succeeded; the socket is closed either way.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_valid_label(std::string_view label) {
  // An empty label passes this check; validate_domain refuses it before calling here.
  if (label.size() > 63 || label.starts_with('-') || label.ends_with('-')) return false;
  for (char c : label) {
    if (!is_label_char(c)) return false;
  }
  return true;
}

std::string known_bases() {
  std::string out;
  for (auto base : kBaseDomains) {
    if (!out.empty()) out += ", ";
    out += base;
  }
  return out;
}

}  // namespace

bool is_bare_port(std::string_view text) {
  // A lone "+" leaves nothing, which is refused next.
  strip_prefix(text, "+");
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the unsigned never overflows: "65536" fails at its last digit.
    if (value > 65535) return false;
  }
  return true;
}

Result<std::string> parse_local_addr(std::string_view value, std::string_view name) {
  std::string_view r = value;
  strip_prefix(r, "http://");
  strip_prefix(r, "https://");
  strip_trailing_slashes(r);

  if (is_bare_port(r)) {
    return fmt::format("{}:{}", ipv6_loopback_available() ? "localhost" : "127.0.0.1", r);
  }
  if (r.starts_with('[')) {
    // "[host]:port" is kept as written; the port is not checked.
    if (r.find("]:") == std::string_view::npos) {
      return fail(fmt::format("invalid IPv6 address {} '{}': expected [host]:port", name, r));
    }
    return std::string(r);
  }
  const auto colon = r.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("invalid address {} '{}': missing port", name, r));
  const auto host = r.substr(0, colon);
  return fmt::format("{}:{}", host.empty() ? "127.0.0.1" : host, r.substr(colon + 1));
}

Result<DomainParts> validate_domain(std::string_view value) {
  const std::string lowered = text::to_lower(text::trim_white_space(value));
  if (lowered.empty()) return fail("--domain value cannot be empty");

  std::string_view d = lowered;
  strip_prefix(d, "https://");
  strip_prefix(d, "http://");
  strip_trailing_slashes(d);

  for (auto base : kBaseDomains) {
    if (d == base) {
      return fail(fmt::format("--domain '{}' is a base domain with no subdomain; use <name>.{}", d, base));
    }
    // A dot must sit just before the base, so a name that merely ends with the base's letters is
    // skipped.
    if (d.size() <= base.size() || !d.ends_with(base) || d[d.size() - base.size() - 1] != '.') continue;
    const auto label = d.substr(0, d.size() - base.size() - 1);
    // Reached for "." followed by the base.
    if (label.empty()) return fail(fmt::format("--domain '{}' is a base domain with no subdomain", d));
    // Only one label may sit in front of the base: "a.b." plus the base is refused.
    if (label.find('.') != std::string_view::npos) {
      return fail(fmt::format("--domain '{}' has too many levels; expected <name>.{}", d, base));
    }
    if (!is_valid_label(label)) {
      return fail(fmt::format(
          "invalid subdomain '{}': lowercase letters, numbers, hyphens only; no leading/trailing hyphens", label));
    }
    return DomainParts{std::string(label), std::string(base)};
  }
  return fail(fmt::format("--domain '{}' does not match any known base domain (known: {})", d, known_bases()));
}

}  // namespace ferrows::config
