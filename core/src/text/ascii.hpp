#pragma once
// ASCII-only text rules: trimming, case-insensitive comparison, control
// characters, the percent-encoding of one URL path segment and HTML escaping. Pure
// functions; any thread.
#include <string>
#include <string_view>

namespace ferrows::text {

// Drops ASCII white space (space, tab, LF, VT, FF, CR) from both ends.
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;

// ASCII case-insensitive equality; other bytes compare exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// A control character: any byte below 0x20 except tab, or DEL (0x7F). Such a
// byte in a header value could end the header (CR, LF) or hide text.
bool is_control_char(unsigned char c) noexcept;
bool has_control_chars(std::string_view text) noexcept;

// `text` made safe for one log line: every byte below 0x20 (tab included),
// DEL and backslash become escapes (\r, \n, \t, \\, \x1b...), and the C1
// controls U+0080..U+009F written in UTF-8 become \u0080..\u009f, and so do
// the line and paragraph separators U+2028, U+2029 and the direction
// controls U+200E, U+200F, U+202A..U+202E, U+2066..U+2069 (\u2028...), so
// text from a peer can neither start a forged line, nor turn the rest of the
// line around, nor drive a terminal. Everything else, other UTF-8 included,
// stays as it is.
std::string escape_control_chars(std::string_view text);

// `segment` as one path segment of a URL: every byte other than the
// unreserved A-Z a-z 0-9 "-" "." "_" "~" becomes "%XX" (upper-case hex), so
// "/", "?", "#" and "%" cannot change the path. The segments "." and ".."
// are encoded whole ("%2E", "%2E%2E") so they cannot walk up the path.
std::string encode_path_segment(std::string_view segment);

// `text` for an HTML text node or a double-quoted attribute: "&", "<", ">"
// and '"' become entities, and "'" too unless `apostrophe` is false (the 502
// page has always left it as it is).
std::string escape_html(std::string_view text, bool apostrophe = true);

}  // namespace ferrows::text
