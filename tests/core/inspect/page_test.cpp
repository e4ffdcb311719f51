// The embedded file table and the Inspector page/static handlers.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "assets/assets.hpp"
#include "inspect/page.hpp"

namespace {

using ferrows::assets::Asset;
using ferrows::assets::Assets;
using ferrows::state::HttpTxn;
using ferrows::inspect::PageBootstrap;
using nlohmann::json;

// Hashes with OpenSSL's one-shot EVP_Digest; a return other than 1 fails the calling test, and the
// zero-filled array still comes back, so the digest comparison after it fails too.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// Strictly increasing names under asset_name_cmp prove the table is sorted and holds no name
// twice; each stored digest must equal a fresh SHA-256 of the embedded bytes, and no entry may be
// empty.
TEST(Assets, TableIsSortedByBytesWithTrueDigests) {
  const auto table = Assets::entries();
  ASSERT_GE(table.size(), 3u);
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(ferrows::assets::asset_name_cmp(table[i - 1].name, table[i].name), 0)
        << table[i - 1].name << " / " << table[i].name;
  }
  for (const Asset& a : table) {
    EXPECT_EQ(a.digest, sha256(a.contents)) << a.name;
    EXPECT_FALSE(a.contents.empty()) << a.name;
  }
  for (const char* name : {"page.html", "static/fonts/styrene-b-regular.ttf", "static/fonts/styrene-b-regular.woff2"}) {
    EXPECT_TRUE(Assets::get(name)) << name;
  }
  // Bytes above 0x7f sort after every ASCII byte.
  EXPECT_LT(ferrows::assets::asset_name_cmp("z", "\xc3\xa9"), 0);
}

// Lookup only turns backslashes into forward slashes: a leading slash, another case, dot segments,
// percent escapes, a trailing space, a bare directory prefix or an empty name all miss instead of
// being rewritten.
TEST(Assets, LookupNormalisesBackslashesOnly) {
  const auto font = Assets::get("static\\fonts\\styrene-b-regular.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->name, "static/fonts/styrene-b-regular.woff2");
  // The WOFF2 signature: the font bytes are embedded unchanged.
  EXPECT_EQ(font->contents.substr(0, 4), "wOF2");
  for (const char* path : {"/page.html", "PAGE.html", "./page.html", "static/../page.html", "%70age.html", "page.html ",
                           "static/fonts/", ""}) {
    EXPECT_FALSE(Assets::get(path)) << path;
  }
}

// Paths here are relative to the static directory: "fonts/x" is answered from the table entry
// "static/fonts/x". A non-local host gets 403 even for a path that does not exist, so the host
// check comes before lookup; paths climbing to page.html or elsewhere get 404, so dot segments are
// never resolved.
TEST(StaticHandler, AnswersByTable) {
  struct Case {
    bool host_local;
    std::string path;
    unsigned status;
    std::string type;
    std::string body;  // checked when not empty
  };
  const std::string plain = "text/plain; charset=utf-8";
  const auto woff2 = std::string(Assets::get("static/fonts/styrene-b-regular.woff2")->contents);
  // Both font kinds come back as application/octet-stream; the TTF case leaves body empty, so only
  // its status and type are compared.
  const Case cases[] = {
      {true, "fonts/styrene-b-regular.woff2", 200, "application/octet-stream", woff2},
      {true, "fonts\\styrene-b-regular.woff2", 200, "application/octet-stream", woff2},
      {true, "fonts/styrene-b-regular.ttf", 200, "application/octet-stream", ""},
      {false, "fonts/styrene-b-regular.woff2", 403, plain, "non-local Host"},
      {false, "nothing-here", 403, plain, "non-local Host"},
      {true, "../page.html", 404, plain, "not found"},
      {true, "..\\page.html", 404, plain, "not found"},
      {true, "fonts/../../page.html", 404, plain, "not found"},
      {true, "../tls/ca.crt", 404, plain, "not found"},
      {true, "Fonts/styrene-b-regular.woff2", 404, plain, "not found"},
      {true, "fonts\\..\\styrene-b-regular.woff2", 404, plain, "not found"},
      {true, "fonts/styrene-b-regular.woff2/", 404, plain, "not found"},
  };
  for (const auto& c : cases) {
    const auto reply = ferrows::inspect::static_handler(c.host_local, c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.content_type, c.type) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.path;
    }
  }
}

