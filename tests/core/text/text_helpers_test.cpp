// The shared text rules: UTF-8 repair, trimming, host:port splitting, control
// characters and the encoding of one URL path segment.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"
#include "text/host_port.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace {

using namespace ferrows::text;

TEST(TextUtf8, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xFF\xC2", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(TextTrim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\v\f\r\nx y\n"), "x y");
  EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x"), "\xC2\xA0x");  // NBSP is not ASCII space
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE2\x80\x83 x y\t\xC2\x85"), "x y");
  EXPECT_EQ(trim_white_space("\x1Cx\x1F"), "\x1Cx\x1F");  // separators are not White_Space
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");          // ill-formed bytes are kept
  EXPECT_EQ(trim_white_space(" \xE2\x80"), "\xE2\x80");   // a cut sequence ends the trim
  EXPECT_EQ(trim_white_space("  "), "");
}

TEST(TextHostPort, SplitsAtTheLastColonOrAfterTheBracket) {
  EXPECT_EQ(split_host_port("[::1]:4041"), (HostPort{"::1", "4041"}));
  EXPECT_EQ(split_host_port("a:b:80"), (HostPort{"a:b", "80"}));
  EXPECT_EQ(split_host_port("[::1]x:80"), (HostPort{"::1", std::nullopt}));
  EXPECT_EQ(split_host_port("name"), (HostPort{"name", std::nullopt}));
}

TEST(TextControlChars, EveryByteBelowSpaceButTabAndDel) {
  for (int c = 0; c < 256; ++c) {
    const bool expected = (c < 0x20 && c != '\t') || c == 0x7F;
    EXPECT_EQ(is_control_char(static_cast<unsigned char>(c)), expected) << c;
  }
  EXPECT_FALSE(has_control_chars("Bearer abc\tdef \xC3\xA9"));
  EXPECT_TRUE(has_control_chars("value\r\nX-Injected: 1"));
  EXPECT_TRUE(has_control_chars(std::string_view("a\0b", 3)));
}

TEST(TextControlChars, EscapedForOneLogLine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text, caf\xC3\xA9 \xE2\x80\x94 ok", "plain text, caf\xC3\xA9 \xE2\x80\x94 ok"},
      {"bye\r\nerror forged", "bye\\r\\nerror forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"a\\nb", "a\\\\nb"},
      // C1 controls in UTF-8 (the 8-bit CSI among them); U+00A0 is not one.
      {"\xC2\x9B" "2J \xC2\x85 \xC2\x80 \xC2\x9F \xC2\xA0", "\\u009b2J \\u0085 \\u0080 \\u009f \xC2\xA0"},
      {"cut \xC2", "cut \xC2"},
      // Line and paragraph separators and the direction controls.
      {"x\u2028y\u202ez", "x\\u2028y\\u202ez"},
      {"\u2029 \u200e \u200f \u202a \u202b \u202c \u202d", "\\u2029 \\u200e \\u200f \\u202a \\u202b \\u202c \\u202d"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      // Their neighbours, and other text beyond ASCII, stay as they are.
      {"\u200d\u2027\u202f\u2065\u206a \u2014 \u05e9\u05dc\u05d5\u05dd \u00e9t\u00e9 \u65e5\u672c \U0001F600",
       "\u200d\u2027\u202f\u2065\u206a \u2014 \u05e9\u05dc\u05d5\u05dd \u00e9t\u00e9 \u65e5\u672c \U0001F600"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

TEST(TextPathSegment, EverythingButUnreservedIsEncoded) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"?x=1#f", "%3Fx%3D1%23f"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string_view("\0\r\n", 3), "%00%0D%0A"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// The sign-in pages escape all five; the 502 page has always kept "'".
TEST(TextHelpers, EscapeHtml) {
  EXPECT_EQ(escape_html(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html(R"(<'&">)", false), "&lt;'&amp;&quot;&gt;");
  EXPECT_EQ(escape_html("plain text Ã©"), "plain text Ã©");
}

}  // namespace
