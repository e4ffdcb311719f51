#pragma once
// Incoming links as the program keeps them: any text that parses as an
// absolute URL (RFC 3986: a scheme, then the rest; Boost.URL parses it), in
// one normal form so that the same link always reads the same:
//  - the scheme in lower case;
//  - for web links (http, https) the host in lower case too, and the
//    scheme's default port (80, 443) dropped;
//  - everything else exactly as given (the path, the query with its invite
//    token, the fragment; no percent-decoding).
// Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrows::deep_link {

// A link longer than this is never held or forwarded.
inline constexpr std::size_t kMaxLinkBytes = 8192;
// Links waiting for the page at most; one forwarding message carries at most
// as many.
inline constexpr std::size_t kMaxHeldLinks = 16;

// The normal form of `text`, or nothing when it is not an absolute URL.
std::optional<std::string> normalise_link(std::string_view text);

// True when `text` parses as an absolute URL (in any form).
bool is_absolute_url(std::string_view text);

// The program's positional arguments (argv[1..]) that are links, normalised,
// in order; every other argument is ignored (the program has no options).
std::vector<std::string> links_from_args(const std::vector<std::string>& argv);

// What a log line may say about a link: its scheme and host only
// ("ferrows://invite", "https://ferrows.io", "mailto:"). The path and query,
// where invitation tokens travel, never appear.
std::string log_form(std::string_view url);

}  // namespace ferrows::deep_link
