// The account, team and domain commands, called as the page calls them,
// against the fake REST API over TLS with the test CA: every request command
// once through its table of cases, then the commands with logic of their own.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/management.hpp"
#include "conn/happy/resolver.hpp"
#include "desktop_fixture.hpp"
#include "fake_api.hpp"
#include "log_capture.hpp"

namespace ferrows::test {
namespace {

using ojson = nlohmann::ordered_json;

// The account token, the active team t9 and the stored tokens of t1 and t9.
const std::string kSignedIn =
    "auth_token: acct\nactive_team_id: t9\nactive_team_slug: nine\n"
    "workspace_tokens:\n  t1: tok-t1\n  t9: tok-t9\n";

// Only the API client is configured: its trust anchors are the shared test CA, so the HTTPS fake
// API's certificate is accepted. The engine part of the settings keeps its defaults.
desktop::RunSettings api_settings() {
  desktop::RunSettings s;
  s.api.trust_anchors_pem = TestPki::shared().ca_pem;
  return s;
}

// Gives each test a fresh HTTPS fake API, a temporary home holding the given configuration, and
// the App loaded on that home. The members are built in order: the fake API first, then the home,
// then the App in the constructor body. The destructor drops the App before the home folder is
// removed and the fake API is destroyed.
struct ManagementFixture {
  // Its base_url is exported to the environment below. Every command in these tests reaches the
  // service through that URL.
  FakeApi fake{FakeApi::Scheme::https};
  TempHome home;
  // Held in an optional so the App can be made only after the environment variable and the
  // configuration file are in place, and dropped first in the destructor.
  std::optional<App> app;

