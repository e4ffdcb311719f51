// The account token commands and browser sign-in, called as the page calls
// them, against the fake REST API over TLS with the test CA.
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/token_check.hpp"
#include "async_test.hpp"
#include "conn/timeout.hpp"
#include "desktop_fixture.hpp"
#include "rt/notifier.hpp"
#include "fake_api.hpp"

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

desktop::RunSettings api_settings() {
  // Trusting the test CA lets TLS to the fake API verify. The 20 second callback wait leaves time
  // for the test to act as the browser.
  desktop::RunSettings s;
  s.api.trust_anchors_pem = TestPki::shared().ca_pem;
  s.sign_in.callback_wait = std::chrono::seconds(20);
  return s;
}

// The fake API over TLS, named by FEROWS_API_BASE_URL for the test's length.
struct ApiFixture : ::testing::Test {
  FakeApi fake{FakeApi::Scheme::https};
  // The third argument 1 overwrites any value already set. TearDown unsets it so later tests do
  // not reach a fake that is gone.
  void SetUp() override { ::setenv("FEROWS_API_BASE_URL", fake.base_url().c_str(), 1); }
  void TearDown() override { ::unsetenv("FEROWS_API_BASE_URL"); }
};

using TokenCommands = ApiFixture;

TEST_F(TokenCommands, SaveAndClearWriteTheFileThenMemory) {
  TempHome home;
  App app(home, api_settings());
  // A success answers JSON null. The token is then checked both in the file and through
  // get_config, so it must have reached both.
  ASSERT_EQ(app.call("save_token", R"({"token":"tok-1"})").text, "null");
  EXPECT_NE(home.read_config().find("tok-1"), std::string::npos);
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["authToken"], "tok-1");

  // The token is kept as given; only the account token changes.
  home.write_config("auth_token: old\nactive_team_id: t1\nworkspace_tokens:\n  t1: team-tok\n");
  // The file is rewritten behind the app, so reload_config must run first for clear_token to act
  // on these contents.
  ASSERT_TRUE(app.call("reload_config").ok);
  ASSERT_EQ(app.call("clear_token").text, "null");
  const std::string file = home.read_config();
  EXPECT_EQ(file.find("old"), std::string::npos) << file;
  EXPECT_NE(file.find("team-tok"), std::string::npos) << file;
  // With the account token gone, whoami still answers with the team's token.
  fake.route("GET", "/api/v1/me", FakeReply::json(200, R"({"user_id":"u1","email":"a@b.c","extra":1})"));
  // With only the team token left, whoami still succeeds. The unknown "extra" field is dropped,
  // and profile fields the reply lacks come out as null.
  EXPECT_EQ(app.call("auth_whoami").text,
            R"({"userId":"u1","id":null,"email":"a@b.c","firstName":null,"lastName":null})");
  ASSERT_EQ(fake.requests().size(), 1u);
  // A single request was made, and it was authorized with the workspace token for t1.
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer team-tok");
}

TEST_F(TokenCommands, FileThatIsNotConfigurationIsLeftAlone) {
  TempHome home;
  home.write_config("auth_token: keep\n");
  App app(home, api_settings());
  // This unclosed list is written after the app loaded "keep", so memory and file disagree when
  // the save is tried.
  const std::string broken = "auth_token: [1, 2\n";
  home.write_config(broken);
  const Answer saved = app.call("save_token", R"({"token":"new"})");
  EXPECT_FALSE(saved.ok);
  // The error names the configuration path and ends with advice, and the file is left byte for
  // byte as it was.
  EXPECT_TRUE(saved.text.starts_with("failed to parse config " + home.config().string() + ": ")) << saved.text;
  EXPECT_TRUE(saved.text.ends_with(". Fix the config file before saving token.")) << saved.text;
  EXPECT_EQ(home.read_config(), broken);
  // The failed save also leaves the in-memory token untouched.
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["authToken"], "keep");
}

