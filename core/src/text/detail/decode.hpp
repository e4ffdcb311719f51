#pragma once
// Decoding of one UTF-8 sequence, shared by the text module's .cpp files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <unicode/utf8.h>

namespace ferrows::text::detail {

// The length of the first (possibly ill-formed) sequence of `s` and its code
// point, negative when ill-formed. `s` must not be empty.
inline std::pair<std::size_t, UChar32> decode_first(std::string_view s) noexcept {
  const auto window = static_cast<int32_t>(std::min<std::size_t>(s.size(), 4));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, window, c);
  return {static_cast<std::size_t>(i), c};
}

}  // namespace ferrows::text::detail
