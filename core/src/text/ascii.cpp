#include "text/ascii.hpp"

#include <algorithm>

namespace ferrows::text {
namespace {

bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Adding 32 moves an ASCII capital to its small letter ('A' 0x41 becomes 0x61 'a'); bytes of 0x80
// or above are left alone, so non-ASCII letters compare exactly.
unsigned char lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  // The high nibble and the low nibble each give one digit: 0x2F becomes "%2F".
  out.push_back(kHex[c & 0xF]);
}

// The two bytes after E2 of a character that breaks a line without being a
// control (U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR) or turns the
// direction of the text around it (the marks U+200E, U+200F, the embeddings
// and overrides U+202A..U+202E, the isolates U+2066..U+2069).
bool is_hidden_format_char(char second, char third) noexcept {
  const auto b1 = static_cast<unsigned char>(second), b2 = static_cast<unsigned char>(third);
  // E2 80 8E decodes to U+200E and E2 80 A8..AE to U+2028..U+202E; with 81 as the second byte,
  // A6..A9 give U+2066..U+2069.
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xA8 && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

}  // namespace

std::string_view trim_ascii_whitespace(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only single bytes are judged, so C1 controls written as two UTF-8 bytes are never counted here.
bool is_control_char(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool has_control_chars(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control_char(static_cast<unsigned char>(c)); });
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto cc = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[cc >> 4];
      out += kHex[cc & 15];
      continue;
    }
    // A sequence cut short at the end fails the bounds check, and its bytes are copied unchanged.
    if (c == 0xE2 && i + 2 < text.size() && is_hidden_format_char(text[i + 1], text[i + 2])) {
      // U+2000..U+207F: three bytes, E2 then 80 or 81, then the low six bits.
      const unsigned cp = 0x2000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      i += 2;
      out += "\\u";
      // Four hex digits are written from the top nibble down, so 0x2028 gives "2028".
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
      continue;
    }
    switch (c) {
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      // Tab is escaped here even though is_control_char lets it pass.
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      // The remaining C0 controls and DEL become \x plus two digits: ESC (0x1B) gives \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // Only the exact texts "." and ".." count; "..." keeps its dots, since '.' is unreserved.
  const bool dots_only = segment == "." || segment == "..";
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !dots_only) {
      out.push_back(ch);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string escape_html(std::string_view text, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe) {
          out += "&#39;";
          break;
        }
        // With `apostrophe` false, the quote falls through to the default case and is copied
        // unchanged.
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace ferrows::text
