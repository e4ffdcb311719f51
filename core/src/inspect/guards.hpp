#pragma once
// The Inspector's two request guards and their building blocks.
//
// The Inspector has no authentication: it listens on loopback only, and these
// guards keep out what loopback alone does not. `host_is_local` refuses a Host
// header that does not name this machine, which defeats DNS rebinding (a remote
// site whose name resolves to 127.0.0.1). `origin_is_local` refuses requests a
// browser sends on behalf of a page from another origin, including an
// Inspector page on another local port.
//
// The guards take the value of the first header of that name (nullopt when the
// request has none), exactly as received: nothing is trimmed or decoded.
#include <optional>
#include <string_view>

#include "text/host_port.hpp"

namespace ferrows::inspect {

using text::HostPort;
using text::split_host_port;

// Exactly "127.0.0.1", "localhost" or "::1", compared byte for byte.
bool is_local_host_name(std::string_view name) noexcept;

// Every byte from space to '~', or a tab.
bool is_printable_ascii(std::string_view value) noexcept;

// The Host header is present, printable and exactly a local host with an
// optional port of digits; any port.
bool host_is_local(std::optional<std::string_view> host) noexcept;

// True without a readable Origin. Otherwise the Origin must be http(s) on a
// local host, the Host must be local, and both must carry the same port (or
// both none).
bool origin_is_local(std::optional<std::string_view> origin, std::optional<std::string_view> host) noexcept;

// The looser rule of "/api/self": a readable Origin must be http(s) on a local
// host; its port and the Host header are not looked at. True without one.
bool self_origin_is_local(std::optional<std::string_view> origin) noexcept;

}  // namespace ferrows::inspect
