#include "inspect/guards.hpp"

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
  return is_local_host_name(split_host_port(*host).host);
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