TEST_F(TokenCommands, LogoutClearsEveryTokenAndTheActiveTeam) {
  TempHome home;
  home.write_config(
      "auth_token: acct\nactive_team_id: t1\nactive_team_slug: one\nworkspace_tokens:\n  t1: team-tok\n"
      "ferrows:\n  web:\n    proto:\n      https: 127.0.0.1:3000\n");
  App app(home, api_settings());
  ASSERT_EQ(app.call("auth_logout").text, "null");
  const std::string file = home.read_config();
  // Each token, the team id and the slug must be gone. "t1:" matches both the active_team_id line
  // and the workspace_tokens key.
  for (const char* gone : {"acct", "team-tok", "t1:", "slug: one"}) EXPECT_EQ(file.find(gone), std::string::npos) << gone;
  // The ferrows section survives the logout, and get_config still shows its one entry.
  EXPECT_NE(file.find("127.0.0.1:3000"), std::string::npos) << file;
  const ojson view = ojson::parse(app.call("get_config").text);
  EXPECT_EQ(view["authToken"], "");
  EXPECT_EQ(view["ferrows"].size(), 1u);

  // Signed out: whoami asks nothing of the service.
  EXPECT_EQ(app.call("auth_whoami").text, "not signed in");
  // No connection was opened, so the "not signed in" answer came without asking the service.
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(TokenCommands, LogoutRefusedWhileTheFileFailedToLoad) {
  TempHome home;
  // Unlike the save test, the file is broken before the app loads it. Logout then refuses rather
  // than write a file it never read.
  const std::string broken = "auth_token: acct\nferrows: [1, 2\n";
  home.write_config(broken);
  App app(home, api_settings());
  const Answer out = app.call("auth_logout");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Your configuration file could not be read, so saving would overwrite it")) << out.text;
  EXPECT_EQ(home.read_config(), broken);
}

TEST_F(TokenCommands, WhoamiPassesTheRequestFailures) {
  TempHome home;
  home.write_config("auth_token: acct\n");
  App app(home, api_settings());
  fake.route("GET", "/api/v1/me", FakeReply::json(401, R"({"error":"bad token"})"));
  // An HTTP error is passed on as the status line followed by the raw body.
  EXPECT_EQ(app.call("auth_whoami").text, R"(HTTP 401 Unauthorized: {"error":"bad token"})");
  fake.route("GET", "/api/v1/me", FakeReply::json(200, R"({"email":"a","first_name":"x","firstName":"y"})"));
  // A body giving the first name under both spellings fails to decode, and the text carries no
  // body.
  EXPECT_EQ(app.call("auth_whoami").text, "parse failed: error decoding response body");
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer acct");
}

TEST_F(TokenCommands, TokenCheckRepliesAndTexts) {
  // The plan mixes snake_case and PascalCase keys. Support flags it lacks (TCP, UDP, SMTP) come
  // out false in the page text.
  const std::string plan = R"({"plan_code":"pro","PlanName":"Pro","RPSLimit":null,"max_ferrows":0,)"
                           R"("bandwidth_gb_monthly":50,"SupportsHTTP":true,"domain_type":"custom"})";
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
  };
  // In order: full success, a missing or null plan, valid false, a missing "valid", a duplicate
  // plan code under two spellings, and a non-200 status. Each case has its own expected text.
  const std::vector<Case> cases = {
      {200, R"({"valid":true,"plan":)" + plan + "}",
       R"({"valid":true,"planCode":"pro","planName":"Pro","rpsLimit":null,"maxFerrows":0,"bandwidthGbMonth":50,)"
       R"("supportsHttp":true,"supportsTcp":false,"supportsUdp":false,"supportsSmtp":false,"domainType":"custom"})"},
      {200, R"({"valid":true})", "No plan info returned"},
      {200, R"({"valid":true,"plan":null})", "No plan info returned"},
      {200, R"({"valid":false,"plan":)" + plan + "}", "Token is invalid"},
      {200, R"({"plan":)" + plan + "}", "Failed to parse API response: error decoding response body"},
      {200, R"({"valid":true,"plan":{"PlanCode":"a","plan_code":"b"}})",
       "Failed to parse API response: error decoding response body"},
      {401, R"({"valid":false})", "API returned status 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // Every case re-routes the same path. Requests pile up in the fake and are checked once the
    // loop ends.
    fake.route("POST", "/api/v1/auth/validate-token", FakeReply::json(c.status, c.body));
    std::string got;
    run_async([&]() -> asio::awaitable<void> {
      api::ClientOptions o;
      o.trust_anchors_pem = TestPki::shared().ca_pem;
      // The token holds quotes so that the request body shows JSON escaping.
      auto r = co_await api::check_token(fake.base_url(), "tok \"1\"", o);
      got = r ? api::to_page_text(*r) : r.error().full_text();
    });
    EXPECT_EQ(got, c.expected) << c.body;
  }
  const auto seen = fake.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, R"({"token":"tok \"1\""})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The first request carries the token only in its JSON body, with no Authorization header.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST_F(TokenCommands, TokenCheckAnswersARefusalFromItsStatusLine) {
  // A 401 whose body never ends: the check must not wait for it. Its own
  // limit is set far out, so only the guard could end a wait.
  fake.route("POST", "/api/v1/auth/validate-token",
             FakeReply::failing(FakeReply::Fault::stall_body, 401, R"({"valid":false,"detail":"expired"})"));
  std::string got;
  run_async([&]() -> asio::awaitable<void> {
    api::ClientOptions o;
    o.trust_anchors_pem = TestPki::shared().ca_pem;
    // The client's own limit is an hour, so only the 20 second `with_timeout` could end a wait on
    // the stalled body.
    o.timings.total_limit = std::chrono::hours(1);
    auto r = co_await conn::with_timeout(std::chrono::seconds(20), api::check_token(fake.base_url(), "tok", o));
    // An empty outer result means the guard fired. Otherwise the inner result is the check's own
    // answer or its error text.
    got = !r ? "still waiting for the body" : *r ? api::to_page_text(**r) : (*r).error().full_text();
  });
  // The answer comes from the 401 status line alone, without reading the body that never ends.
  EXPECT_EQ(got, "API returned status 401 Unauthorized");
}

