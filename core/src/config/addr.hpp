#pragma once
// The rules for texts that users type as addresses and domains.
//
// parse_local_addr turns an address setting into "host:port": it drops an
// "http://" and then an "https://" prefix and any trailing "/", turns a bare
// port into a loopback address, and fills an empty host with 127.0.0.1. Ports
// are never checked, and a path after the port stays part of it.
//
// validate_domain splits a full domain into a subdomain label and one of the
// service's base domains (service.hpp).
//
// Both errors are the whole text shown to the user and carry no cause.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrows::config {

// True when `text` reads as an unsigned 16-bit decimal number: an optional
// "+", then one or more digits, valued 0..65535 (leading zeros allowed).
bool is_bare_port(std::string_view text);

// `name` identifies the setting in error messages ("server_addr",
// "inspect_addr", "ferrow web[https]"). A bare port becomes
// "localhost:<port>" when a listening socket on [::1] can be opened right now
// and "127.0.0.1:<port>" otherwise; the port is kept exactly as written.
Result<std::string> parse_local_addr(std::string_view value, std::string_view name);

struct DomainParts {
  std::string subdomain;  // one lower-case label: a-z, 0-9, "-", at most 63 bytes
  std::string base;       // an entry of kBaseDomains

  bool operator==(const DomainParts&) const = default;
};

// Trims white space, lower-cases (Unicode), drops an "https://" and then an
// "http://" prefix and trailing "/", then matches the base domains in order.
Result<DomainParts> validate_domain(std::string_view value);

}  // namespace ferrows::config
