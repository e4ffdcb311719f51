/*
 * Checks the address and domain rules of the configuration: which strings count as a bare port,
 * how parse_local_addr turns a service address into host:port or an error naming the setting, the
 * order of the known base domains, and how validate_domain splits a --domain value into subdomain
 * and base. Each table case runs under SCOPED_TRACE so a failure names its input.
 */
#include "config/addr.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/service.hpp"

namespace ferrows::config {
namespace {

// The host a bare port gets on this machine, worked out independently.
std::string loopback_host_here() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok ? "localhost" : "127.0.0.1";
}

TEST(BarePort, RecognisesUnsigned16BitDecimalsOnly) {
  // One leading plus and leading zeros pass; a lone sign, a minus, spaces, hex, a doubled plus and
  // anything above 65535 fail, including digits too many for a 64-bit number.
  for (const char* yes : {"0", "3000", "+80", "65535", "00080", "+0065535"}) EXPECT_TRUE(is_bare_port(yes)) << yes;
  for (const char* no : {"", "+", "65536", "-1", "80a", " 80", "0x50", "++80", "99999999999999999999"}) {
    EXPECT_FALSE(is_bare_port(no)) << no;
  }
}

TEST(ParseLocalAddr, BarePortGoesToLoopbackAsWritten) {
  const auto host = loopback_host_here();
  for (const char* port : {"3000", "+80", "0", "00080"}) {
    // The port is kept as typed: "+80" yields host + ":+80", and "00080" is not shortened to 80.
    EXPECT_EQ(parse_local_addr(port, "server_addr"), host + ":" + port);
  }
  EXPECT_EQ(parse_local_addr("http://8080//", "server_addr"), host + ":8080");
}

TEST(ParseLocalAddr, Table) {
  struct Case {
    const char* value;
    const char* ok;     // the result, or
    const char* error;  // the whole error text
  };
  const Case cases[] = {
      {"localhost:8080", "localhost:8080", nullptr},
      {"http://localhost:8080//", "localhost:8080", nullptr},
      {"https://host:9000/", "host:9000", nullptr},
      {"http://localhost:8080/app", "localhost:8080/app", nullptr},
      {"http://https://host:1", "host:1", nullptr},
      // "https://" then "http://" is the wrong order: only the first goes.
      {"https://http://host:1", "http://host:1", nullptr},
      {":8080", "127.0.0.1:8080", nullptr},
      {"::1:8080", "127.0.0.1::1:8080", nullptr},
      {"[::1]:8080", "[::1]:8080", nullptr},
      {"[::1]:abc", "[::1]:abc", nullptr},
      {"host:notaport", "host:notaport", nullptr},
      {"a/b:1/", "a/b:1", nullptr},
      {"[::1]", nullptr, "invalid IPv6 address x '[::1]': expected [host]:port"},
      {"http://[::1]/", nullptr, "invalid IPv6 address x '[::1]': expected [host]:port"},
      {"[::1]8080", nullptr, "invalid IPv6 address x '[::1]8080': expected [host]:port"},
      {"65536", nullptr, "invalid address x '65536': missing port"},
      {"localhost", nullptr, "invalid address x 'localhost': missing port"},
      {"http://localhost/", nullptr, "invalid address x 'localhost': missing port"},
      {"", nullptr, "invalid address x '': missing port"},
      {"+", nullptr, "invalid address x '+': missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = parse_local_addr(c.value, "x");
    if (c.ok) {
      EXPECT_EQ(r, c.ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.error);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
  // The label is free text, so a per-ferrow label such as "ferrow web[https]" appears in the
  // message as given.
  EXPECT_EQ(parse_local_addr("nohost", "ferrow web[https]").error().short_text(),
            "invalid address ferrow web[https] 'nohost': missing port");
}

TEST(BaseDomains, LongerBaseStandsBeforeEveryBaseItEndsWith) {
  // For every pair, a later entry may not be a longer domain ending with an earlier one;
  // eu.ferrows.app placed after ferrows.app would fail, so going through the list in order meets
  // the more specific base first.
  for (size_t i = 0; i < kBaseDomains.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const auto earlier = kBaseDomains[j];
      const auto later = kBaseDomains[i];
      EXPECT_FALSE(later.size() > earlier.size() && later.ends_with(earlier))
          << later << " must come before " << earlier;
    }
  }
}

TEST(ValidateDomain, Table) {
  const std::string known = "eu.ferrows.app, us.ferrows.app, ferrows.app, ferrows.dev, ferrows.io, ferrow.me, ferrows.net";
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  const std::string bad_label = "': lowercase letters, numbers, hyphens only; no leading/trailing hyphens";
  struct Case {
    std::string value;
    std::string subdomain;  // with base, or
    std::string base;
    std::string error;  // the whole error text
  };
  // Input is trimmed of ASCII and Unicode spaces, lower-cased (Unicode too, so "ÀPP" fails the
  // label rule as "àpp"), and stripped of schemes and trailing slashes; a path, a base not
  // preceded by a dot, or an extra level is refused, and a label holds at most 63 characters.
  const Case cases[] = {
      {"app.ferrows.app", "app", "ferrows.app", ""},
      {"HTTPS://App.Ferrows.APP/", "app", "ferrows.app", ""},
      {" \t\u3000api.eu.ferrows.app\n", "api", "eu.ferrows.app", ""},
      {"x.us.ferrows.app", "x", "us.ferrows.app", ""},
      {"https://http://my-app.ferrow.me//", "my-app", "ferrow.me", ""},
      {"a1-b2.ferrows.net", "a1-b2", "ferrows.net", ""},
      // U+212A KELVIN SIGN lower-cases to an ASCII "k".
      {"\u212Aey.ferrows.dev", "key", "ferrows.dev", ""},
      {l63 + ".ferrows.io", l63, "ferrows.io", ""},
      {"", "", "", "--domain value cannot be empty"},
      {" \t\n\u00a0\u2003", "", "", "--domain value cannot be empty"},
      {"https://", "", "", "--domain '' does not match any known base domain (known: " + known + ")"},
      {"ferrows.app", "", "", "--domain 'ferrows.app' is a base domain with no subdomain; use <name>.ferrows.app"},
      {"EU.ferrows.app", "", "", "--domain 'eu.ferrows.app' is a base domain with no subdomain; use <name>.eu.ferrows.app"},
      {".ferrows.dev", "", "", "--domain '.ferrows.dev' is a base domain with no subdomain"},
      {"a.b.ferrows.io", "", "", "--domain 'a.b.ferrows.io' has too many levels; expected <name>.ferrows.io"},
      {l64 + ".ferrows.io", "", "", "invalid subdomain '" + l64 + bad_label},
      {"-ab.ferrows.io", "", "", "invalid subdomain '-ab" + bad_label},
      {"ab-.ferrows.io", "", "", "invalid subdomain 'ab-" + bad_label},
      {"a_b.ferrows.io", "", "", "invalid subdomain 'a_b" + bad_label},
      {"ÀPP.ferrows.io", "", "", "invalid subdomain 'àpp" + bad_label},
      {"App.ferrows.io/x", "", "", "--domain 'app.ferrows.io/x' does not match any known base domain (known: " + known + ")"},
      {"appferrows.io", "", "", "--domain 'appferrows.io' does not match any known base domain (known: " + known + ")"},
      {"a.ferrows.io.evil.com", "", "", "--domain 'a.ferrows.io.evil.com' does not match any known base domain (known: " + known + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = validate_domain(c.value);
    if (c.error.empty()) {
      EXPECT_EQ(r, (DomainParts{c.subdomain, c.base}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace ferrows::config
