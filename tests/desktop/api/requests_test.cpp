/*
 * Tests the HTTP helpers (typed get, post, patch, post_json, delete and text get) against a local
 * FakeApi, along with loopback detection, base-URL lookup and token choice. Each Call wraps one
 * helper in a coroutine that returns its result as text through text_of, and run drives it on
 * test::run_async, so each case compares one string. The fakes record every request and
 * connection. This lets tests check exactly what went on the wire, and that refused requests never
 * connect. The https tests trust a test CA passed in through ClientOptions.trust_anchors_pem.
 */
#include "api/requests.hpp"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "api/auth_records.hpp"
#include "api/base_url.hpp"
#include "api/url.hpp"
#include "async_test.hpp"
#include "conn/happy/resolver.hpp"
#include "fake_api.hpp"

namespace ferrows {
namespace {

namespace asio = boost::asio;
using test::FakeApi;
using test::FakeReply;

// Trusts only the shared test CA, so https fakes pass verification. total_limit bounds a whole
// request: 10 s by default, 300 ms in the timeout test.
api::ClientOptions trusting_test_ca(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  api::ClientOptions o;
  o.trust_anchors_pem = test::TestPki::shared().ca_pem;
  o.timings.total_limit = limit;
  return o;
}

// Turns a Result into one string: the error's full text, "ok" for a void result, "text:" plus the
// body for raw text (so an empty body still shows), and otherwise the record as page JSON.
template <class T>
std::string text_of(const Result<T>& r) {
  if (!r) return r.error().full_text();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text:" + *r;
  } else {
    return api::to_page_text(*r);
  }
}

// Runs one helper against `base` and gives its result as text.
using Call = std::function<asio::awaitable<std::string>(std::string base, std::string token, api::ClientOptions)>;

// The default path /api/v1/me is the route that every fake in the failure table serves. The path
// is captured by value, so the Call can be stored and run later.
Call get_profile(std::string path = "/api/v1/me") {
  return [path](std::string base, std::string token, api::ClientOptions o) -> asio::awaitable<std::string> {
    co_return text_of(co_await api::api_get<api::UserProfile>(base + path, token, o));
  };
}
// Same pattern as get_profile, but for the raw text helper, which does not parse the body.
Call get_text(std::string path = "/api/v1/me") {
  return [path](std::string base, std::string token, api::ClientOptions o) -> asio::awaitable<std::string> {
    co_return text_of(co_await api::api_get_text(base + path, token, o));
  };
}
// Wraps api_delete, whose success carries no value, so text_of reports it as "ok".
Call delete_it(std::string path = "/api/v1/me") {
  return [path](std::string base, std::string token, api::ClientOptions o) -> asio::awaitable<std::string> {
    co_return text_of(co_await api::api_delete(base + path, token, o));
  };
}
// Posts an empty JSON object. Like delete, a success yields "ok".
Call post_json(std::string path = "/api/v1/me") {
  return [path](std::string base, std::string token, api::ClientOptions o) -> asio::awaitable<std::string> {
    co_return text_of(co_await api::api_post_json(base + path, token, nlohmann::json::object(), o));
  };
}

// By default the options trust the test CA with the 10 s limit. Tests that need a shorter limit or
// other trust pass their own options.
std::string run(const Call& call, std::string base, std::string token, api::ClientOptions o = trusting_test_ca()) {
  std::string out;
  test::run_async([&]() -> asio::awaitable<void> { out = co_await call(base, token, o); });
  return out;
}

// Sends five requests in order, then checks both the parsed replies and what the fake saw.
// Authorization is present only when a token is given, Content-Type only when there is a body,
// Host carries the fake's port, and no User-Agent is sent.
TEST(ApiRequests, MethodTargetHeadersAndBody) {
  FakeApi fake;
  fake.route("GET", "/api/v1/me", FakeReply::json(200, R"({"email":"a@b","id":"7"})"));
  fake.route("POST", "/api/v1/teams", FakeReply::json(201, R"({"token":"t"})"));
  // The double slash and %2F are kept as written in the target, and the #frag of the request URL
  // is not sent.
  fake.route("PATCH", "//api/v1/teams/t%2F1/members/u?x=1", FakeReply::json(200, R"(["tok"])"));
  // A 204 with an empty body is a success for post_json.
  fake.route("POST", "/api/v1/teams/t/leave", FakeReply::json(204, ""));
  // The delete does not read this non-JSON body and still reports "ok".
  fake.route("DELETE", "/api/v1/teams/t", FakeReply::json(200, "ignored"));
  const std::string base = fake.base_url();
  struct Probe {
    std::string seat_count = "x";
  };

  std::vector<std::string> results;
  test::run_async([&]() -> asio::awaitable<void> {
    auto o = trusting_test_ca();
    // none is empty, so the POST below goes out without an Authorization header.
    const std::string tk = "tk", none, secret = "secret-token";
    const nlohmann::json role = {{"role", "admin"}};
    results.push_back(text_of(co_await api::api_get<api::UserProfile>(base + "/api/v1/me", secret, o)));
    api::UserProfile body;
    body.email = "é\"";
    results.push_back(
        text_of(co_await api::api_post<api::OAuthExchangeResponse>(base + "/api/v1/teams", none, body, o)));
    // The reply ["tok"] is read in array form, which fills token and leaves the other fields null.
    results.push_back(text_of(co_await api::api_patch<api::OAuthExchangeResponse>(
        base + "/" + "/api/v1/teams/t%2F1/members/u?x=1#frag", tk, role, o)));
    results.push_back(text_of(co_await api::api_post_json(base + "/api/v1/teams/t/leave", tk, nlohmann::json::object(), o)));
    results.push_back(text_of(co_await api::api_delete(base + "/api/v1/teams/t", tk, o)));
  });
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"({"userId":null,"id":"7","email":"a@b","firstName":null,"lastName":null})",
                         R"({"token":"t","email":null,"_user_id":null})",
                         R"({"token":"tok","email":null,"_user_id":null})",
                         "ok",
                         "ok",
                     }));

  auto seen = fake.requests();
  // ASSERT stops the test here, so seen is never indexed past its end.
  ASSERT_EQ(seen.size(), 5u);
  struct Expected {
    std::string method, target;
    std::optional<std::string> authorization, content_type;
    std::string body;
  };
  const std::vector<Expected> expected = {
      {"GET", "/api/v1/me", "Bearer secret-token", std::nullopt, ""},
      {"POST", "/api/v1/teams", std::nullopt, "application/json",
       R"({"userId":null,"id":null,"email":"é\"","firstName":null,"lastName":null})"},
      {"PATCH", "//api/v1/teams/t%2F1/members/u?x=1", "Bearer tk", "application/json", R"({"role":"admin"})"},
      {"POST", "/api/v1/teams/t/leave", "Bearer tk", "application/json", "{}"},
      {"DELETE", "/api/v1/teams/t", "Bearer tk", std::nullopt, ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(seen[i].method, expected[i].method);
    EXPECT_EQ(seen[i].target, expected[i].target);
    EXPECT_EQ(seen[i].header("Authorization"), expected[i].authorization);
    EXPECT_EQ(seen[i].header("Content-Type"), expected[i].content_type);
    EXPECT_EQ(seen[i].body, expected[i].body);
    EXPECT_EQ(seen[i].header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(seen[i].header("User-Agent"), std::nullopt);
  }
}

