/*
 * Tests the browser sign-in flow end to end against a fake API that answers the token exchange and
 * the profile read. sign_in runs browser_sign_in with hooks that record every emitted event and
 * saved token. Its open_browser hook checks the authorize URL and takes the callback port and
 * state from it. It then spawns a fake browser coroutine that sends a scripted HTTP request to
 * that loopback port and keeps the page it gets back. The fixture points FEROWS_API_BASE_URL at
 * the fake and removes it after each test. Other cases cover callback failures, timeouts, exchange
 * errors, the plain http refusal, and the query and state helpers.
 */
#include "api/sign_in.hpp"

#include <cstdlib>
#include <memory>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "api/records.hpp"
#include "async_test.hpp"
#include "fake_api.hpp"

namespace ferrows {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::FakeApi;
using test::FakeReply;

// What the fake browser sends to the callback port, given the flow's state;
// nullopt: it does not come back at all.
using BrowserScript = std::function<std::optional<std::string>(const std::string& state)>;

struct Outcome {
  std::string result;              // the profile's JSON or the error text
  std::vector<std::string> events; // "name payload"
  std::string page;                // what the browser received
  // Tokens passed to save_token, in call order; stays empty when the flow stops before saving.
  std::vector<std::string> saved;
};

// Stores the whole reply in the shared page, so the text outlives this detached coroutine. An
// empty request connects and blocks on a one-byte read whose error is ignored through as_tuple, so
// the flow sees a client that never speaks.
asio::awaitable<void> fake_browser(std::shared_ptr<std::string> page, unsigned short port, std::string request) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  if (request.empty()) {  // connects and says nothing
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  auto [got, ec] = co_await test::read_to_end(s);
  *page = got;
}

// The wait becomes callback_wait. When browser_opens is false, open_browser returns an error
// string and no browser ever connects.
Outcome sign_in(const BrowserScript& script, bool browser_opens = true,
                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  Outcome out;
  // Shared with the detached browser coroutine, which writes into it only after it has read the
  // reply to its end.
  auto page = std::make_shared<std::string>();
  test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    api::SignInHooks hooks;
    hooks.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
      out.events.push_back(std::string(event) + " " + payload.dump());
    };
    hooks.open_browser = [&](const std::string& url) -> std::optional<std::string> {
      if (!browser_opens) return "no browser here";
      std::smatch m;
      // Requires a loopback callback port and a 32-character lowercase hex state. m[1] is the port
      // and m[2] the state. A URL of any other shape is reported back as the browser's failure
      // text.
      std::regex shape(R"(^.*/cli/authorize\?callback=http://127\.0\.0\.1:(\d+)&state=([0-9a-f]{32})$)");
      if (!std::regex_match(url, m, shape)) return "unexpected URL " + url;
      // A script that returns nullopt spawns nothing: no browser ever reaches the callback port.
      if (auto request = script(m[2])) {
        asio::co_spawn(ex, fake_browser(page, static_cast<unsigned short>(std::stoi(m[1])), *request), asio::detached);
      }
      return std::nullopt;
    };
    hooks.save_token = [&](std::string token) -> asio::awaitable<Result<void>> {
      out.saved.push_back(token);
      co_return Result<void>{};
    };
    api::SignInOptions options;
    options.timings.callback_wait = wait;
    auto r = co_await api::browser_sign_in(hooks, options);
    out.result = r ? api::to_page_text(*r) : r.error().full_text();
    // Let the browser read the rest of the page.
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  });
  out.page = *page;
  return out;
}

// The final event expected on every failure; ordered_json keeps status before reason, so the dump
// text matches the emitted one.
std::string failed_event(const std::string& reason) {
  nlohmann::ordered_json e{{"status", "failed"}, {"reason", reason}};
  return "auth-status " + e.dump();
}

