#include "text/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "text/detail/decode.hpp"

namespace ferrows::text {
namespace {

// Decodes the code point at `i` and advances past it; ill-formed input gives a
// negative value (and still advances).
UChar32 next(std::string_view text, int64_t& i) {
  UChar32 c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  U8_NEXT(s, i, n, c);
  return c;
}

bool is_white_space(UChar32 c) noexcept { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The White_Space characters below 0x80: tab, LF, VT, FF, CR and space.
bool is_ascii_white_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      s.remove_prefix(1);
      continue;
    }
    const auto [len, cp] = detail::decode_first(s);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // A lead byte is never taken as part of an earlier sequence, so the
    // well-formed sequence that ends the text decodes the same read backwards.
    const auto tail = static_cast<int32_t>(std::min<std::size_t>(s.size(), 4));
    const auto* base = reinterpret_cast<const uint8_t*>(s.data() + s.size() - tail);
    int32_t i = tail;
    UChar32 cp = 0;
    U8_PREV(base, 0, i, cp);
    if (!is_white_space(cp)) break;
    s.remove_suffix(static_cast<std::size_t>(tail - i));
  }
  return s;
}

std::string to_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_token_run(std::string_view text) {
  if (text.empty()) return false;
  for (int64_t i = 0; i < static_cast<int64_t>(text.size());) {
    const UChar32 c = next(text, i);
    if (c == '-' || c == '_' || c == '!') continue;
    if (!is_alphanumeric(c)) return false;
  }
  return true;
}

}  // namespace ferrows::text