  // The default configuration signs in with the account token. It makes t9 the active team and
  // stores tokens for t1 and t9. The tests below use this to tell apart the account token, the
  // active team's token and a named team's token.
  explicit ManagementFixture(const std::string& config = kSignedIn) {
    ::setenv("FEROWS_API_BASE_URL", fake.base_url().c_str(), 1);
    // The table test adds no routes of its own, so every expected result in kRequestCases is what
    // these default account routes answer.
    fake.add_account_routes();
    // Written before the App exists, so load_and_register reads this text.
    home.write_config(config);
    app.emplace(home, api_settings());
  }
  // Resetting the App stops its shell (see ~App) before the environment variable is removed.
  // Afterwards the home folder waits for pending client id saves and is deleted, and then the fake
  // API goes.
  ~ManagementFixture() {
    app.reset();
    ::unsetenv("FEROWS_API_BASE_URL");
  }
  // Dereferences the optional App, so it may be used only between construction and destruction.
  Answer call(const std::string& command, const std::string& args = "{}") { return app->call(command, args); }
  // Gives the most recent request, or an empty RecordedRequest when nothing was sent, so a check
  // on target or body fails instead of reading past an empty vector.
  RecordedRequest last() const {
    auto all = fake.requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }
  // Read from the in-memory configuration, not from the file. Tests compare it with read_config to
  // tell a change kept only in memory from one that was saved.
  std::optional<std::string> active_team() { return app->state->config.active_team_id; }
  std::optional<std::string> active_slug() { return app->state->config.active_team_slug; }
};

// ---------------------------------------------------------------------------
// Every request command once.

struct RequestCase {
  // The command name as the page sends it. It also becomes the test's name, see PrintTo and the
  // name generator.
  const char* command;
  // The JSON arguments exactly as the page passes them, in camelCase.
  const char* args;
  // Expected HTTP method of the single request.
  const char* method;
  // Expected request target, path and any query, after percent-encoding.
  const char* target;
  const char* token;  // the bearer token sent
  const char* body;   // nullptr: no body
  // Expected answer text. It is a std::string so rows can build it from the shared constants, as
  // in "[" + kInvitation + "]".
  std::string result;
};

// A row is shown by its command, so each case's test name stays the same from
// build to build (the default shows the row's raw bytes, pointers included).
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.command; }

// The team in page form. The default accept-invitation route answers with it. ActiveTeam tests
// check that its id t1 and slug ops become the active team.
const std::string kTeam =
    R"({"id":"t1","name":"Ops","description":null,"slug":"ops","ownerId":null,"billingPlanCode":"team","seatCount":3,)"
    R"("status":"active","trialEndsAt":null,"graceEndsAt":null,"billingEmail":null,"createdAt":null})";
// Shared by the invitation list row (wrapped in brackets) and the invitation create row.
const std::string kInvitation = R"({"id":"i1","email":"b@example.com","role":"viewer","status":"pending",)"
                                R"("tokenPrefix":"inv_","inviteUrl":"","expiresAt":null})";
// The answer to both token create and token rotate.
const std::string kCreated = R"({"id":"k2","prefix":"fk_2","name":"ci","scopes":["read"],"token":"fk_2.secret",)"
                             R"("expiresAt":null,"createdAt":null})";
// Shared by the team custom-domain list, add and verify rows.
const std::string kDomain = R"({"id":"d1","domain":"api.example.com","status":"","verificationStatus":"pending",)"
                            R"("cnameTarget":"edge.ferrows.dev","provider":"","sslStatus":"","createdAt":null,)"
                            R"("verifiedAt":null,"lastCheckAt":null})";
// The personal counterpart of kDomain, shared by the personal list, add and verify rows.
const std::string kPersonalDomain =
    R"({"id":"pd1","domain":"me.example.com","fullDomain":null,"status":"","verificationMethod":null,)"
    R"("verificationRecord":null,"verificationToken":null,"cnameTarget":null,"sslStatus":null,"verifiedAt":null,)"
    R"("expiresAt":null,"createdAt":null})";

// Forty rows, one per endpoint, and they show the token rule. Team commands that name a teamId
// send that team's stored token; here t1's is used. Team commands without one (list, create,
// accept invitation) send the active team t9's token. Personal commands send the account token.
// GET and DELETE send no body, argument-less POSTs send "{}", and some keys are renamed on the way
// out, such as seatCount to seat_count.
const std::vector<RequestCase> kRequestCases = {
    {"team_list", "{}", "GET", "/api/v1/teams/mine", "tok-t9", nullptr,
     R"([{"id":"t1","name":"Ops","slug":"","role":"owner","billingPlanCode":"","status":"","memberCount":2,)"
     R"("seatCount":0,"createdAt":null}])"},
    {"team_create", R"({"name":"Ops","slug":""})", "POST", "/api/v1/teams", "tok-t9", R"({"name":"Ops","slug":""})",
     kTeam},
    {"team_get", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1", "tok-t1", nullptr, kTeam},
    {"team_delete", R"({"teamId":"t1"})", "DELETE", "/api/v1/teams/t1", "tok-t1", nullptr, "null"},
    {"team_leave", R"({"teamId":"t1"})", "POST", "/api/v1/teams/t1/leave", "tok-t1", "{}", "null"},
    {"team_accept_invitation_by_token", R"({"token":"inv-abc"})", "POST", "/api/v1/teams/accept-invitation",
     "tok-t9", R"({"token":"inv-abc"})", kTeam},
    {"team_members_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/members", "tok-t1", nullptr,
     R"([{"id":"","userId":"u1","teamId":"","role":"owner","status":"","email":"a@example.com","firstName":null,)"
     R"("lastName":null,"joinedAt":null,"lastLoginAt":null}])"},
    {"team_member_remove", R"({"teamId":"t1","userId":"u1"})", "DELETE", "/api/v1/teams/t1/members/u1", "tok-t1",
     nullptr, "null"},
    {"team_member_role_change", R"({"teamId":"t1","userId":"u1","role":"admin"})", "PATCH",
     "/api/v1/teams/t1/members/u1", "tok-t1", R"({"role":"admin"})", "null"},
    {"team_member_revoke_sessions", R"({"teamId":"t1","userId":"u1"})", "POST",
     "/api/v1/teams/t1/members/u1/sessions/revoke", "tok-t1", "{}", "null"},
    {"team_invitations_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/invitations", "tok-t1", nullptr,
     "[" + kInvitation + "]"},
    {"team_invitation_create", R"({"teamId":"t1","email":"b@example.com","role":"viewer"})", "POST",
     "/api/v1/teams/t1/invitations", "tok-t1", R"({"email":"b@example.com","role":"viewer"})", kInvitation},
    {"team_invitation_revoke", R"({"teamId":"t1","inviteId":"i1"})", "DELETE", "/api/v1/teams/t1/invitations/i1",
     "tok-t1", nullptr, "null"},
    {"team_tokens_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/tokens", "tok-t1", nullptr,
     R"([{"id":"k1","prefix":"fk_1","name":"deploy","scopes":[],"createdAt":null,"expiresAt":null,"revokedAt":null,)"
     R"("lastUsedAt":"2024-05-01"}])"},
    {"team_token_create", R"({"teamId":"t1","name":"ci"})", "POST", "/api/v1/teams/t1/tokens", "tok-t1",
     R"({"name":"ci"})", kCreated},
    {"team_token_revoke", R"({"teamId":"t1","prefix":"fk_1"})", "DELETE", "/api/v1/teams/t1/tokens/fk_1", "tok-t1",
     nullptr, "null"},
    {"team_token_rotate", R"({"teamId":"t1","prefix":"fk_1"})", "POST", "/api/v1/teams/t1/tokens/fk_1/rotate",
     "tok-t1", "{}", kCreated},
    {"team_audit_query", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/audit", "tok-t1", nullptr,
     R"([{"id":7,"teamId":"","actorUserId":null,"actorType":"user","action":"team.update","targetType":null,)"
     R"("targetId":null,"ipAddress":null,"occurredAt":null}])"},
    {"team_billing_status", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/billing", "tok-t1", nullptr,
     R"({"planCode":"team","status":"active","currentPeriodEnd":null,"nextInvoiceEstimateCents":0,"seatCount":3,)"
     R"("seatsUsed":2,"cancelAtPeriodEnd":false,"graceEndsAt":null,"trialEndsAt":null,"stripeCustomerId":""})"},
    {"team_update_seats", R"({"teamId":"t1","seatCount":5})", "POST", "/api/v1/teams/t1/billing/seats", "tok-t1",
     R"({"seat_count":5})", R"({"previousCount":3,"seatCount":5})"},
    {"team_subdomains_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/subdomains", "tok-t1", nullptr,
     R"([{"subdomain":"blue","reservedAt":null,"reservedBy":"u1"}])"},
    {"team_subdomain_claim", R"({"teamId":"t1","subdomain":"blue"})", "POST", "/api/v1/teams/t1/subdomains",
     "tok-t1", R"({"subdomain":"blue"})", R"({"subdomain":"blue","reservedAt":null,"reservedBy":null})"},
    {"team_subdomain_release", R"({"teamId":"t1","subdomain":"blue"})", "DELETE",
     "/api/v1/teams/t1/subdomains/blue", "tok-t1", nullptr, "null"},
    {"team_custom_domains_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/custom-domains", "tok-t1", nullptr,
     "[" + kDomain + "]"},
    {"team_custom_domain_add", R"({"teamId":"t1","domain":"api.example.com"})", "POST",
     "/api/v1/teams/t1/custom-domains", "tok-t1", R"({"domain":"api.example.com"})", kDomain},
    {"team_custom_domain_verify", R"({"teamId":"t1","domainId":"d1"})", "POST",
     "/api/v1/teams/t1/custom-domains/d1/verify", "tok-t1", "{}", kDomain},
    {"team_custom_domain_delete", R"({"teamId":"t1","domainId":"d1"})", "DELETE",
     "/api/v1/teams/t1/custom-domains/d1", "tok-t1", nullptr, "null"},
    {"team_active_ferrows_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/ferrows", "tok-t1", nullptr,
     R"([{"id":"f1","url":"https://blue.ferrows.dev","protocol":"https","startedAt":null,"lastHeartbeat":null,)"
     R"("userId":"","createdByEmail":"","createdByName":""}])"},
    {"personal_profile_get", "{}", "GET", "/api/v1/auth/me", "acct", nullptr,
     R"({"id":"u1","email":"a@example.com","firstName":null,"lastName":null,"currentPlan":"pro","isAdmin":false})"},
    {"personal_usage_summary", "{}", "GET", "/api/v1/usage/summary", "acct", nullptr,
     R"({"bandwidthUsedGb":1.5,"bandwidthLimitGb":50,"bandwidthPercent":0.0,"bandwidthRemainingGb":0.0,)"
     R"("periodStart":null,"periodEnd":null,"ferrowsActive":0,"ferrowsMax":0,"requestsToday":0,)"
     R"("requestsRejectedToday":0,"planCode":"pro","planName":"","rpsLimit":0,"currentRps":0.0})"},
    {"personal_tokens_list", "{}", "GET", "/api/v1/tokens", "acct", nullptr,
     R"([{"id":"pt1","name":"laptop","prefix":"fp_1","scopes":[],"lastUsedAt":null,"expiresAt":null,)"
     R"("createdAt":null}])"},
    {"personal_token_create", R"({"name":"ci","scopes":["read"],"expiresIn":"30d"})", "POST", "/api/v1/tokens",
     "acct", R"({"name":"ci","scopes":["read"],"expires_in":"30d"})",
     R"({"id":"pt2","name":"ci","token":"fp_2.secret","prefix":"fp_2","scopes":[],"expiresAt":null,)"
     R"("createdAt":null})"},
    {"personal_token_revoke", R"({"tokenId":"pt1"})", "DELETE", "/api/v1/tokens/pt1", "acct", nullptr, "null"},
    {"personal_subdomains_list", "{}", "GET", "/api/v1/domains/mine", "acct", nullptr,
     R"([{"id":"ps1","subdomain":"me","baseDomain":null,"domainType":null,"status":"","isPrimary":true,)"
     R"("lastActiveAt":null,"graceEndsAt":null,"createdAt":null}])"},
    {"personal_subdomain_release", R"({"subdomainId":"ps1"})", "DELETE", "/api/v1/domains/ps1", "acct", nullptr,
     "null"},
    {"personal_custom_domains_list", "{}", "GET", "/api/v1/custom-domains", "acct", nullptr,
     "[" + kPersonalDomain + "]"},
    {"personal_custom_domain_add", R"({"domain":"me.example.com"})", "POST", "/api/v1/custom-domains", "acct",
     R"({"domain":"me.example.com"})", kPersonalDomain},
    {"personal_custom_domain_verify", R"({"domainId":"pd1"})", "POST", "/api/v1/custom-domains/pd1/verify", "acct",
     "{}", kPersonalDomain},
    {"personal_custom_domain_delete", R"({"domainId":"pd1"})", "DELETE", "/api/v1/custom-domains/pd1", "acct",
     nullptr, "null"},
    {"personal_active_ferrows_list", "{}", "GET", "/api/v1/me/active-ferrows", "acct", nullptr,
     R"([{"id":"f2","url":"https://me.ferrows.dev","protocol":"","startedAt":"s","lastHeartbeat":null}])"},
};

// Parameterised over kRequestCases. Each row gets its own ManagementFixture, so no request or
// configuration change leaks between rows.
class RequestCommands : public ::testing::TestWithParam<RequestCase> {};

// Checks that a command sends exactly one request, and checks its method, target, bearer token and
// body. It also checks that the page gets the reply in its own form.
TEST_P(RequestCommands, SendOneRequestAndAnswerThePageForm) {
  const RequestCase& c = GetParam();
  ManagementFixture f;
  const Answer out = f.call(c.command, c.args);
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, c.result);
  const auto sent = f.fake.requests();
  // Asserted rather than expected, because sent[0] is read right after.
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& r = sent[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.bearer(), c.token);
  // A null body marks a request sent without one. Such a request must also carry no Content-Type
  // header, not even an empty one.
  if (c.body) {
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  } else {
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  }
}

// Tests are named by command, for example
// Table/RequestCommands.SendOneRequestAndAnswerThePageForm/team_list. gtest needs these names
// unique and made of letters, digits and underscores, which the table's command names are.
INSTANTIATE_TEST_SUITE_P(Table, RequestCommands, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.command); });

