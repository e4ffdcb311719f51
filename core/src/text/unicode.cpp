#include "text/unicode.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ferrows::config::unicode {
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

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (int64_t i = 0; i < static_cast<int64_t>(text.size());) {
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  int64_t begin = 0;
  const auto size = static_cast<int64_t>(text.size());
  while (begin < size) {
    int64_t i = begin;
    if (!is_white_space(next(text, i))) break;
    begin = i;
  }
  int64_t end = size;
  while (end > begin) {
    // Step back to the start of the last code point.
    int64_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    int64_t i = start;
    const UChar32 c = next(text, i);
    if (i != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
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

}  // namespace ferrows::config::unicode