// One reply for the fake to serve and one helper to call, with the text expected back.
struct FailureCase {
  std::string_view what;
  FakeReply reply;
  Call call;
  std::string expected;
};

// Any non-2xx reply becomes "HTTP code phrase: body", whichever helper made the call. Only typed
// helpers parse a 2xx body. So a cut-off or malformed body fails a typed get, while the text get
// keeps what arrived and delete ignores the body.
TEST(ApiRequests, ReplyOutcomesAndFailureTexts) {
  using F = FakeReply::Fault;
  // These two bytes cannot be decoded. In the output, each becomes the same three-byte replacement
  // sequence.
  const std::string bad_utf8 = "ab\xff\xc3";
  const std::vector<FailureCase> cases = {
      {"404 with its body", FakeReply::json(404, R"({"error": "nope"} )"), get_profile(),
       R"(HTTP 404 Not Found: {"error": "nope"} )"},
      {"401", FakeReply::json(401, "denied"), delete_it(), "HTTP 401 Unauthorized: denied"},
      {"status without a standard phrase", FakeReply::json(599, "x"), get_text(),
       "HTTP 599 <unknown status code>: x"},
      {"redirect is not followed", FakeReply::json(302, ""), get_profile(), "HTTP 302 Found: "},
      {"non-2xx body cut off", FakeReply::failing(F::short_body, 500, "0123456789"), post_json(),
       "HTTP 500 Internal Server Error: "},
      {"non-2xx body invalid UTF-8", FakeReply::json(400, bad_utf8), get_profile(),
       "HTTP 400 Bad Request: ab\xef\xbf\xbd\xef\xbf\xbd"},
      {"204 to delete", FakeReply::json(204, ""), delete_it(), "ok"},
      {"204 to post_json", FakeReply::json(204, ""), post_json(), "ok"},
      {"204 to a typed get", FakeReply::json(204, ""), get_profile(), "parse failed: error decoding response body"},
      {"trailing text", FakeReply::json(200, R"({"email":"e"} x)"), get_profile(),
       "parse failed: error decoding response body"},
      {"record with a wrong type", FakeReply::json(200, R"({"email":5})"), get_profile(),
       "parse failed: error decoding response body"},
      {"2xx body cut off, typed", FakeReply::failing(F::short_body), get_profile(),
       "parse failed: error reading response body: partial message"},
      {"2xx body cut off, text", FakeReply::failing(F::short_body), get_text(), "text:"},
      {"2xx body not read by delete", FakeReply::failing(F::short_body), delete_it(), "ok"},
      {"2xx text invalid UTF-8", FakeReply::json(200, bad_utf8), get_text(), "text:ab\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // A fresh fake for each case serves the same reply for GET, POST and DELETE, so any Call reaches
  // it. Exactly one request per case also shows that the 302 is not followed.
  for (const auto& c : cases) {
    FakeApi fake;
    fake.route("GET", "/api/v1/me", c.reply);
    fake.route("POST", "/api/v1/me", c.reply);
    fake.route("DELETE", "/api/v1/me", c.reply);
    EXPECT_EQ(run(c.call, fake.base_url(), "tk"), c.expected) << c.what;
    EXPECT_EQ(fake.requests().size(), 1u) << c.what;
  }
}

// With a 300 ms limit, a server that never answers fails as a send error. A stalled body fails a
// typed get as a read timeout. The text get keeps what arrived, which here is nothing, and a
// delete that got a 500 reports the status with an empty body.
TEST(ApiRequests, TheTotalLimitDecidesWhatFails) {
  using F = FakeReply::Fault;
  const auto short_limit = trusting_test_ca(std::chrono::milliseconds(300));
  FakeApi fake;
  fake.route("GET", "/silent", FakeReply::failing(F::silent));
  fake.route("GET", "/stall", FakeReply::failing(F::stall_body));
  fake.route("DELETE", "/stall", FakeReply::failing(F::stall_body, 500));
  const std::string base = fake.base_url();
  EXPECT_EQ(run(get_profile("/silent"), base, "", short_limit),
            "request failed: error sending request for url (" + base + "/silent): operation timed out");
  EXPECT_EQ(run(get_profile("/stall"), base, "", short_limit),
            "parse failed: error reading response body: operation timed out");
  EXPECT_EQ(run(get_text("/stall"), base, "", short_limit), "text:");
  EXPECT_EQ(run(delete_it("/stall"), base, "", short_limit), "HTTP 500 Internal Server Error: ");
}

// Bad URLs and bad tokens fail before any connection is made, which connections() staying at 0
// confirms. The scheme must be http or https.
TEST(ApiRequests, RequestsThatAreNeverSent) {
  FakeApi fake;
  const std::string base = fake.base_url();
  EXPECT_EQ(run(get_profile(), "", "tk"),
            "request failed: builder error for url (/api/v1/me): relative URL without a base");
  EXPECT_EQ(run(delete_it(), "ftp://127.0.0.1", "tk"),
            "request failed: builder error for url (ftp://127.0.0.1/api/v1/me): URL scheme is not allowed");
  EXPECT_EQ(run(get_profile("/a\r\nX-Injected: 1"), base, "tk"),
            "request failed: builder error for url (" + base +
                "/a\r\nX-Injected: 1): invalid URL character");
  // Line feeds, NUL, DEL and carriage returns are refused in a token. The length 3 keeps the NUL
  // inside the string.
  for (const std::string& token : std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f", "\r"}) {
    EXPECT_EQ(run(get_profile(), base, token), "request failed: token is not a valid HTTP header value");
  }
  EXPECT_EQ(fake.connections(), 0);
  // A tab is a header value character.
  fake.route("GET", "/api/v1/me", FakeReply::json(200, "{}"));
  // A tab is accepted, and the fake sees it unchanged after "Bearer ".
  EXPECT_EQ(run(get_text(), base, "a\tb"), "text:{}");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer a\tb");

  // Text that holds no certificate leaves no trust anchors, so building the client fails.
  api::ClientOptions no_anchors;
  no_anchors.trust_anchors_pem = "not a certificate";
  EXPECT_EQ(run(get_profile(), base, "tk", no_anchors), "failed to build http client: no trust anchors");

  // The fake is destroyed at the end of the block, so nothing listens on its port any more. Only
  // the prefix of the error is compared.
  std::string refused;
  {
    FakeApi gone;
    refused = gone.base_url();
  }
  EXPECT_TRUE(run(get_profile(), refused, "").starts_with("request failed: error sending request for url (" +
                                                          refused + "/api/v1/me): failed to connect to"));
}

// Header lines of about `bytes` bytes in all.
std::string padding_headers(std::size_t bytes) {
  // Appends lines of just over 1000 bytes until the total reaches bytes, so the result slightly
  // exceeds it. 60 KiB of padding stays under the 64 KiB limit, and 66 KiB goes over it.
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  return out;
}

// A reply head under 64 KiB is read normally. A longer one fails as a send error, before any body
// is parsed.
TEST(ApiRequests, ReplyHeadsUpTo64KiB) {
  FakeApi fake;
  FakeReply long_head = FakeReply::json(200, R"({"email":"long"})");
  long_head.extra_headers = padding_headers(60 * 1024);
  fake.route("GET", "/api/v1/me", long_head);
  FakeReply too_long = long_head;
  too_long.extra_headers = padding_headers(66 * 1024);
  fake.route("GET", "/too-long", too_long);
  EXPECT_EQ(run(get_profile(), fake.base_url(), "tk"),
            R"({"userId":null,"id":null,"email":"long","firstName":null,"lastName":null})");
  EXPECT_EQ(run(get_profile("/too-long"), fake.base_url(), "tk"),
            "request failed: error sending request for url (" + fake.base_url() +
                "/too-long): header limit exceeded");
}

// Loopback means localhost in any letter case, any 127.x.x.x address, or ::1 in any written form.
// :: and names that merely begin with a loopback name do not count.
TEST(ApiAccess, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},  {"LocalHost", true},       {"127.0.0.1", true},
      {"127.255.3.4", true}, {"::1", true},            {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},       {"::2", false},
      {"::", false},        {"localhost.example.com", false}, {"127.0.0.1.example.com", false},
      {"example.com", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(api::is_loopback_host(host), loopback) << host;
}

// Resolves every name to 127.0.0.1, so that a "remote" host reaches a fake.
struct EveryNameIsHere : conn::Resolver {
  // Ignores the host and keeps only the port, so every connection would land on the fake.
  // std::stoi throws if the port is not numeric.
  asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string, std::string port) override {
    co_return std::vector<asio::ip::tcp::endpoint>{
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}};
  }
};