TEST_F(TokenCommands, TokenCheckSendsTheTokenOverPlainHttpOnlyToThisMachine) {
  std::string got;
  run_async([&]() -> asio::awaitable<void> {
    // Arguments named first: GCC 12 mishandles temporaries built inside a co_await expression.
    api::ClientOptions o;
    std::string token = "tok";
    // The host is not this machine, so the check refuses before any connection. The error names
    // the host.
    auto r = co_await api::check_token("http://api.example.com", std::move(token), std::move(o));
    got = r ? api::to_page_text(*r) : r.error().full_text();
  });
  EXPECT_EQ(got,
            "Refusing to send a token over plain http to api.example.com; use https (plain http is allowed "
            "only to this machine)");
}

// Plays the browser: sends `request` to the callback port and reads the page.
std::string browse(unsigned short port, const std::string& request) {
  asio::io_context io;
  // A fresh blocking io_context per call, independent of the app's runtime.
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(request));
  std::string page;
  boost::system::error_code ec;
  // The read runs until the peer closes. The error code is ignored, since end-of-stream is how the
  // page ends, and whatever arrived is returned.
  asio::read(s, asio::dynamic_buffer(page), ec);
  return page;
}

using BrowserSignInCommand = ApiFixture;

TEST_F(BrowserSignInCommand, SavesTheTokenAndAnswersTheProfile) {
  fake.route("POST", "/api/v1/auth/cli-token-exchange", FakeReply::json(200, R"({"token":"tok-9","email":"me@x.io"})"));
  fake.route("GET", "/api/v1/me", FakeReply::json(200, R"({"id":"u9","email":"me@x.io","lastName":"L"})"));
  TempHome home;
  home.write_config("auth_token: old\nactive_team_id: t1\n");
  App app(home, api_settings());
  // `invoke` returns a future for the answer while the flow keeps running.
  auto answer = app.shell->invoke("auth_login_browser");

  // Two auth-status events ("opening_browser", "waiting") mean the URL was opened and the callback
  // listener is up.
  ASSERT_TRUE(app.shell->wait_events("auth-status", 2));
  const auto opened = app.shell->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  std::smatch m;
  // The three groups are the API base, the callback port and a 32 hex digit state, the same state
  // the callback must send back.
  ASSERT_TRUE(std::regex_match(opened[0], m, std::regex(R"(^(.*)/cli/authorize\?callback=http://127\.0\.0\.1:(\d+)&state=([0-9a-f]{32})$)")))
      << opened[0];
  EXPECT_EQ(m[1].str(), fake.base_url());
  const std::string page =
      browse(static_cast<unsigned short>(std::stoi(m[2])), "GET /?code=c0de&state=" + m[3].str() + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;

  const Answer out = answer.get();
  ASSERT_TRUE(out.ok) << out.text;
  // The profile comes from /me. Fields the reply lacks are null, and "id" differs from "userId".
  EXPECT_EQ(out.text, R"({"userId":null,"id":"u9","email":"me@x.io","firstName":null,"lastName":"L"})");

  std::vector<std::string> statuses;
  for (const auto& e : app.shell->events("auth-status")) statuses.push_back(e.json()["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"opening_browser", "waiting", "exchanging", "success"}));
  // The final "success" event carries the email from the exchange reply.
  EXPECT_EQ(app.shell->events("auth-status").back().json()["email"], "me@x.io");
  ASSERT_EQ(app.shell->events("auth-changed").size(), 1u);
  EXPECT_EQ(app.shell->events("auth-changed")[0].payload, "{}");

  const std::string file = home.read_config();
  EXPECT_NE(file.find("tok-9"), std::string::npos) << file;
  // The new token replaced "old", and the active team id was kept.
  EXPECT_NE(file.find("t1"), std::string::npos) << file;
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["authToken"], "tok-9");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"code":"c0de"})");
  // The exchange sent the code from the callback, and /me was then asked with the new token.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-9");
}

