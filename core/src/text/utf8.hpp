#pragma once
// UTF-8 checks and repair, one implementation for every module that reads
// text from files, sockets or the service. Pure functions; any thread.
#include <string>
#include <string_view>

namespace ferrows::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each ill-formed sequence (maximal subpart) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ferrows::text
