// Link texts without sockets: the normal form, the invite shapes and the
// forwarding message's reader.
#include "deep_link/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deep_link/framing.hpp"
#include "deep_link/invite.hpp"

namespace ferrows::deep_link {
namespace {

TEST(DeepLinkText, NormalFormOfLinks) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"ferrows://invite/AbC", "ferrows://invite/AbC"},
      // The scheme always goes to lower case; a non-web host keeps its case.
      {"FeRows://Invite/AbC?token=XyZ", "ferows://Invite/AbC?token=XyZ"},
      // Web links: host in lower case, default port dropped, the rest as given.
      {"HTTPS://Ferrows.IO:443/Invite/AbC?Token=XyZ#Frag", "https://ferrows.io/Invite/AbC?Token=XyZ#Frag"},
      {"http://Example.COM:80", "http://example.com"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"http://%4A.Example/", "http://%4A.example/"},
      {"https://User:Pass@Host.Example/", "https://User:Pass@host.example/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      // Not absolute URLs.
      {"", std::nullopt},
      {"invite/abc", std::nullopt},
      {"--help", std::nullopt},
      {"://x", std::nullopt},
      {"ferrows://invite/a b", std::nullopt},
      {" ferrows://invite/abc", std::nullopt},
      {"ferrows://invite/\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_link(c.in), c.out) << c.in;

  EXPECT_EQ(links_from_args({"ferrows", "--verbose", "FERROWS://invite/x", "shot.png", "https://ferrows.io/invite/y"}),
            (std::vector<std::string>{"ferrows://invite/x", "https://ferrows.io/invite/y"}));
  // Logs name the scheme and host only.
  EXPECT_EQ(log_form("ferrows://invite/SECRET?token=SECRET"), "ferrows://invite");
  EXPECT_EQ(log_form("https://user:pw@ferrows.io:8443/invite/SECRET"), "https://ferrows.io");
  EXPECT_EQ(log_form("mailto:SECRET@example.com"), "mailto:");
}

TEST(DeepLinkText, InviteShapes) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"ferrows://invite/tok123", "tok123"},
      {"ferows://invite/tok123", "tok123"},
      {"ferrows://accept/tok123", "tok123"},
      {"ferows://accept/tok123", "tok123"},
      // Whatever follows the token from its first "/", "?" or "#" is dropped.
      {"ferrows://invite/tok123/more/path", "tok123"},
      {"ferrows://invite/tok123?token=other", "tok123"},
      {"ferrows://invite/tok123#frag", "tok123"},
      {"  ferrows://invite/tok123\n", "tok123"},
      // The service's invite pages, over https or http, on either web host.
      {"https://ferrows.io/invite/w1", "w1"},
      {"http://ferrows.io/invite/w2", "w2"},
      {"https://www.ferrows.io/invite/w3", "w3"},
      {"http://www.ferrows.io/invite/w4", "w4"},
      {"https://ferrows.io.evil.example/invite/w5", std::nullopt},
      {"https://evil.example/invite/w6", std::nullopt},
      {"https://ferrows.io/accept/w7", std::nullopt},
      // Query forms: the first non-empty "token" wins, taken as written.
      {"ferrows://invite?token=q1&token=q2", "q1"},
      {"ferrows://accept?a=1&token=q3", "q3"},
      {"ferrows://invite?token=&token=q4", "q4"},
      {"ferrows://invite?token&token=q5", "q5"},
      {"ferrows://invite?token", std::nullopt},
      {"ferrows://invite?Token=q6", std::nullopt},
      {"ferrows://invite?token=a%20b%2F", "a%20b%2F"},
      // The fragment is cut off before the query is read.
      {"ferrows://invite?token=q7#frag", "q7"},
      {"ferrows://invite?token=#frag&token=q7b", std::nullopt},
      {"ferrows://invite?a=1#&token=q7c", std::nullopt},
      {"ferrows://invite#x?token=q7d", std::nullopt},
      {"https://ferrows.io/invite?token=q8", "q8"},
      {"http://www.ferrows.io/invite?x=&token=q9", "q9"},
      // An empty path token falls back to the query form only on an exact base.
      {"ferrows://invite/?token=q10", std::nullopt},
      {"ferrows://invite/", std::nullopt},
      {"ferrows://invite", std::nullopt},
      {"ferrows://invites?token=q11", std::nullopt},
      {"https://evil.example/invite?token=q12", std::nullopt},
      {"ferrows://other/tok", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_invite_token(c.url), c.token) << c.url;
}

// Every way of cutting a message in two gives the same links; refusals come
// at the first bad byte whatever the cut.
TEST(DeepLinkText, MessageReaderUnderEveryCut) {
  const std::vector<std::string> links = {"ferrows://invite/a", "https://ferrows.io/invite/bb", "x:y"};
  const std::string message = encode_message(links);
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    MessageReader reader;
    ASSERT_TRUE(reader.feed(std::string_view(message).substr(0, cut)));
    ASSERT_TRUE(reader.feed(std::string_view(message).substr(cut)));
    auto got = reader.finish();
    ASSERT_TRUE(got) << cut;
    EXPECT_EQ(*got, links);
  }

  struct Bad {
    std::string bytes;
    std::string why;
  };
  const std::string oversize("\x01\x20\x00\x00", 4);  // 8193
  const std::vector<Bad> bad = {
      {std::string(4, '\0'), "a link of 0 bytes"},
      {oversize + std::string(8193, 'a'), "a link of 8193 bytes"},
      {std::string("\xff\xff\xff\xff", 4), "a link of 4294967295 bytes"},
      {encode_message({"not a url"}), "a link that is not an absolute URL"},
      {encode_message(std::vector<std::string>(17, "x:y")), "more than 16 links"},
      {encode_message({"ferrows://invite/a"}).substr(0, 10), "the message ends inside a link"},
      {std::string("\x05\x00", 2), "the message ends inside a link"},
      {"", "no links"},
  };
  for (const auto& b : bad) {
    for (std::size_t cut = 0; cut <= std::min<std::size_t>(b.bytes.size(), 12); ++cut) {
      MessageReader reader;
      reader.feed(std::string_view(b.bytes).substr(0, cut));
      reader.feed(std::string_view(b.bytes).substr(cut));
      auto got = reader.finish();
      ASSERT_FALSE(got) << b.why;
      EXPECT_EQ(got.error(), b.why);
    }
  }
  // 8192 bytes is still a link.
  const std::string longest = "x:" + std::string(8190, 'a');
  MessageReader reader;
  ASSERT_TRUE(reader.feed(encode_message({longest})));
  EXPECT_EQ(reader.finish().value(), std::vector<std::string>{longest});
}

}  // namespace
}  // namespace ferrows::deep_link
