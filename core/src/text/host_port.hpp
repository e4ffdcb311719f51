#pragma once
// Splitting "host:port" texts. Views into the caller's text; any thread.
#include <optional>
#include <string_view>

namespace ferrows::text {

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;  // may be present and empty ("host:")
  bool operator==(const HostPort&) const = default;
};

// "[v6]:port", "[v6]", "name:port" (split at the last ':'), or the whole text
// as the host. Nothing is validated, trimmed or decoded.
HostPort split_host_port(std::string_view text) noexcept;

}  // namespace ferrows::text