// Checks coverage both ways: every endpoint has a row, and every row's command is served by the
// command table. It also checks the two active-team commands, which have no endpoint.
TEST(RequestCommandsTable, EveryRowAndEveryCommandIsServed) {
  std::set<std::string> cased;
  for (const auto& c : kRequestCases) cased.insert(c.command);
  for (const auto& e : desktop::commands::endpoints()) EXPECT_TRUE(cased.contains(std::string(e.name))) << e.name;
  // Pins the endpoint count to the table's forty rows. Adding or removing an endpoint therefore
  // means adding a row and changing this number.
  EXPECT_EQ(desktop::commands::endpoints().size(), 40u);
  std::set<std::string> served;
  for (const auto& c : desktop::commands::command_table()) served.insert(std::string(c.name));
  for (const auto& c : kRequestCases) EXPECT_TRUE(served.contains(c.command)) << c.command;
  // team_switch and team_clear_active only change the configuration. SwitchAndClearSaveBothFields
  // shows they open no connection.
  EXPECT_TRUE(served.contains("team_switch"));
  EXPECT_TRUE(served.contains("team_clear_active"));
}

// ---------------------------------------------------------------------------
// Tokens, paths and failures common to every row.

TEST(ManagementRequests, TokenChoice) {
  {
    // No token of its own: the active team's; personal calls keep the account's.
    ManagementFixture f;
    // t2 has no entry in workspace_tokens, so the request falls back to the active team t9's
    // token.
    f.fake.route("GET", "/api/v1/teams/t2", FakeReply::json(200, R"({"id":"t2"})"));
    ASSERT_TRUE(f.call("team_get", R"({"teamId":"t2"})").ok);
    EXPECT_EQ(f.last().bearer(), "tok-t9");
    // A personal command sends the account token even while a team is active.
    ASSERT_TRUE(f.call("personal_tokens_list").ok);
    EXPECT_EQ(f.last().bearer(), "acct");
  }
  {
    // An empty stored token counts as none.
    ManagementFixture f("auth_token: acct\nworkspace_tokens:\n  t1: ''\n");
    // t1's stored token is an empty string. There is no active team here, so the fallback goes
    // straight to the account token.
    ASSERT_TRUE(f.call("team_get", R"({"teamId":"t1"})").ok);
    EXPECT_EQ(f.last().bearer(), "acct");
  }
  {
    // Signed out: the request still goes, without Authorization.
    ManagementFixture f("ferrows: {}\n");
    // The configuration holds no token of any kind. The 401 shows the form a refused request
    // takes: "HTTP", the status code and reason, then the body as sent.
    f.fake.route("GET", "/api/v1/teams/mine", FakeReply::json(401, R"({"error":"no token"})"));
    EXPECT_EQ(f.call("team_list").text, R"(HTTP 401 Unauthorized: {"error":"no token"})");
    // The header is absent, not present with an empty value.
    EXPECT_EQ(f.last().header("Authorization"), std::nullopt);
  }
}

