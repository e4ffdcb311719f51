/*
 * Checks the pure rules the webkit shell applies to its page: which links go to the system
 * browser, which URIs are the program's own, the JSON shape of an invoke reply, the per-page
 * secret, the arguments a restart passes on, the web data folder and the table of embedded page
 * files. Each test feeds one function a fixed set of inputs and compares with exact expected
 * values. The only state is the random secret, which is drawn again on each call.
 */
#include "shell/webkit/page_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manifest/frontend_assets.hpp"
#include "shell/webkit/restart.hpp"

namespace ferrows::shell::webkit {
namespace {

TEST(OpenRule, AcceptsOnlyTheFourSchemesWithAWordCharacterAfterThem) {
  struct Case {
    const char* url;
    bool open;
  };
  const Case cases[] = {
      {"https://ferrows.io/account", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+441234", false},  // "+" is not a word character
      {"tel:0123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://ferrows.io/", false},  // the rule is case-sensitive
      {"https://", false},
      {"https://a", false},  // needs one character after the word character
      {"https://ab", true},
      {"https:///etc", false},
      {" https://ferrows.io", false},
      {"ferrows://invite/x", false},
  };
  // The failure message names the URL, so the failing row of the table is shown.
  for (const auto& c : cases) EXPECT_EQ(matches_open_rule(c.url), c.open) << c.url;
}

// The scheme compares without regard to case, but it must be the whole text before the first
// colon. A longer scheme, a bare name with no colon, or the name appearing later in the URI do not
// match.
TEST(OwnUri, MatchesTheSchemeAndItsColonOnly) {
  EXPECT_TRUE(is_own_uri("ferrows-app://app/index.html", "ferrows-app"));
  EXPECT_TRUE(is_own_uri("FERROWS-APP://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows-apps://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows-app", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("https://ferrows-app:1/", "ferrows-app"));
}

TEST(InvokeReply, CarriesTheValueOrTheErrorTextExactly) {
  // On success the text is placed unquoted as the JSON value, and empty text becomes null. On
  // failure it is escaped as a JSON string, and the keys come out sorted, so "error" precedes
  // "ok".
  EXPECT_EQ(invoke_reply(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(invoke_reply(true, ""), R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke_reply(false, "bad \"thing\"\n</script>"), R"({"error":"bad \"thing\"\n</script>","ok":false})");
}

TEST(PageSecret, FreshEachTimeAndOnlyTheWholeSecretPasses) {
  const std::string secret = make_page_secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(make_page_secret(), secret);

  const auto with = [](const std::string& value) { return R"({"secret":)" + value + R"(,"kind":"listen","name":"x"})"; };
  EXPECT_TRUE(carries_page_secret(with('"' + secret + '"'), secret));
  std::string flipped = secret;
  // Changing only the last character shows that the whole secret is compared, not a prefix.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& message : {
           with('"' + flipped + '"'), with('"' + secret.substr(0, 63) + '"'), with('"' + secret + "0\""),
           with("\"\""), with("null"), with("1"), std::string(R"({"kind":"invoke","name":"get_config","args":"{}"})"),
           std::string("not json"), '"' + secret + '"', "[\"" + secret + "\"]"}) {
    EXPECT_FALSE(carries_page_secret(message, secret)) << message;
  }
  // An empty secret is refused even when the message's field is an equally empty string.
  EXPECT_FALSE(carries_page_secret(R"({"secret":""})", ""));
}

TEST(Restart, PassesTheArgumentsOnWithoutDeepLinks) {
  const std::vector<std::string> argv{"/usr/bin/ferrows", "--flag", "ferrows://invite/abc", "FEROWS:x", "ferrowsish",
                                      "https://x"};
  // argv[0] is dropped, as is any argument whose text before a colon names a listed scheme in any
  // case ("FEROWS:x"). "ferrowsish" has no colon and is kept, as is an https link.
  EXPECT_EQ(restart_arguments(argv, {"ferrows", "ferows"}),
            (std::vector<std::string>{"--flag", "ferrowsish", "https://x"}));
  // The path of the running test binary must be readable.
  EXPECT_FALSE(read_self_exe().empty());
}

// $XDG_DATA_HOME, else a home: $HOME, the password entry's, the working
// directory; there is always a folder, so the program starts without HOME.
TEST(WebDataDir, FollowsXdgDataHomeThenTheHomeFolders) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> passwd;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/home/pw", "/data/ferrows"},
      {nullptr, "/home/u", "/home/pw", "/home/u/.local/share/ferrows"},
      {"relative", "/home/u", std::nullopt, "/home/u/.local/share/ferrows"},
      {nullptr, nullptr, "/home/pw", "/home/pw/.local/share/ferrows"},
      {"", "", "/home/pw", "/home/pw/.local/share/ferrows"},
      {nullptr, nullptr, std::nullopt, "/work/dir/.local/share/ferrows"},
      {"", "", "", "/work/dir/.local/share/ferrows"},
  };
  // A relative or empty XDG value counts as unset, and an empty HOME or password home is skipped
  // the same way. With nothing left, the working directory is used.
  for (const auto& c : cases)
    EXPECT_EQ(web_data_dir(c.xdg, c.home, c.passwd, "/work/dir"), c.expected)
        << (c.xdg ? c.xdg : "unset") << " " << (c.home ? c.home : "unset") << " " << c.passwd.value_or("none");
}

TEST(PageFiles, ExactlyTheEightFilesByExactPath) {
  std::vector<std::string> names;
  for (const auto& e : manifest::frontend_entries()) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app.js", "fonts/styrene-b-regular.ttf", "fonts/styrene-b-regular.woff2",
                                             "index.html", "styles.css", "tailwind.js", "team_ui.js", "updater.js"}));
  const auto css = manifest::find_page_file("/styles.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_NE(css->bytes.find("@font-face"), std::string_view::npos);
  EXPECT_EQ(manifest::find_page_file("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(manifest::find_page_file("/fonts/styrene-b-regular.woff2")->content_type, "font/woff2");
  // Lookup is by exact path with its leading slash. Nothing is normalised, decoded, case-folded or
  // stripped of a query.
  for (const char* miss : {"styles.css", "/", "", "/Styles.css", "/./styles.css", "/fonts/../styles.css",
                           "/styles.css?x=1", "/%73tyles.css", "/nope.js"})
    EXPECT_FALSE(manifest::find_page_file(miss)) << miss;
}

}  // namespace
}  // namespace ferrows::shell::webkit
