#pragma once
// The service's own addresses and domains, gathered in one place.
#include <array>
#include <string_view>

namespace ferrows::config {

// The edge server a configuration points at unless it names another.
inline constexpr std::string_view kDefaultServerAddr = "edge.ferrows.io:443";

// A server address the service no longer answers on; load replaces it by
// kDefaultServerAddr.
inline constexpr std::string_view kRetiredServerAddr = "tunnel.ferrows.io:443";

// The base domains under which the service hands out subdomains. Where one
// base ends with another, the longer stands first, so a domain is matched
// against the most specific base before a shorter one can claim it.
inline constexpr std::array<std::string_view, 7> kBaseDomains = {
    "eu.ferrows.app", "us.ferrows.app", "ferrows.app", "ferrows.dev",
    "ferrows.io",     "ferrow.me",      "ferrows.net",
};

}  // namespace ferrows::config