TEST_F(BrowserSignInCommand, UnsavableTokenEndsTheFlowWithoutAFailedEvent) {
  fake.route("POST", "/api/v1/auth/cli-token-exchange", FakeReply::json(200, R"({"token":"tok-9"})"));
  TempHome home;
  App app(home, api_settings());
  // The configuration path is taken by a folder: the file cannot be read.
  std::filesystem::create_directories(home.config());
  auto answer = app.shell->invoke("auth_login_browser");
  ASSERT_TRUE(app.shell->wait_events("auth-status", 2));
  std::smatch m;
  const std::string url = app.shell->opened_urls().at(0);
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+)&state=(\w+))")));
  // The callback gives state before code, so the listener must find parameters in either order.
  browse(static_cast<unsigned short>(std::stoi(m[1])), "GET /?state=" + m[2].str() + "&code=x HTTP/1.1\r\n\r\n");
  const Answer out = answer.get();
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("token received but could not be saved to " + home.config().string() + ": "))
      << out.text;
  // The command fails, but the status events never include "failed", and no auth-changed event is
  // sent.
  for (const auto& e : app.shell->events("auth-status")) EXPECT_NE(e.json()["status"], "failed");
  EXPECT_TRUE(app.shell->events("auth-changed").empty());
}

// Sign-out (or clearing the token) while a browser sign-in is under way ends
// it: the command answers "Sign-in cancelled." with a "failed" event, its
// listener is closed, and nothing is saved, whether the sign-out comes while
// the browser is awaited, while the code is being exchanged, or while the
// exchanged token waits to be saved.
TEST_F(BrowserSignInCommand, SignOutEndsASignInUnderWay) {
  enum class Phase { browser, exchange, save };
  // [case, command, when it comes]
  const std::vector<std::tuple<std::string, std::string, Phase>> cases = {
      {"sign-out while the browser is awaited", "auth_logout", Phase::browser},
      {"clear while the browser is awaited", "clear_token", Phase::browser},
      {"sign-out during the exchange", "auth_logout", Phase::exchange},
      {"sign-out before the save", "auth_logout", Phase::save},
  };
  for (const auto& [name, command, phase] : cases) {
    SCOPED_TRACE(name);
    // In the exchange phase the fake never answers, so the exchange is still under way when the
    // sign-out arrives.
    fake.route("POST", "/api/v1/auth/cli-token-exchange",
               phase == Phase::exchange ? FakeReply::failing(FakeReply::Fault::silent)
                                        : FakeReply::json(200, R"({"token":"tok-new","email":"me@x.io"})"));
    // The fake is shared across cases, so requests are counted from this point on.
    const std::size_t asked_before = fake.requests().size();
    TempHome home;
    home.write_config("auth_token: old\n");
    App app(home, api_settings());
    auto answer = app.shell->invoke("auth_login_browser");
    ASSERT_TRUE(app.shell->wait_events("auth-status", 2));
    std::smatch m;
    const std::string url = app.shell->opened_urls().at(0);
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+)&state=(\w+))")));
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    const std::string callback = "GET /?code=c0de&state=" + m[2].str() + " HTTP/1.1\r\n\r\n";

    std::future<Answer> signed_out;
    // `release` lets the coroutine below go: it holds the configuration lock until `notify`.
    rt::ChangeNotifier release;
    if (phase == Phase::save) {
      // The configuration lock is held while the sign-out queues for it and
      // the exchanged token comes back: the sign-out takes it first.
      std::promise<void> held;
      // The coroutine takes the configuration lock and signals `held`, then waits on `release`
      // with the lock still held.
      asio::co_spawn(app.shell->executor(), [&, wait = release.listener()]() mutable -> asio::awaitable<void> {
        auto guard = co_await app.state->config_lock.lock();
        held.set_value();
        co_await wait.changed();
      }, asio::detached);
      // Blocking until the lock is taken ensures the sign-out below queues behind it, ahead of the
      // save.
      held.get_future().wait();
      signed_out = app.shell->invoke(command);
      EXPECT_TRUE(browse(port, callback).starts_with("HTTP/1.1 200 OK\r\n"));
      ASSERT_TRUE(app.shell->wait_events("auth-status", 3));  // "exchanging"
      // The loop polls for up to 5 seconds until the exchange request reaches the fake.
      for (int i = 0; i < 500 && fake.requests().size() == asked_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reply reaches the save
      // Releasing the lock lets the sign-out, queued first, run before the save can take it.
      release.notify();
    } else {
      if (phase == Phase::exchange) {
        EXPECT_TRUE(browse(port, callback).starts_with("HTTP/1.1 200 OK\r\n"));
        ASSERT_TRUE(app.shell->wait_events("auth-status", 3));  // "exchanging"
      }
      signed_out = app.shell->invoke(command);
    }
    // The sign-out or clear itself succeeds whatever the phase.
    EXPECT_EQ(signed_out.get().text, "null");

    const Answer out = answer.get();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Sign-in cancelled.");
    const auto statuses = app.shell->events("auth-status");
    EXPECT_EQ(statuses.back().json()["status"], "failed");
    EXPECT_EQ(statuses.back().json()["reason"], "Sign-in cancelled.");
    EXPECT_TRUE(app.shell->events("auth-changed").empty());
    // The browser coming back now finds nothing listening.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    // A refused connection shows that the callback listener was closed, not merely left
    // unanswered.
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    // Nothing was saved: the file and memory hold no token.
    EXPECT_EQ(home.read_config().find("tok-new"), std::string::npos) << home.read_config();
    EXPECT_EQ(ojson::parse(app.call("get_config").text)["authToken"], "");
    if (phase == Phase::browser) {
      // Cancelled while the browser was awaited, the flow never asked for an exchange.
      EXPECT_EQ(fake.requests().size(), asked_before);
    }
  }
}

