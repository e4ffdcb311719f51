/*
 * Walks the bytes one sequence at a time. An ASCII byte is taken as it is, and any other lead byte
 * goes to detail::decode_first. A negative code point from it marks an ill-formed sequence, and
 * its length is how far the walk moves on.
 */
#include "text/utf8.hpp"

#include <unicode/utf8.h>

#include "text/detail/decode.hpp"

namespace ferrows::text {

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const auto [len, cp] = detail::decode_first(bytes);
    if (cp < 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      text.push_back(bytes.front());
      bytes.remove_prefix(1);
      continue;
    }
    const auto [len, cp] = detail::decode_first(bytes);
    if (cp < 0) {
      // The ill-formed bytes that decode_first spanned become the three-byte UTF-8 encoding of
      // U+FFFD.
      text.append("\xEF\xBF\xBD");
    } else {
      text.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  return text;
}

}  // namespace ferrows::text
