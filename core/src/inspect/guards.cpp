#include "inspect/guards.hpp"

#include <algorithm>

namespace ferrows::inspect {

bool is_local_host_name(std::string_view name) noexcept {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool is_printable_ascii(std::string_view value) noexcept {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool host_is_local(std::optional<std::string_view> host) noexcept {
  if (!host || !is_printable_ascii(*host)) return false;
  const HostPort hp = split_host_port(*host);
  if (!is_local_host_name(hp.host)) return false;
  // Exactly a host and an optional port: the port is digits only (none
  // after a bare ':'), and nothing follows a bracketed address but ":port".
  // "127.0.0.1:4040@evil.example" or "[::1]x" names no host of ours.
  if (hp.port && !std::all_of(hp.port->begin(), hp.port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::size_t exact = hp.host.size() + (host->starts_with('[') ? 2 : 0) + (hp.port ? hp.port->size() + 1 : 0);
  return host->size() == exact;
}

namespace {

// The host and port of an http(s) Origin naming a local host; nothing otherwise.
std::optional<HostPort> local_origin(std::string_view origin) noexcept {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const HostPort hp = split_host_port(origin.substr(sep + 3));
  if (!is_local_host_name(hp.host)) return std::nullopt;
  return hp;
}

}  // namespace

bool origin_is_local(std::optional<std::string_view> origin, std::optional<std::string_view> host) noexcept {
  if (!origin || !is_printable_ascii(*origin)) return true;
  const auto from = local_origin(*origin);
  if (!from) return false;
  if (!host_is_local(host)) return false;
  const HostPort to = split_host_port(*host);
  if (!from->port && !to.port) return true;
  if (!from->port || !to.port) return false;
  return *from->port == *to.port;
}

bool self_origin_is_local(std::optional<std::string_view> origin) noexcept {
  if (!origin || !is_printable_ascii(*origin)) return true;
  return local_origin(*origin).has_value();
}

}  // namespace ferrows::inspect
