// The team, domain and personal records: what each reply reads as and how the
// page receives it, with the cases where the records differ from one another
// (required keys, text versus text-or-null, integer versus number, list keys
// and the two-shaped replies).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/domain_records.hpp"
#include "api/personal_records.hpp"
#include "api/records.hpp"
#include "api/team_records.hpp"

namespace ferrows::api {
namespace {

using Reader = std::function<std::string(std::string_view)>;

// The page's text of the record, or the error's message.
template <class T>
std::string page(std::string_view body) {
  // read_reply yields either the record or an error. A record is written back out as the page
  // receives it, so every case compares against that written form and not against the reply's own
  // text.
  auto r = read_reply<T>(body);
  return r ? to_page_text(*r) : "error: " + r.error().full_text();
}

// An envelope as its command hands it on: the list alone.
template <class E, auto list>
std::string inner(std::string_view body) {
  // list points to the envelope's member that holds the list. Only that member is written, so
  // other envelope keys, such as a total, never reach the page.
  auto r = read_reply<E>(body);
  return r ? to_page_text((*r).*list) : "error: " + r.error().full_text();
}

// For replies that accept more than one shape, a named reading function is used instead of
// read_reply. The writing and the error text work as in page.
template <auto reader>
std::string shaped(std::string_view body) {
  auto r = reader(body);
  return r ? to_page_text(*r) : "error: " + r.error().full_text();
}

// read takes the reply body and returns the page text or the error text, so instantiations of
// page, inner and shaped all fit it.
struct Case {
  const char* what;
  Reader read;
  std::string body;
  // The page's text; or "error: " and the start of the message, which then
  // goes on with " at line L column C".
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = c.read(c.body);
    // An error's full text ends with the position where parsing stopped, which depends on the
    // body. Only the message and the " at line " that follows it are compared; any other
    // expectation must match exactly.
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected + " at line ")) << c.what << "\n  body: " << c.body << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what << "\n  body: " << c.body;
    }
  }
}

// This is a team read from a reply holding only its id. Texts default to empty, seatCount to 0 and
// the optional fields to null, all written in camelCase and in this order.
const std::string kEmptyTeam =
    R"({"id":"t1","name":"","description":null,"slug":null,"ownerId":null,"billingPlanCode":null,"seatCount":0,)"
    R"("status":"","trialEndsAt":null,"graceEndsAt":null,"billingEmail":null,"createdAt":null})";

