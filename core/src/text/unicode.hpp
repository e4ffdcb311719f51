#pragma once
// Unicode character rules (ICU underneath). Texts are UTF-8; ill-formed
// sequences are never letters or white space. Pure functions; any thread.
#include <string>
#include <string_view>

namespace ferrows::text {

// Drops leading and trailing characters with the Unicode White_Space property
// (tab, LF, VT, FF, CR, space, NEL, NBSP, ...).
std::string_view trim_white_space(std::string_view text) noexcept;

// The full Unicode lower-case mapping of the whole text (locale-independent,
// so one character may become several, and a final sigma becomes ς).
std::string to_lower(std::string_view text);

// True when the text is non-empty and made only of letters and numbers of any
// script (Alphabetic, or general category Nd, Nl or No) and "-", "_", "!".
bool is_token_run(std::string_view text);

}  // namespace ferrows::text