// Each page value is percent-encoded into a single path segment: '/', '?', '#', space and '%' are
// all encoded. A segment that is exactly ".." becomes %2E%2E. In "../../teams/t1" only the slashes
// are encoded, since no segment is left that is only dots. Non-ASCII text is encoded as its UTF-8
// bytes, so é becomes %C3%A9.
TEST(ManagementRequests, PageValuesAreOnePathSegmentEach) {
  ManagementFixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* target;
  };
  for (const Case& c : std::vector<Case>{
           {"team_members_list", R"({"teamId":"a/b?c#d"})", "/api/v1/teams/a%2Fb%3Fc%23d/members"},
           {"team_member_remove", R"({"teamId":"..","userId":"u 1%"})", "/api/v1/teams/%2E%2E/members/u%201%25"},
           {"personal_custom_domain_delete", R"({"domainId":"../../teams/t1"})",
            "/api/v1/custom-domains/..%2F..%2Fteams%2Ft1"},
           {"team_subdomain_release", R"({"teamId":"t1","subdomain":"é"})", "/api/v1/teams/t1/subdomains/%C3%A9"},
       }) {
    // The answer is ignored, since nothing is routed for these paths. Only the target the fake API
    // recorded is checked.
    f.call(c.command, c.args);
    EXPECT_EQ(f.last().target, c.target) << c.command;
  }
}