std::string get(std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("POST", "/api/v1/auth/cli-token-exchange",
               FakeReply::json(200, R"({"token":"tok-1","email":"me@x.io","user_id":"u"})"));
    // The base URL ends in "//" and the profile path is appended untrimmed, so the fake sees the
    // target "///api/v1/me".
    fake.route("GET", "///api/v1/me", FakeReply::json(200, R"({"userId":"u","email":"me@x.io"})"));
    // Trailing slashes are trimmed for the authorize and exchange URLs, not for the profile read.
    ::setenv("FEROWS_API_BASE_URL", (fake.base_url() + "//").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FEROWS_API_BASE_URL"); }
  FakeApi fake;
};

TEST_F(BrowserSignIn, CodeExchangedSavedAndProfileRead) {
  // The code a%2Bb+c decodes percent escapes and turns plus into a space, giving "a+b c" in the
  // exchange body; the fragment #x is dropped and any path is accepted.
  auto o = sign_in([](const std::string& state) { return get("/anything?code=a%2Bb+c&state=" + state + "#x"); });
  // Profile fields missing from the reply come out as null.
  EXPECT_EQ(o.result, R"({"userId":"u","id":null,"email":"me@x.io","firstName":null,"lastName":null})");
  EXPECT_EQ(o.saved, std::vector<std::string>{"tok-1"});
  ASSERT_EQ(o.events.size(), 5u);
  EXPECT_TRUE(o.events[0].starts_with(R"(auth-status {"status":"opening_browser","url":")" + fake.base_url() +
                                      "/cli/authorize?callback=http://127.0.0.1:"));
  EXPECT_EQ(std::vector<std::string>(o.events.begin() + 1, o.events.end()),
            (std::vector<std::string>{R"(auth-status {"status":"waiting"})", R"(auth-status {"status":"exchanging"})",
                                      R"(auth-status {"status":"success","email":"me@x.io"})", "auth-changed {}"}));
  EXPECT_TRUE(o.page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(o.page.find("<h1>Authorized</h1><p>You can close this tab and return to Ferrows.</p></div>"), std::string::npos);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/auth/cli-token-exchange");
  EXPECT_EQ(seen[0].body, R"({"code":"a+b c"})");
  // The exchange goes out without credentials; only the profile read carries the token it
  // returned.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(BrowserSignIn, CallbackFailuresAnswerThePageAndEndTheFlow) {
  struct Case {
    std::string_view what;
    BrowserScript script;
    std::string error;
    std::string page_part;
  };
  const std::vector<Case> cases = {
      {"state differs in case",
       [](const std::string& s) {
         std::string upper = s;
         // Upper-case hex makes the state differ only in letter case, which must still count as a
         // mismatch.
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         return get("/?code=a&state=" + upper);
       },
       "state mismatch: possible CSRF — aborting", "<h1>State mismatch</h1>"},
      {"error given with a good code and state",
       [](const std::string& s) { return get("/?code=a&state=" + s + "&error=%3Cb%3E+%26"); },
       "authorization failed: <b> &", "<h1>Authorization failed</h1><p>&lt;b&gt; &amp;</p>"},
      {"no code", [](const std::string& s) { return get("/?state=" + s); },
       "callback missing `code` or `state` query parameter", "<h1>Missing code or state</h1>"},
      {"key co%64e is not code", [](const std::string& s) { return get("/?co%64e=a&state=" + s); },
       "callback missing `code` or `state` query parameter", "<h1>Missing code or state</h1>"},
      {"no query", [](const std::string&) { return get("/"); },
       "callback missing `code` or `state` query parameter", "HTTP/1.1 400 Bad Request\r\n"},
      {"no request target", [](const std::string&) { return std::string("GET\r\n\r\n"); },
       "malformed request line: \"GET\"", ""},
  };
  for (const auto& c : cases) {
    auto o = sign_in(c.script);
    EXPECT_EQ(o.result, c.error) << c.what;
    EXPECT_NE(o.page.find(c.page_part), std::string::npos) << c.what << "\n" << o.page;
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back(), failed_event(c.error))
        << c.what;
    EXPECT_TRUE(o.saved.empty()) << c.what;
  }
  // No failing callback reaches the token exchange.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(BrowserSignIn, WaitEndsSilentBrowsersAndUnopenedOnes) {
  // The message counts whole seconds, so a 200 ms wait reads as 0.
  const std::string timeout = "timed out waiting for authorization (0 seconds). Try Sign in again.";
  // An empty request makes the fake browser connect and stay silent until the wait ends.
  auto silent = sign_in([](const std::string&) { return std::string(); }, true, std::chrono::milliseconds(200));
  EXPECT_EQ(silent.result, timeout);
  auto unopened = sign_in([](const std::string&) { return std::nullopt; }, false, std::chrono::milliseconds(200));
  EXPECT_EQ(unopened.result, timeout);
  ASSERT_EQ(unopened.events.size(), 3u);
  EXPECT_TRUE(unopened.events[1].starts_with(R"(auth-status {"status":"browser_open_failed","url":")"));
  EXPECT_EQ(unopened.events[2], failed_event(timeout));
}

TEST_F(BrowserSignIn, ExchangeFailuresAndTheProfileFallback) {
  auto good = [](const std::string& s) { return get("/?code=c&state=" + s); };
  fake.route("POST", "/api/v1/auth/cli-token-exchange", FakeReply::json(500, std::string(1000, 'e')));
  // The 1000-character error body is cut to its first 200 characters in the message.
  EXPECT_EQ(sign_in(good).result, "token exchange returned 500 — " + std::string(200, 'e'));
  // A reply without a token fails to decode, and nothing is saved.
  fake.route("POST", "/api/v1/auth/cli-token-exchange", FakeReply::json(200, R"({"email":"x"})"));
  auto undecodable = sign_in(good);
  EXPECT_EQ(undecodable.result, "decode exchange response: error decoding response body");
  EXPECT_TRUE(undecodable.saved.empty());

  fake.route("POST", "/api/v1/auth/cli-token-exchange", FakeReply::json(200, R"({"token":"t2"})"));
  // A failing profile read still ends in success, with an empty email and null fields; the token
  // is saved before that read.
  fake.route("GET", "///api/v1/me", FakeReply::json(500, "down"));
  auto fallback = sign_in(good);
  EXPECT_EQ(fallback.result, R"({"userId":null,"id":null,"email":"","firstName":null,"lastName":null})");
  EXPECT_EQ(fallback.saved, std::vector<std::string>{"t2"});
  // Second to last, because auth-changed is always emitted after success.
  EXPECT_EQ(fallback.events.at(fallback.events.size() - 2), R"(auth-status {"status":"success","email":""})");
}

// The host is not loopback, so the flow fails before the browser hook is ever called, and the
// failed event is the only one emitted.
TEST_F(BrowserSignIn, PlainHttpElsewhereIsRefusedBeforeTheBrowserOpens) {
  // The exchange would bring the account token back in clear.
  ::setenv("FEROWS_API_BASE_URL", "http://api.example.com/", 1);
  bool browser_asked = false;
  auto o = sign_in(
      [&](const std::string&) {
        browser_asked = true;
        return std::nullopt;
      },
      true, std::chrono::milliseconds(200));
  const std::string refusal =
      "Refusing to send a token over plain http to api.example.com; use https (plain http is allowed only "
      "to this machine)";
  EXPECT_EQ(o.result, refusal);
  EXPECT_EQ(o.events, std::vector<std::string>{failed_event(refusal)});
  EXPECT_FALSE(browser_asked);
}

TEST(SignInPieces, QueryValuesAndState) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"%2B", "+"}, {"a+b", "a b"}, {"%zz", "%zz"}, {"50%", "50%"}, {"5%4", "5%4"}, {"%ff", "%ff"},
      {"%C3%A9", "é"}, {"%c3%a9", "é"}, {"", ""},
  };
  for (const auto& [raw, decoded] : values) EXPECT_EQ(api::decode_query_value(raw), decoded) << raw;
  // A repeated code keeps the last value, and the fragment is not read, so state stays "s".
  auto repeated = api::parse_callback_request(get("/?code=1&code=2&state=s#state=t"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->code, "2");
  EXPECT_EQ(repeated->state, "s");
  auto empty = api::parse_callback_request("");
  EXPECT_EQ(empty.error().full_text(), "malformed request line: \"\"");

  auto state = api::new_sign_in_state();
  // 32 hex digits with 4 at index 12 and 8 to b at index 16: a version 4 UUID without hyphens.
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << state;
  EXPECT_NE(state, api::new_sign_in_state());
}

}  // namespace
}  // namespace ferrows