// The window closing while a browser sign-in waits for the browser: the
// sign-in is cancelled and the wait returns only once its command has let go
// of the application, so that stopping the runtime then leaves nothing of it
// parked.
TEST_F(BrowserSignInCommand, EndingTheSignInsLetsTheirCommandsGo) {
  TempHome home;
  App app(home, api_settings());
  // The baseline count of shared holders of the shell, before any command runs.
  const long holders = app.shell.use_count();
  auto answer = app.shell->invoke("auth_login_browser");
  ASSERT_TRUE(app.shell->wait_events("auth-status", 2));  // "waiting"
  // The running sign-in command holds an extra reference to the shell.
  EXPECT_GT(app.shell.use_count(), holders);

  // `end_all` returns true once every sign-in has ended within the wait. After it the count is
  // back to the baseline.
  EXPECT_TRUE(app.state->sign_ins.end_all(std::chrono::seconds(10)));
  EXPECT_EQ(app.shell.use_count(), holders);
  EXPECT_EQ(answer.get().text, "Sign-in cancelled.");
  // A second call with no wait succeeds at once, because nothing is left to end.
  EXPECT_TRUE(app.state->sign_ins.end_all(std::chrono::milliseconds(0)));  // none left
}

}  // namespace
}  // namespace ferrows::test