// Badly typed or missing arguments are refused before any connection is opened. The cases are a
// missing key, null where a string is needed, a number for a string, and a string for a list. Only
// the message's prefix, which names the key and the command, is compared.
TEST(ManagementRequests, ArgumentsAreReadBeforeAnythingIsSent) {
  ManagementFixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"team_get", "{}", "invalid args `teamId` for command `team_get`: command team_get missing required key teamId"},
           {"team_member_role_change", R"({"teamId":"t1","userId":"u1"})",
            "invalid args `role` for command `team_member_role_change`: command team_member_role_change missing "
            "required key role"},
           {"team_create", R"({"name":"Ops","slug":null})", "invalid args `slug` for command `team_create`: "},
           {"team_invitation_create", R"({"teamId":7,"email":"a","role":"b"})",
            "invalid args `teamId` for command `team_invitation_create`: "},
           {"personal_token_create", R"({"name":null})", "invalid args `name` for command `personal_token_create`: "},
           {"personal_token_create", R"({"name":"x","scopes":"read"})",
            "invalid args `scopes` for command `personal_token_create`: "},
       }) {
    // The detail after the prefix comes from the argument reader and is not pinned, except for the
    // missing-key form.
    const Answer out = f.call(c.command, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with(c.text)) << out.text;
  }
  // Not a single connection was made, so argument checking happens before any network work.
  EXPECT_EQ(f.fake.connections(), 0);
}

// One fixture serves every case. Each case routes its own reply first, and the three role-change
// cases rely on a later route for the same method and target taking over from the earlier one.
TEST(ManagementRequests, RepliesThatFail) {
  ManagementFixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* target;
    FakeReply reply;
    std::string result;
  };
  // The answer for a 2xx reply whose body does not decode into the shape the command expects.
  const std::string bad = "parse failed: error decoding response body";
  for (const Case& c : std::vector<Case>{
           // The role change's reply is read, then dropped.
           {"team_member_role_change", R"({"teamId":"t1","userId":"u1","role":"x"})", "PATCH",
            "/api/v1/teams/t1/members/u1", FakeReply::json(204, ""), bad},
           {"team_member_role_change", R"({"teamId":"t1","userId":"u1","role":"x"})", "PATCH",
            "/api/v1/teams/t1/members/u1", FakeReply::json(200, R"({"role":null})"), bad},
           {"team_member_role_change", R"({"teamId":"t1","userId":"u1","role":"x"})", "PATCH",
            "/api/v1/teams/t1/members/u1", FakeReply::json(200, "{}\n"), "null"},
           // Unread replies succeed on any 2xx, whatever the body.
           {"team_invitation_revoke", R"({"teamId":"t1","inviteId":"i1"})", "DELETE",
            "/api/v1/teams/t1/invitations/i1", FakeReply::json(200, "not json"), "null"},
           // The service's refusal reaches the page whole.
           {"team_billing_status", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/billing",
            FakeReply::json(403, R"({"error":"user does not have the billing:read scope"})"),
            R"(HTTP 403 Forbidden: {"error":"user does not have the billing:read scope"})"},
           {"team_active_ferrows_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/ferrows",
            FakeReply::json(200, R"([{"id":"f"}])"), bad},
           {"personal_usage_summary", "{}", "GET", "/api/v1/usage/summary", FakeReply::json(200, R"({"planCode":"x"})"),
            bad},
           {"personal_custom_domain_add", R"({"domain":"x"})", "POST", "/api/v1/custom-domains",
            FakeReply::json(200, R"("x")"), bad},
           // The two lists read as text report the envelope reading's fault.
           {"team_subdomains_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/subdomains", FakeReply::json(200, ""),
            "decode subdomains: EOF while parsing a value at line 1 column 0"},
           {"team_custom_domains_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/custom-domains",
            FakeReply::json(200, R"({"domains":[],"customDomains":[]})"),
            "decode custom-domains: duplicate field `domains` at line 1 column 29"},
           {"team_custom_domains_list", R"({"teamId":"t1"})", "GET", "/api/v1/teams/t1/custom-domains",
            FakeReply::json(500, "boom"), "HTTP 500 Internal Server Error: boom"},
       }) {
    // The whole answer text is compared, the status line included, so a change in how errors are
    // worded fails here.
    f.fake.route(c.method, c.target, c.reply);
    EXPECT_EQ(f.call(c.command, c.args).text, c.result) << c.command << " " << c.reply.body;
  }
}

// Resolves every name to 127.0.0.1, so that a "remote" host reaches the fake.
struct EveryNameIsHere : conn::Resolver {
  // The host is ignored and the given port is used as is. Any request that passes the plain-http
  // check therefore lands on the local fake and is counted.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string,
                                                                                     std::string port) override {
    co_return std::vector<boost::asio::ip::tcp::endpoint>{
        {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}};
  }
};