// Team records accept each key in camelCase or snake_case. Both spellings at once are a duplicate,
// reported under the camelCase name, and a whole number written with a decimal point is refused
// for an integer field.
TEST(TeamRecords, ReadAndWritten) {
  // Each inner instantiation is taken by address so that it can sit in a Case as its Reader. The
  // list member chosen decides what reaches the page.
  auto teams = &inner<TeamListResp, &TeamListResp::teams>;
  auto members = &inner<MembersListResp, &MembersListResp::members>;
  auto tokens = &inner<TokensListResp, &TokensListResp::tokens>;
  auto events = &inner<AuditListResp, &AuditListResp::events>;
  auto active = &inner<TeamActiveFerrowsResp, &TeamActiveFerrowsResp::ferrows>;
  // An absent teams key gives an empty list, while an explicit null is refused. An array is read
  // as the envelope's fields in order, so [] gives an empty list and a bare array of records
  // fails, because its first element is not a list. Summaries refuse a null slug, although a full
  // Team keeps one. Audit ids are signed 64-bit: -0 is read as the float -0.0 and refused, and
  // 9223372036854775808 is one past the largest value.
  run({
      {"team: every field, null slug kept", &page<Team>, R"({"id":"t1","slug":null})", kEmptyTeam},
      {"team: snake_case plan", &page<Team>, R"({"id":"t1","billing_plan_code":"team","seat_count":4})",
       R"({"id":"t1","name":"","description":null,"slug":null,"ownerId":null,"billingPlanCode":"team","seatCount":4,)"
       R"("status":"","trialEndsAt":null,"graceEndsAt":null,"billingEmail":null,"createdAt":null})"},
      {"team: wrapped in data", &page<Team>, R"({"data":{"id":"t1"}})", "error: missing field `id`"},
      {"team: seats as 3.0", &page<Team>, R"({"id":"t1","seatCount":3.0})",
       "error: invalid type: floating point `3.0`, expected i64"},
      {"team: seats under both keys", &page<Team>, R"({"id":"t1","seatCount":3,"seat_count":3})",
       "error: duplicate field `seatCount`"},
      {"team list: absent list", teams, "{}", "[]"},
      {"team list: empty beside other keys", teams, R"({"teams":[],"total":0})", "[]"},
      {"team list: array form without the list", teams, "[]", "[]"},
      {"team list: null list", teams, R"({"teams":null})", "error: invalid type: null, expected a sequence"},
      {"team list: bare array", teams, R"([{"id":"a","name":"A"}])", "error: invalid type: map, expected a sequence"},
      {"team list: summary", teams, R"({"teams":[{"id":"a","name":"A","member_count":2,"role":"owner"}]})",
       R"([{"id":"a","name":"A","slug":"","role":"owner","billingPlanCode":"","status":"","memberCount":2,)"
       R"("seatCount":0,"createdAt":null}])"},
      {"team list: one entry without a name", teams, R"({"teams":[{"id":"a","name":"A"},{"id":"b"}]})",
       "error: missing field `name`"},
      {"team list: summary slug is a text", teams, R"({"teams":[{"id":"a","name":"A","slug":null}]})",
       "error: invalid type: null, expected a string"},
      {"members: user_id alone", members, R"({"members":[{"user_id":"u1"}]})",
       R"([{"id":"","userId":"u1","teamId":"","role":"","status":"","email":"","firstName":null,"lastName":null,)"
       R"("joinedAt":null,"lastLoginAt":null}])"},
      {"members: no user id", members, R"({"members":[{"id":"m1"}]})", "error: missing field `userId`"},
      {"invitation: id required", &page<Invitation>, R"({"email":"a@b.c"})", "error: missing field `id`"},
      {"tokens: scopes absent", tokens, R"({"tokens":[{"id":"k"}]})",
       R"([{"id":"k","prefix":"","name":"","scopes":[],"createdAt":null,"expiresAt":null,"revokedAt":null,)"
       R"("lastUsedAt":null}])"},
      {"tokens: scopes null", tokens, R"({"tokens":[{"id":"k","scopes":null}]})",
       "error: invalid type: null, expected a sequence"},
      {"created token: no secret, own field order", &page<CreatedToken>, R"({"created_at":"c","expires_at":"e"})",
       R"({"id":"","prefix":"","name":"","scopes":[],"token":"","expiresAt":"e","createdAt":"c"})"},
      {"audit: numeric id", events, R"({"events":[{"id":42,"actor_type":"user"}]})",
       R"([{"id":42,"teamId":"","actorUserId":null,"actorType":"user","action":"","targetType":null,)"
       R"("targetId":null,"ipAddress":null,"occurredAt":null}])"},
      {"audit: negative id", events, R"({"events":[{"id":-5}]})",
       R"([{"id":-5,"teamId":"","actorUserId":null,"actorType":"","action":"","targetType":null,)"
       R"("targetId":null,"ipAddress":null,"occurredAt":null}])"},
      {"audit: textual id", events, R"({"events":[{"id":"42"}]})",
       "error: invalid type: string \"42\", expected i64"},
      {"audit: -0", events, R"({"events":[{"id":-0}]})", "error: invalid type: floating point `-0.0`, expected i64"},
      {"audit: beyond i64", events, R"({"events":[{"id":9223372036854775808}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"audit: no id", events, R"({"events":[{"action":"x"}]})", "error: missing field `id`"},
      {"active ferrows: list required", active, "{}", "error: missing field `ferrows`"},
      {"active ferrows: empty", active, R"({"ferrows":[]})", "[]"},
      {"active ferrows: a member's ferrow", active,
       R"({"ferrows":[{"id":"f","url":"https://a.b","created_by_email":"e","last_heartbeat":"h"}]})",
       R"([{"id":"f","url":"https://a.b","protocol":"","startedAt":null,"lastHeartbeat":"h","userId":"",)"
       R"("createdByEmail":"e","createdByName":""}])"},
  });
}

// Billing fields mix spellings freely, but one field under both names is a duplicate. An integer
// field refuses null rather than falling back to 0. A role change reply with only unknown keys
// reads as two empty texts, yet a null role is refused.
TEST(TeamRecords, BillingSeatsAndRoleChange) {
  run({
      {"billing: status only", &page<BillingStatus>, R"({"status":"active"})",
       R"({"planCode":"","status":"active","currentPeriodEnd":null,"nextInvoiceEstimateCents":0,"seatCount":0,)"
       R"("seatsUsed":0,"cancelAtPeriodEnd":false,"graceEndsAt":null,"trialEndsAt":null,"stripeCustomerId":""})"},
      {"billing: mixed spellings", &page<BillingStatus>,
       R"({"seat_count":5,"seatsUsed":3,"cancel_at_period_end":true,"stripe_customer_id":"cus"})",
       R"({"planCode":"","status":"","currentPeriodEnd":null,"nextInvoiceEstimateCents":0,"seatCount":5,)"
       R"("seatsUsed":3,"cancelAtPeriodEnd":true,"graceEndsAt":null,"trialEndsAt":null,"stripeCustomerId":"cus"})"},
      {"billing: seats twice", &page<BillingStatus>, R"({"seatCount":1,"seat_count":2})",
       "error: duplicate field `seatCount`"},
      {"billing: null estimate", &page<BillingStatus>, R"({"nextInvoiceEstimateCents":null})",
       "error: invalid type: null, expected i64"},
      {"seats: result", &page<SeatUpdateResult>, R"({"previous_count":3,"seatCount":5})",
       R"({"previousCount":3,"seatCount":5})"},
      {"role change: other keys only", &page<RoleChangeResp>, R"({"ok":true})", R"({"status":"","role":""})"},
      {"role change: null role", &page<RoleChangeResp>, R"({"role":null})", "error: invalid type: null, expected a string"},
  });
}

// Team and personal domains differ on ssl state: the team record needs a text, while the personal
// one allows null. Keys must match a spelling exactly, so a capitalised or hyphenated key is
// ignored as unknown and the field keeps its default. When no shape of an untagged reply fits,
// only the enum's name is reported, not the field that failed.
TEST(DomainRecords, TeamAndPersonalDiffer) {
  run({
      {"subdomain: only the label", &page<Subdomain>, R"({"subdomain":"blue"})",
       R"({"subdomain":"blue","reservedAt":null,"reservedBy":null})"},
      {"subdomain: snake_case time", &page<Subdomain>, R"({"subdomain":"blue","reserved_at":"t"})",
       R"({"subdomain":"blue","reservedAt":"t","reservedBy":null})"},
      {"team domain: no provider", &page<CustomDomain>, R"({"id":"d1","cname_target":"c"})",
       R"({"id":"d1","domain":"","status":"","verificationStatus":"","cnameTarget":"c","provider":"","sslStatus":"",)"
       R"("createdAt":null,"verifiedAt":null,"lastCheckAt":null})"},
      {"team domain: ssl state is a text", &page<CustomDomain>, R"({"sslStatus":null})",
       "error: invalid type: null, expected a string"},
      {"personal domain: ssl state may be null", &page<PersonalCustomDomain>, R"({"sslStatus":null,"full_domain":"f"})",
       R"({"id":"","domain":"","fullDomain":"f","status":"","verificationMethod":null,"verificationRecord":null,)"
       R"("verificationToken":null,"cnameTarget":null,"sslStatus":null,"verifiedAt":null,"expiresAt":null,)"
       R"("createdAt":null})"},
      {"personal subdomain: primary is a boolean", &shaped<&read_subdomains_list_resp>,
       R"([{"id":"s","isPrimary":"yes"}])", "error: data did not match any variant of untagged enum SubdomainsListResp"},
      {"keys match exactly", &page<Subdomain>, R"({"Subdomain":"x","reserved-at":"y"})",
       R"({"subdomain":"","reservedAt":null,"reservedBy":null})"},
  });
}

// Each team list reader first tries a bare array, then an object with a list key. An object
// without that key reads as empty, and an empty body fails both. domains and custom_domains name
// the same field, so giving both is a duplicate, while customDomains is also read.
TEST(DomainRecords, TeamListsTryTheBareArrayThenTheEnvelope) {
  auto subdomains = &shaped<&read_team_subdomains>;
  auto domains = &shaped<&read_team_custom_domains>;
  const std::string one = R"([{"subdomain":"a","reservedAt":null,"reservedBy":null}])";
  run({
      {"bare array", subdomains, R"([{"subdomain":"a"}])", one},
      {"envelope", subdomains, R"({"subdomains":[{"subdomain":"a"}]})", one},
      {"empty object", subdomains, "{}", "[]"},
      {"other keys only", subdomains, R"({"items":[1]})", "[]"},
      {"empty body", subdomains, "", "error: EOF while parsing a value"},
      // The element's own fault is not reported: the envelope reading's is.
      {"bad element", subdomains, R"([{"subdomain":1}])", "error: invalid type: map, expected a sequence"},
      {"customDomains", domains, R"({"customDomains":[{"id":"d"}]})",
       R"([{"id":"d","domain":"","status":"","verificationStatus":"","cnameTarget":"","provider":"","sslStatus":"",)"
       R"("createdAt":null,"verifiedAt":null,"lastCheckAt":null}])"},
      {"two list keys", domains, R"({"domains":[],"custom_domains":[]})", "error: duplicate field `domains`"},
      {"no list key", domains, R"({"count":0})", "[]"},
  });
}

// Personal replies come either bare or under data, and a list under any other key fails every
// variant. A single domain prefers a readable data object over the outer fields. When data cannot
// be read as a record, it is skipped as an unknown key and the outer object is read instead.
TEST(DomainRecords, PersonalRepliesOfTwoShapes) {
  auto subdomains = &shaped<&read_subdomains_list_resp>;
  auto domains = &shaped<&read_custom_domains_list_resp>;
  auto domain = &shaped<&read_domain_resp>;
  const std::string sub =
      R"([{"id":"s","subdomain":"blue","baseDomain":"ferrows.dev","domainType":null,"status":"","isPrimary":true,)"
      R"("lastActiveAt":null,"graceEndsAt":null,"createdAt":null}])";
  // pd is the written form of a personal domain with only its id set, and %s marks where with_id
  // puts the id.
  const std::string pd = R"({"id":"%s","domain":"","fullDomain":null,"status":"","verificationMethod":null,)"
                         R"("verificationRecord":null,"verificationToken":null,"cnameTarget":null,"sslStatus":null,)"
                         R"("verifiedAt":null,"expiresAt":null,"createdAt":null})";
  auto with_id = [&](std::string id) {
    std::string out = pd;
    // This replaces the two characters of the first %s with the id, so "in" gives "id":"in".
    return out.replace(out.find("%s"), 2, id);
  };
  run({
      {"bare list", subdomains, R"([{"id":"s","subdomain":"blue","base_domain":"ferrows.dev","is_primary":true}])",
       sub},
      {"list under data", subdomains,
       R"({"data":[{"id":"s","subdomain":"blue","baseDomain":"ferrows.dev","isPrimary":true}]})", sub},
      {"list under another key", subdomains, R"({"items":[]})",
       "error: data did not match any variant of untagged enum SubdomainsListResp"},
      {"empty data", domains, R"({"data":[]})", "[]"},
      {"empty list", domains, "[]", "[]"},
      {"domain list without data", domains, "{}",
       "error: data did not match any variant of untagged enum CustomDomainsListResp"},
      {"record under data", domain, R"({"data":{"id":"in"}})", with_id("in")},
      {"bare record", domain, R"({"id":"bare"})", with_id("bare")},
      {"data wins over outer fields", domain, R"({"data":{"id":"in"},"id":"out"})", with_id("in")},
      {"unreadable data is an unknown key", domain, R"({"data":"text","id":"out"})", with_id("out")},
      {"a string alone", domain, R"("text")", "error: data did not match any variant of untagged enum DomainResp"},
  });
}

// Personal records follow the same spelling rules. Whole numbers are accepted where fractional
// ones are due and are written with .0, so 3 becomes 3.0. Fractional values are refused for
// integer fields even when whole, like 10.0. The usage envelope needs its data object and refuses
// null. Personal tokens come only as a bare array, and a created token without a secret reads with
// an empty token.
TEST(PersonalRecords, ReadAndWritten) {
  auto usage = &inner<UsageEnvelope, &UsageEnvelope::data>;
  auto ferrows = &inner<PersonalActiveFerrowsResp, &PersonalActiveFerrowsResp::ferrows>;
  const std::string zero_usage =
      R"({"bandwidthUsedGb":0.0,"bandwidthLimitGb":0,"bandwidthPercent":0.0,"bandwidthRemainingGb":0.0,)"
      R"("periodStart":null,"periodEnd":null,"ferrowsActive":0,"ferrowsMax":0,"requestsToday":0,)"
      R"("requestsRejectedToday":0,"planCode":"","planName":"","rpsLimit":0,"currentRps":0.0})";
  run({
      {"profile: empty", &page<PersonalProfile>, "{}",
       R"({"id":"","email":"","firstName":null,"lastName":null,"currentPlan":"","isAdmin":false})"},
      {"profile: admin null", &page<PersonalProfile>, R"({"isAdmin":null})",
       "error: invalid type: null, expected a boolean"},
      {"profile: admin as text", &page<PersonalProfile>, R"({"is_admin":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {"profile: name twice", &page<PersonalProfile>, R"({"firstName":"a","first_name":"b"})",
       "error: duplicate field `firstName`"},
      {"usage: empty summary", usage, R"({"data":{}})", zero_usage},
      {"usage: summary at the top", usage, R"({"planCode":"free"})", "error: missing field `data`"},
      {"usage: data null", usage, R"({"data":null})", "error: invalid type: null, expected struct PersonalUsageSummary"},
      {"usage: fractional limit", usage, R"({"data":{"bandwidthLimitGb":50.5}})",
       "error: invalid type: floating point `50.5`, expected i64"},
      {"usage: 10.0 as a count", usage, R"({"data":{"ferrows_max":10.0}})",
       "error: invalid type: floating point `10.0`, expected i64"},
      {"usage: integers where numbers are due", usage,
       R"({"data":{"bandwidth_used_gb":3,"currentRps":0,"bandwidthPercent":12.5,"rps_limit":20}})",
       R"({"bandwidthUsedGb":3.0,"bandwidthLimitGb":0,"bandwidthPercent":12.5,"bandwidthRemainingGb":0.0,)"
       R"("periodStart":null,"periodEnd":null,"ferrowsActive":0,"ferrowsMax":0,"requestsToday":0,)"
       R"("requestsRejectedToday":0,"planCode":"","planName":"","rpsLimit":20,"currentRps":0.0})"},
      {"tokens: bare array", &page<std::vector<PersonalToken>>, R"([{"id":"p","last_used_at":"l"}])",
       R"([{"id":"p","name":"","prefix":"","scopes":[],"lastUsedAt":"l","expiresAt":null,"createdAt":null}])"},
      {"tokens: wrapped", &page<std::vector<PersonalToken>>, R"({"tokens":[]})",
       "error: invalid type: map, expected a sequence"},
      {"tokens: scopes null", &page<std::vector<PersonalToken>>, R"([{"scopes":null}])",
       "error: invalid type: null, expected a sequence"},
      {"created token: no secret", &page<CreatedPersonalToken>, R"({"id":"p"})",
       R"({"id":"p","name":"","token":"","prefix":"","scopes":[],"expiresAt":null,"createdAt":null})"},
      {"ferrows: empty list, other keys", ferrows, R"({"ferrows":[],"count":0})", "[]"},
      {"ferrows: list required", ferrows, "{}", "error: missing field `ferrows`"},
      {"ferrows: null list", ferrows, R"({"ferrows":null})", "error: invalid type: null, expected a sequence"},
      {"ferrows: bare array", ferrows, R"([{"id":"f"}])", "error: invalid type: map, expected a sequence"},
  });
}

// Request bodies are written in field order. Empty texts and lists are written, while unset
// optional fields are left out entirely, and the largest 32-bit unsigned value, 4294967295, is
// written in full.
TEST(RequestBodies, KeysInOrderAndOptionalKeysLeftOut) {
  EXPECT_EQ(to_page_text(CreateTeamReq{"Ops", ""}), R"({"name":"Ops","slug":""})");
  EXPECT_EQ(to_page_text(UpdateSeatsReq{4294967295u}), R"({"seat_count":4294967295})");
  EXPECT_EQ(to_page_text(CreatePersonalTokenReq{"ci", std::nullopt, std::nullopt}), R"({"name":"ci"})");
  EXPECT_EQ(to_page_text(CreatePersonalTokenReq{"ci", std::vector<std::string>{}, ""}),
            R"({"name":"ci","scopes":[],"expires_in":""})");
  EXPECT_EQ(to_page_text(CreatePersonalTokenReq{"ci", std::nullopt, "30d"}), R"({"name":"ci","expires_in":"30d"})");
}

}  // namespace
}  // namespace ferrows::api