TEST(ApiRequests, ATokenGoesOverPlainHttpOnlyToThisMachine) {
  FakeApi fake;
  fake.route("GET", "/api/v1/me", FakeReply::json(200, "{}"));
  fake.route("DELETE", "/api/v1/me", FakeReply::json(200, "{}"));
  fake.route("POST", "/api/v1/me", FakeReply::json(200, "{}"));
  auto options = trusting_test_ca();
  options.resolver = std::make_shared<EveryNameIsHere>();
  const std::string port = std::to_string(fake.port());
  const std::string refusal =
      "Refusing to send a token over plain http to api.example.com; use https (plain http is allowed "
      "only to this machine)";
  for (const Call& call : {get_profile(), get_text(), delete_it(), post_json()}) {
    EXPECT_EQ(run(call, "http://api.example.com:" + port, "tk", options), refusal);
    EXPECT_EQ(run(call, "HTTP://10.1.2.3:" + port, "tk", options),
              "Refusing to send a token over plain http to 10.1.2.3; use https (plain http is allowed "
              "only to this machine)");
  }
  EXPECT_EQ(fake.connections(), 0);
  // Without a token nothing secret travels; to this machine a token may.
  EXPECT_EQ(run(get_text(), "http://api.example.com:" + port, "", options), "text:{}");
  EXPECT_EQ(run(get_text(), "http://localhost:" + port, "tk", options), "text:{}");
  EXPECT_EQ(run(get_text(), "http://127.0.0.1:" + port, "tk", options), "text:{}");
  // Three connections: the tokenless remote call and the two loopback calls.
  EXPECT_EQ(fake.connections(), 3);
}