// Whatever carries a secret (a bearer token of any kind, an invitation token
// in the body, a token to check, the sign-in exchange) goes over plain http
// only to this machine: to another machine's http address nothing is sent.
TEST(ManagementRequests, NoSecretGoesOverPlainHttpToAnotherMachine) {
  // Plain http this time: the default scheme of FakeApi.
  FakeApi fake;
  fake.add_account_routes();
  // A base URL that names another host but uses the fake's port. Only the resolver above makes it
  // reachable.
  const std::string base = "http://api.example.com:" + std::to_string(fake.port());
  ::setenv("FEROWS_API_BASE_URL", base.c_str(), 1);
  desktop::RunSettings settings;
  settings.api.resolver = std::make_shared<EveryNameIsHere>();
  // validate_token checks against this base, so the token check meets the same plain-http rule.
  settings.token_check_base = base;
  const std::string refusal =
      "Refusing to send a token over plain http to api.example.com; use https (plain http is allowed only to this "
      "machine)";
  struct Case {
    const char* what;
    const char* config;
    const char* command;
    const char* args;
  };
  // Each case starts a new home and App with its own configuration. Refusal therefore depends on
  // what that single command carries, not on tokens left from an earlier case.
  for (const Case& c : std::vector<Case>{
           {"an invitation token, no account token", "", "team_accept_invitation_by_token", R"({"token":"inv-abc"})"},
           {"an invitation token and the account token", "auth_token: acct\n", "team_accept_invitation_by_token",
            R"({"token":"inv-abc"})"},
           {"a team token as the bearer", "active_team_id: t9\nworkspace_tokens:\n  t9: tok-t9\n", "team_list", "{}"},
           {"the account token as the bearer", "auth_token: acct\n", "personal_tokens_list", "{}"},
           {"a token to check", "", "validate_token", R"({"token":"tok"})"},
           {"the sign-in exchange", "", "auth_login_browser", "{}"},
       }) {
    TempHome home;
    home.write_config(c.config);
    App app(home, settings);
    const Answer out = app.call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_EQ(out.text, refusal) << c.what;
  }
  // Zero connections shows the refusal comes before connecting, not after a request has gone out.
  EXPECT_EQ(fake.connections(), 0);

  // Without a secret the request goes out.
  {
    TempHome home;
    home.write_config("");
    App app(home, settings);
    // With an empty configuration, team_list carries no secret at all. Its answer is ignored,
    // since only the connection count matters.
    app.call("team_list");
  }
  // Exactly one connection, so the refusals above were decided by the secret and not by the host
  // alone.
  EXPECT_EQ(fake.connections(), 1);
  ::unsetenv("FEROWS_API_BASE_URL");
}

// ---------------------------------------------------------------------------
// The active team.

TEST(ActiveTeam, SwitchAndClearSaveBothFields) {
  // Only the account token, no active team, so every change below starts from nothing.
  ManagementFixture f("auth_token: acct\n");
  ASSERT_EQ(f.call("team_switch", R"({"teamId":"t1","slug":"ops"})").text, "null");
  EXPECT_EQ(f.active_team(), "t1");
  EXPECT_EQ(f.active_slug(), "ops");
  // The slug is found in the file, which shows the switch was saved and not only held in memory.
  EXPECT_NE(f.home.read_config().find("active_team_slug: ops"), std::string::npos) << f.home.read_config();

  // An empty slug stores none; an empty id is stored as it is.
  ASSERT_EQ(f.call("team_switch", R"({"teamId":"","slug":""})").text, "null");
  // An empty id is kept as an empty string, while the empty slug became nullopt.
  EXPECT_EQ(f.active_team(), "");
  EXPECT_EQ(f.active_slug(), std::nullopt);

  // A missing slug changes nothing.
  EXPECT_FALSE(f.call("team_switch", R"({"teamId":"t2"})").ok);
  EXPECT_EQ(f.active_team(), "");

  ASSERT_EQ(f.call("team_clear_active").text, "null");
  EXPECT_EQ(f.active_team(), std::nullopt);
  // After clearing, neither active_team_id nor active_team_slug remains in the file.
  EXPECT_EQ(f.home.read_config().find("active_team"), std::string::npos) << f.home.read_config();
  // Clearing with no team active still writes the file.
  std::filesystem::remove(f.home.config());
  ASSERT_EQ(f.call("team_clear_active").text, "null");
  // The save happens even when there is nothing to clear: the deleted file comes back.
  EXPECT_TRUE(std::filesystem::exists(f.home.config()));
  // Switching and clearing never contact the API.
  EXPECT_EQ(f.fake.connections(), 0);
}