// Matching is on the last suffix and is case-sensitive: "x.css.js" is JavaScript, while "APP.JS",
// "app.js.map", ".woff2" and the empty path all fall back to application/octet-stream.
TEST(StaticHandler, ContentTypesBySuffixInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.js", "application/javascript"},   {"site.css", "text/css"},
      {"a/b/index.html", "text/html"},       {"logo.png", "image/png"},
      {"data.json", "application/json"},     {"x.css.js", "application/javascript"},
      {"APP.JS", "application/octet-stream"}, {"app.js.map", "application/octet-stream"},
      {"font.woff2", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ferrows::inspect::static_content_type(path), type) << path;
}

// The text between the bootstrap element's start tag and the first end tag of
// a script after it: what a browser would take as the element's content.
std::string bootstrap_element_text(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="ferrows-bootstrap">)";
  const auto start = page.find(open);
  EXPECT_NE(start, std::string::npos);
  // Searching again from just past the first match proves the tag occurs once, so no transaction
  // value has brought in a second bootstrap element.
  EXPECT_EQ(page.find(open, start + 1), std::string::npos);
  const auto from = start + open.size();
  // The search is case-sensitive and stops at the bare "</script" prefix; the later check for no
  // '<' at all in the returned text covers other spellings such as "</SCRIPT".
  const auto end = page.find("</script", from);
  EXPECT_NE(end, std::string::npos);
  return page.substr(from, end - from);
}

// The path carries an end tag, a new script, an entity and a comment opener; the headers add an
// upper-case end tag, text shaped like the template placeholder, and two bytes that are not valid
// UTF-8.
TEST(PageHandler, HostileTransactionStaysInsideTheBootstrap) {
  HttpTxn t;
  t.id = "0123456789abcdef";
  t.method = "GET";
  t.path = "/</script><script>alert(1)</script>&amp;<!--";
  t.host = "a.example";
  t.status = 200;
  t.duration_ms = 12;
  t.req_headers = {{"X-Note", "line\xe2\x80\xa8sep\xe2\x80\xa9para </SCRIPT >"},
                   {"X-Placeholder", "{% . %}"},
                   {"X-Bytes", "bad \xff\xfe byte"}};
  // One transaction and one UiState entry; the check at the end shows the entry's three strings
  // land as PublicUrl, LocalAddr and Protocol, in that order.
  PageBootstrap bootstrap{{t}, {{"https://a.example", "localhost:3000", "https"}}};

  const auto reply = ferrows::inspect::render_page(bootstrap);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
  // The first raw copy of the placeholder text sits one byte after a quote, inside the serialised
  // header value, so no copy of it comes earlier in the page.
  EXPECT_EQ(reply.body.find("{% . %}"), reply.body.find("\"{% . %}\"") + 1)
      << "the placeholder is replaced once, and the value that brings it in is not searched again";

  const auto text = bootstrap_element_text(reply.body);
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos);

  const json parsed = json::parse(text);
  const json& txn = parsed.at("Txns").at(0);
  EXPECT_EQ(txn.at("path"), t.path);
  EXPECT_EQ(txn.at("req_headers").at(0).at(1), "line\xe2\x80\xa8sep\xe2\x80\xa9para </SCRIPT >");
  EXPECT_EQ(txn.at("req_headers").at(1).at(1), "{% . %}");
  EXPECT_EQ(txn.at("req_headers").at(2).at(1), "bad \xef\xbf\xbd\xef\xbf\xbd byte");
  // The integer 12 is serialised as a floating-point value, hence "12.0".
  EXPECT_EQ(txn.at("duration_ms").dump(), "12.0");
  EXPECT_EQ(parsed.at("UiState"),
            json::parse(R"({"Ferrows":[{"LocalAddr":"localhost:3000","Protocol":"https","PublicUrl":"https://a.example"}]})"));
}

TEST(PageHandler, EmptyStateAndHostRefusal) {
  const auto reply = ferrows::inspect::render_page(PageBootstrap{});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(bootstrap_element_text(reply.body), R"({"Txns":[],"UiState":{"Ferrows":[]}})");
  EXPECT_NE(reply.body.find("<title>Ferrows Inspector</title>"), std::string::npos);

  // The refusal is the same status, type and text the static handler gives a non-local host.
  const auto refused = ferrows::inspect::non_local_host();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "non-local Host");
}

}  // namespace