// A fake signed by the test CA is accepted. One presenting an untrusted certificate, or any fake
// when the built-in roots are used, fails before a request is sent.
TEST(ApiRequests, HttpsVerifiesTheServer) {
  FakeApi fake(FakeApi::Scheme::https);
  fake.route("GET", "/api/v1/me", FakeReply::json(200, R"({"email":"tls"})"));
  EXPECT_EQ(run(get_profile(), fake.base_url(), "tk"),
            R"({"userId":null,"id":null,"email":"tls","firstName":null,"lastName":null})");

  // Serves a certificate from outside the test CA, so the handshake fails and the fake never
  // receives a request.
  FakeApi impostor(FakeApi::Scheme::https, &test::TestPki::untrusted().server);
  impostor.route("GET", "/api/v1/me", FakeReply::json(200, "{}"));
  auto refused = run(get_profile(), impostor.base_url(), "tk");
  EXPECT_TRUE(refused.starts_with("request failed: error sending request for url (" + impostor.base_url() +
                                  "/api/v1/me): "))
      << refused;
  EXPECT_TRUE(impostor.requests().empty());

  // The compiled-in roots do not trust the test CA.
  auto public_roots = trusting_test_ca();
  public_roots.trust_anchors_pem.clear();
  EXPECT_TRUE(run(get_profile(), fake.base_url(), "tk", public_roots).starts_with("request failed: "));
  // Still one request: the handshake that used the built-in roots sent none.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The variable is read on each call. Unset gives the built-in URL. A set value is returned as it
// stands, even when empty, but a value that is not valid UTF-8 falls back to the built-in URL.
TEST(ApiAccess, BaseUrlFromTheEnvironmentAtEveryCall) {
  ::unsetenv("FEROWS_API_BASE_URL");
  EXPECT_EQ(api::api_base_url(), api::kBuiltinApiBaseUrl);
  ::setenv("FEROWS_API_BASE_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(api::api_base_url(), "http://127.0.0.1:9/");
  ::setenv("FEROWS_API_BASE_URL", "", 1);
  EXPECT_EQ(api::api_base_url(), "");
  ::setenv("FEROWS_API_BASE_URL", "http://\xff", 1);
  EXPECT_EQ(api::api_base_url(), api::kBuiltinApiBaseUrl);
  ::unsetenv("FEROWS_API_BASE_URL");
}

// Order of choice: an explicit team's non-empty token, then the active team's non-empty token,
// then the account token. Team ids match case-sensitively, and an empty token counts as absent.
TEST(ApiAccess, TokenChoice) {
  config::Configuration c;
  c.auth_token = "account";
  c.workspace_tokens = {{"t1", "team1"}, {"t2", ""}, {"active", "active-token"}};
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string_view> team;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "account"},      {std::nullopt, "t1", "team1"},
      {std::nullopt, "T1", "account"},              {std::nullopt, "t2", "account"},
      {"active", "t2", "active-token"},             {"active", "missing", "active-token"},
      {"active", std::nullopt, "active-token"},     {"t2", std::nullopt, "account"},
      {"active", "t1", "team1"},
  };
  for (const auto& k : cases) {
    c.active_team_id = k.active;
    EXPECT_EQ(api::resolve_api_token(c, k.team), k.expected) << k.team.value_or("-");
  }
  // The personal token ignores the team tokens and always gives the account token.
  EXPECT_EQ(api::personal_api_token(c), "account");
}

}  // namespace
}  // namespace ferrows