// The configuration is invalid YAML: an unclosed sequence. The App still starts, but each save is
// refused with the "could not be read" message. The in-memory change is kept anyway, and the file
// is left byte for byte as it was.
TEST(ActiveTeam, RefusedSaveKeepsTheChangeInMemory) {
  const std::string broken = "auth_token: acct\nferrows: [1, 2\n";
  ManagementFixture f(broken);
  const Answer out = f.call("team_switch", R"({"teamId":"t1","slug":"ops"})");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Your configuration file could not be read")) << out.text;
  EXPECT_EQ(f.active_team(), "t1");
  EXPECT_FALSE(f.call("team_clear_active").ok);
  EXPECT_EQ(f.active_team(), std::nullopt);
  EXPECT_EQ(f.home.read_config(), broken);
}

// Deleting or leaving a team clears the active team only when the request succeeds and the id
// matches the active one exactly. Both commands are run through the same steps.
TEST(ActiveTeam, DeleteAndLeaveForgetOnlyTheActiveTeam) {
  struct Case {
    const char* command;
    const char* method;
    const char* suffix;  // after "/api/v1/teams/{id}"
  };
  for (const Case& c : {Case{"team_delete", "DELETE", ""}, Case{"team_leave", "POST", "/leave"}}) {
    SCOPED_TRACE(c.command);
    // t1 is active and has a stored token. The test later checks that only the active keys are
    // removed from the file.
    ManagementFixture f("auth_token: acct\nactive_team_id: t1\nactive_team_slug: ops\nworkspace_tokens:\n  t1: tok-t1\n");
    const std::string before = f.home.read_config();
    // Routes the command's method to /api/v1/teams/{id} plus the case's suffix, so one helper
    // serves both delete and leave.
    auto reply = [&](const std::string& id, FakeReply r) { f.fake.route(c.method, "/api/v1/teams/" + id + c.suffix, r); };

    // Another team, or the same id in another case: nothing changes, nothing is written.
    reply("T1", FakeReply::json(204, ""));
    // T1 differs from the active t1 only by case, so the active team stays and the file is not
    // rewritten.
    ASSERT_EQ(f.call(c.command, R"({"teamId":"T1"})").text, "null");
    EXPECT_EQ(f.active_team(), "t1");
    EXPECT_EQ(f.home.read_config(), before);

    // A refused request leaves the active team.
    reply("t1", FakeReply::json(404, "gone"));
    // A refused request returns the HTTP error text and leaves the active team alone.
    EXPECT_EQ(f.call(c.command, R"({"teamId":"t1"})").text, "HTTP 404 Not Found: gone");
    EXPECT_EQ(f.active_team(), "t1");

    reply("t1", FakeReply::json(204, ""));
    // Success on the active id clears both the id and the slug in memory and in the file.
    ASSERT_EQ(f.call(c.command, R"({"teamId":"t1"})").text, "null");
    EXPECT_EQ(f.active_team(), std::nullopt);
    EXPECT_EQ(f.active_slug(), std::nullopt);
    const std::string after = f.home.read_config();
    EXPECT_EQ(after.find("active_team"), std::string::npos) << after;
    // The team's stored token stays.
    EXPECT_NE(after.find("tok-t1"), std::string::npos) << after;
  }
}

// When the request succeeds but saving the new active team fails, the page still gets the success
// answer. The failure becomes a warning in the log, and the in-memory change is kept.
TEST(ActiveTeam, UnsavedChangeAfterARequestIsOnlyLogged) {
  const std::string broken = "auth_token: acct\nactive_team_id: t1\nferrows: [1, 2\n";
  ManagementFixture f(broken);
  // The broken file was not loaded: make t1 active in memory first (the save is refused).
  EXPECT_FALSE(f.call("team_switch", R"({"teamId":"t1","slug":""})").ok);
  // Created after the switch, so only warnings from the two commands below are captured on this
  // logger.
  LogCapture log("ferows_desktop::commands", spdlog::level::warn);
  EXPECT_EQ(f.call("team_delete", R"({"teamId":"t1"})").text, "null");
  EXPECT_EQ(f.active_team(), std::nullopt);
  // The default route answers with kTeam, so t1 and ops become active again in memory while the
  // save fails.
  EXPECT_EQ(f.call("team_accept_invitation_by_token", R"({"token":"inv"})").text, kTeam);
  EXPECT_EQ(f.active_team(), "t1");
  EXPECT_EQ(f.active_slug(), "ops");
  const auto lines = log.lines();
  // One warning from the delete and one from the accepted invitation, and nothing else.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("warning failed to persist active team to config: Your configuration file")) << l;
  }
  // Neither failed save touched the broken file.
  EXPECT_EQ(f.home.read_config(), broken);
}

