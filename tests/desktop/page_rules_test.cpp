#include "shell/webkit/page_rules.hpp"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) EXPECT_EQ(matches_open_rule(c.url), c.open) << c.url;
}

TEST(OwnUri, MatchesTheSchemeAndItsColonOnly) {
  EXPECT_TRUE(is_own_uri("ferrows-app://app/index.html", "ferrows-app"));
  EXPECT_TRUE(is_own_uri("FERROWS-APP://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows-apps://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows://app/", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("ferrows-app", "ferrows-app"));
  EXPECT_FALSE(is_own_uri("https://ferrows-app:1/", "ferrows-app"));
}

TEST(InvokeReply, CarriesTheValueOrTheErrorTextExactly) {
  EXPECT_EQ(invoke_reply(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(invoke_reply(true, ""), R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke_reply(false, "bad \"thing\"\n</script>"), R"({"error":"bad \"thing\"\n</script>","ok":false})");
}

TEST(Restart, PassesTheArgumentsOnWithoutDeepLinks) {
  const std::vector<std::string> argv{"/usr/bin/ferrows", "--flag", "ferrows://invite/abc", "FEROWS:x", "ferrowsish",
                                      "https://x"};
  EXPECT_EQ(restart_arguments(argv, {"ferrows", "ferows"}),
            (std::vector<std::string>{"--flag", "ferrowsish", "https://x"}));
  EXPECT_FALSE(read_self_exe().empty());
}

}  // namespace
}  // namespace ferrows::shell::webkit
