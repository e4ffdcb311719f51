#pragma once
// Address racing: opens one TCP connection to a "host:port" target within one
// overall limit. The name is resolved once; candidates alternate between the
// two address families, the address that last worked for the same target text
// goes first, a new attempt starts every attempt_step while earlier ones are
// pending (at once when none is), and the first success wins. Winners are kept
// in a process-wide cache keyed by the target text exactly as given. The port
// is decimal with an optional leading "+" ("host:+8443" is port 8443). The
// socket returned has TCP_NODELAY set.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "conn/options.hpp"

namespace ferrows::conn {

using Candidate = boost::asio::ip::tcp::endpoint;

// A port as the address rules write it: an optional "+", then decimal digits
// (leading zeros allowed), 0 to 65535; nothing else (no blanks, no sign "-").
std::optional<std::uint16_t> parse_port(std::string_view text);

// "1.2.3.4:80" or "[::1]:80".
std::string candidate_text(const Candidate& c);

// Leading family first, then alternating; a cached candidate that is among the
// resolved ones moves to the front.
std::vector<Candidate> interleave_families(const std::vector<Candidate>& resolved,
                                           const std::optional<Candidate>& cached);

std::optional<Candidate> address_cache_get(std::string_view target);
void address_cache_put(std::string_view target, const Candidate& c);

// Suspends the calling coroutine; the attempts run on a strand of its executor.
// Errors: "failed to connect to {target}: {failures joined by "; "}",
// "failed to connect to {target}" with the resolver's error as cause,
// "failed to connect to {target}: the name has no address",
// "timed out after {s}s connecting to {target} ({resolving the name | tried ...})".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> happy_eyeballs_connect(
    std::string target, std::chrono::milliseconds limit, const ConnectOptions& options = {});

}  // namespace ferrows::conn