// An accepted invitation makes the reply's team active and saves it. A reply without a slug clears
// the stored slug; for example, id t2 leaves the slug nullopt. A reply without an id is a parse
// error and leaves the previous team active.
TEST(ActiveTeam, AcceptedInvitationBecomesTheActiveTeam) {
  ManagementFixture f;
  ASSERT_EQ(f.call("team_accept_invitation_by_token", R"({"token":"inv"})").text, kTeam);
  EXPECT_EQ(f.active_team(), "t1");
  EXPECT_EQ(f.active_slug(), "ops");
  EXPECT_NE(f.home.read_config().find("active_team_slug: ops"), std::string::npos);

  f.fake.route("POST", "/api/v1/teams/accept-invitation", FakeReply::json(200, R"({"id":"t2"})"));
  ASSERT_TRUE(f.call("team_accept_invitation_by_token", R"({"token":"inv"})").ok);
  EXPECT_EQ(f.active_team(), "t2");
  EXPECT_EQ(f.active_slug(), std::nullopt);

  // An undecodable reply changes nothing.
  f.fake.route("POST", "/api/v1/teams/accept-invitation", FakeReply::json(200, R"({"name":"no id"})"));
  EXPECT_EQ(f.call("team_accept_invitation_by_token", R"({"token":"inv"})").text,
            "parse failed: error decoding response body");
  EXPECT_EQ(f.active_team(), "t2");
}

// ---------------------------------------------------------------------------
// Arguments with rules of their own.

TEST(AuditQuery, FromIsEncodedKeepingColons) {
  // A null or empty `since` sends no query. Otherwise it is sent as `from`, percent-encoded except
  // for colons and unreserved characters like '~'. For example, the offset "+02:00" becomes
  // "%2B02:00", and "a b" becomes "a%20b".
  ManagementFixture f;
  struct Case {
    const char* args;
    const char* target;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"teamId":"t1","since":null})", "/api/v1/teams/t1/audit"},
           {R"({"teamId":"t1","since":""})", "/api/v1/teams/t1/audit"},
           {R"({"teamId":"t1","since":"2024-05-01T10:00:00Z"})", "/api/v1/teams/t1/audit?from=2024-05-01T10:00:00Z"},
           {R"({"teamId":"t1","since":"2024-05-01T10:00:00+02:00"})",
            "/api/v1/teams/t1/audit?from=2024-05-01T10:00:00%2B02:00"},
           {R"({"teamId":"t1","since":"a b/é&x=~"})", "/api/v1/teams/t1/audit?from=a%20b%2F%C3%A9%26x%3D~"},
       }) {
    // A reply of {} answers the page with an empty list. That makes every case's answer the same,
    // so each case checks only the target.
    f.fake.route("GET", c.target, FakeReply::json(200, "{}"));
    EXPECT_EQ(f.call("team_audit_query", c.args).text, "[]") << c.args;
    EXPECT_EQ(f.last().target, c.target);
  }
  // `since` must be a string or null. A number is refused as an argument error.
  const Answer wrong = f.call("team_audit_query", R"({"teamId":"t1","since":5})");
  EXPECT_TRUE(wrong.text.starts_with("invalid args `since` for command `team_audit_query`: ")) << wrong.text;
}

TEST(UpdateSeats, AnyUnsigned32BitCountAndNothingElse) {
  // seatCount must be a JSON integer from 0 to 4294967295. A negative number, a fraction, 5.0, one
  // past the maximum, a string and null are all refused before sending.
  ManagementFixture f;
  for (const char* seats : {"0", "4294967295"}) {
    // Both ends of the range are sent unchanged under the key seat_count.
    ASSERT_TRUE(f.call("team_update_seats", std::string(R"({"teamId":"t1","seatCount":)") + seats + "}").ok);
    EXPECT_EQ(f.last().body, std::string(R"({"seat_count":)") + seats + "}");
  }
  const auto sent = f.fake.requests().size();
  for (const char* seats : {"-1", "1.5", "5.0", "4294967296", "\"5\"", "null"}) {
    const Answer out = f.call("team_update_seats", std::string(R"({"teamId":"t1","seatCount":)") + seats + "}");
    EXPECT_TRUE(out.text.starts_with("invalid args `seatCount` for command `team_update_seats`: ")) << out.text;
  }
  // The request count is unchanged, so no refused value reached the service.
  EXPECT_EQ(f.fake.requests().size(), sent);
}

TEST(PersonalTokenCreate, OptionalKeysOnlyWhenGiven) {
  // scopes and expiresIn are sent only when present and not null. An empty list or an empty string
  // still counts as present. The body's keys come out in the order name, scopes, expires_in,
  // whatever order the page used.
  ManagementFixture f;
  struct Case {
    const char* args;
    const char* body;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"ci"})", R"({"name":"ci"})"},
           {R"({"name":"ci","scopes":null,"expiresIn":null})", R"({"name":"ci"})"},
           {R"({"name":"","scopes":[]})", R"({"name":"","scopes":[]})"},
           {R"({"name":"ci","expiresIn":""})", R"({"name":"ci","expires_in":""})"},
           {R"({"expiresIn":"never","name":"ci","scopes":["a","b"]})",
            R"({"name":"ci","scopes":["a","b"],"expires_in":"never"})"},
       }) {
    ASSERT_TRUE(f.call("personal_token_create", c.args).ok) << c.args;
    EXPECT_EQ(f.last().body, c.body);
    // Personal token creation always uses the account token, even though the default configuration
    // has an active team.
    EXPECT_EQ(f.last().bearer(), "acct");
  }
}

}  // namespace
}  // namespace ferrows::test
