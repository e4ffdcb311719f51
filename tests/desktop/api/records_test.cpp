/*
 * Checks how api::read_reply, api::read_untagged and api::to_page_text read and write JSON, using
 * small test records and the account records. Each test record is described by a json::Record
 * specialization that lists its JSON keys, any second spelling added with alias, and whether an
 * absent key takes a default through or_default. The helpers read_as, domain_resp and list_resp
 * turn a body into one string: the record written back as JSON, or the full error text with its
 * position. Each table row compares only that string. A last test pins which characters the writer
 * escapes and how it prints doubles.
 */
#include "api/records.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "api/auth_records.hpp"

namespace ferrows {
namespace {

// Small records with the shapes the reply rules are about.
struct Summary {
  // slug is a plain string. An absent slug reads as empty text, but a null slug is refused as the
  // wrong type.
  std::string id, name, slug;
};
struct Team {
  std::string id;
  // An optional field: both null and absence read as empty, and the writer puts null back in
  // either case.
  std::optional<std::string> slug;
};
struct Seats {
  // Read from either seatCount or seat_count. The rows show that 3.0 is refused here as floating
  // point.
  std::int64_t seat_count = 0;
};
struct Event {
  // The only key is id, matched case-sensitively. The rows use it for integer edge cases, nesting
  // depth and trailing text.
  std::int64_t id = 0;
};
// Besides an object, a Probe can be read from a JSON array whose elements follow the field order.
struct Probe {
  std::string kind;
  std::string user_id;
  std::vector<std::string> tags;
};
// Its teams key has a default, so both {} and [] read as an empty list. [[...]] is the array form,
// whose only element is the list.
struct TeamList {
  std::vector<Summary> teams;
};
// Unlike TeamList, the list key has no default, so a body without ferrows fails.
struct ActiveList {
  std::vector<Summary> ferrows;
};
struct DomainEnvelope {
  Team data;
};
struct ListEnvelope {
  std::vector<Team> data;
};
// Built from whichever shape read_untagged matched: the {"data":...} envelope or a bare Team. Both
// constructors keep only the team.
struct DomainResp {
  Team team;
  explicit DomainResp(DomainEnvelope e) : team(std::move(e.data)) {}
  explicit DomainResp(Team t) : team(std::move(t)) {}
};
// Built from either a bare array of teams or a {"data":[...]} envelope. Either way, the teams are
// moved in.
struct ListResp {
  std::vector<Team> teams;
  explicit ListResp(ListEnvelope e) : teams(std::move(e.data)) {}
  explicit ListResp(std::vector<Team> t) : teams(std::move(t)) {}
};

}  // namespace

namespace json {
// The name shows up in error texts such as "expected struct Probe". The field order is both the
// array-form order and the order in which keys are written.
template <> struct Record<Summary> {
  static constexpr std::string_view name = "TeamSummary";
  static constexpr std::tuple fields{field("id", &Summary::id), field("name", &Summary::name),
                                     field("slug", &Summary::slug).or_default()};
};
template <> struct Record<Team> {
  static constexpr std::string_view name = "Team";
  static constexpr std::tuple fields{field("id", &Team::id), field("slug", &Team::slug)};
};
template <> struct Record<Seats> {
  static constexpr std::string_view name = "Seats";
  // alias adds seat_count as a second spelling of the same key, so giving both in one body counts
  // as a duplicate. Output always uses seatCount.
  static constexpr std::tuple fields{field("seatCount", &Seats::seat_count).alias("seat_count").or_default()};
};
template <> struct Record<Event> {
  static constexpr std::string_view name = "AuditEvent";
  static constexpr std::tuple fields{field("id", &Event::id)};
};
template <> struct Record<Probe> {
  static constexpr std::string_view name = "Probe";
  // userId has no default while kind and tags do. So the array ["k"] fails on length rather than
  // defaulting the missing elements.
  static constexpr std::tuple fields{field("kind", &Probe::kind).or_default(),
                                     field("userId", &Probe::user_id).alias("user_id"),
                                     field("tags", &Probe::tags).or_default()};
};
template <> struct Record<TeamList> {
  static constexpr std::string_view name = "TeamListResp";
  static constexpr std::tuple fields{field("teams", &TeamList::teams).or_default()};
};
template <> struct Record<ActiveList> {
  static constexpr std::string_view name = "TeamActiveFerrowsResp";
  static constexpr std::tuple fields{field("ferrows", &ActiveList::ferrows)};
};
template <> struct Record<DomainEnvelope> {
  static constexpr std::string_view name = "DomainEnvelope";
  static constexpr std::tuple fields{field("data", &DomainEnvelope::data)};
};
template <> struct Record<ListEnvelope> {
  static constexpr std::string_view name = "ListEnvelope";
  static constexpr std::tuple fields{field("data", &ListEnvelope::data)};
};
}  // namespace json

namespace {

using api::Form;
using api::Shape;

// Returns the record re-serialized as page JSON on success, or the error's full text with line and
// column on failure. This lets every row compare a single string.
template <class T>
std::string read_as(std::string_view body) {
  auto r = api::read_reply<T>(body);
  return r ? api::to_page_text(*r) : r.error().full_text();
}

std::string domain_resp(std::string_view body) {
  // The shapes are tried in the order listed. object_only stops the envelope from matching the
  // array [{"id":"d"}]. The bare Team's array form then needs a string first, so that body matches
  // neither shape and fails with the name given here.
  auto r = api::read_untagged<DomainResp, Shape<DomainEnvelope, Form::object_only>, Shape<Team>>(body, "DomainResp");
  return r ? api::to_page_text(r->team) : r.error().full_text();
}
std::string list_resp(std::string_view body) {
  // A bare array is tried first, then the envelope as an object only. So {} fails: it is not an
  // array, and the envelope needs its data key.
  auto r = api::read_untagged<ListResp, Shape<std::vector<Team>>, Shape<ListEnvelope, Form::object_only>>(
      body, "SubdomainsListResp");
  return r ? api::to_page_text(r->teams) : r.error().full_text();
}

// One table row. read can be any of the helpers above, so one loop covers both plain and untagged
// reads.
struct Case {
  std::string_view what;
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string_view expected;  // the page's JSON, or the failure with its position
};

// Error positions point at the last character read. For example, {"id":5} fails at column 7, the 5
// itself.
TEST(ApiRecords, ReadingRules) {
  // Each read_as<T> instance is a plain function, which converts into Case's std::function.
  const auto summary = read_as<Summary>;
  const auto team = read_as<Team>;
  const auto seats = read_as<Seats>;
  const auto event = read_as<Event>;
  const auto probe = read_as<Probe>;
  const auto teams = read_as<TeamList>;
  const auto active = read_as<ActiveList>;
  // Skipped unknown values still count toward the depth limit. The prefix {"x": is 5 characters,
  // and one object plus 127 arrays make 128 levels. That fails at column 132, the 127th bracket,
  // while 120 brackets read fine. -0 and 1e3 count as floating point, so an i64 field refuses
  // them.
  const std::vector<Case> cases = {
      {"absent text takes its default", summary, R"({"id":"1","name":"n"})", R"({"id":"1","name":"n","slug":""})"},
      {"null text is refused", summary, R"({"id":"1","name":"n","slug":null})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"null is the value of an optional text", team, R"({"id":"1","slug":null})", R"({"id":"1","slug":null})"},
      {"absent optional is written as null", team, R"({"id":"1"})", R"({"id":"1","slug":null})"},
      {"number where a text is due", team, R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"integer field refuses 3.0", seats, R"({"seatCount":3.0})",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 16"},
      {"integer field reads 3", seats, R"({"seatCount":3})", R"({"seatCount":3})"},
      {"snake_case form of a key", seats, R"({"seat_count":4})", R"({"seatCount":4})"},
      {"both forms of one key", seats, R"({"seatCount":3,"seat_count":3})",
       "duplicate field `seatCount` at line 1 column 27"},
      {"second occurrence after null", team, R"({"id":"1","slug":null,"slug":"s"})",
       "duplicate field `slug` at line 1 column 28"},
      {"key differing in case is unknown", event, R"({"ID":1})", "missing field `id` at line 1 column 8"},
      {"unknown key with deep nesting skipped", event,
       std::string(R"({"x":)") + std::string(120, '[') + std::string(120, ']') + R"(,"id":1})", R"({"id":1})"},
      {"unknown key nested 128 deep", event,
       std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + R"(,"id":1})",
       "recursion limit exceeded at line 1 column 132"},
      {"-0 is floating point", event, R"({"id":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8"},
      {"negative integer", event, R"({"id":-5})", R"({"id":-5})"},
      {"above i64", event, R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"string where an integer is due", event, R"({"id":"17"})",
       "invalid type: string \"17\", expected i64 at line 1 column 10"},
      {"1e3 is not an integer", event, R"({"id":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 9"},
      {"array form", probe, R"(["k","u",["t"]])", R"({"kind":"k","userId":"u","tags":["t"]})"},
      {"array form too short for a required field", probe, R"(["k"])",
       "invalid length 1, expected struct Probe with 3 elements at line 1 column 5"},
      {"array form too long", probe, R"(["k","u",[],1])", "trailing characters at line 1 column 13"},
      {"neither object nor array", probe, R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"empty list of text written as []", probe, R"({"userId":"u"})", R"({"kind":"","userId":"u","tags":[]})"},
      {"envelope {} is the empty list", teams, "{}", R"({"teams":[]})"},
      {"envelope [] is the empty list", teams, "[]", R"({"teams":[]})"},
      {"envelope [[...]] carries the list", teams, R"([[{"id":"1","name":"n"}]])",
       R"({"teams":[{"id":"1","name":"n","slug":""}]})"},
      {"null list is refused", teams, R"({"teams":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"bare array of records is not an envelope", teams, R"([{"id":"1","name":"n"}])",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"one bad element spoils the list", teams, R"({"teams":[{"id":"1","name":"n"},{"id":"2"}]})",
       "missing field `name` at line 1 column 42"},
      {"list key given twice", teams, R"({"teams":[],"teams":[]})", "duplicate field `teams` at line 1 column 19"},
      {"required list key missing", active, R"({"other":1})", "missing field `ferrows` at line 1 column 11"},
      {"trailing newline", event, "{\"id\":1}\n", R"({"id":1})"},
      {"second value after the first", event, R"({"id":1} {"id":2})", "trailing characters at line 1 column 10"},
      {"empty body", event, "", "EOF while parsing a value at line 1 column 0"},
      {"untagged: envelope", domain_resp, R"({"data":{"id":"d"}})", R"({"id":"d","slug":null})"},
      {"untagged: bare record", domain_resp, R"({"id":"d"})", R"({"id":"d","slug":null})"},
      {"untagged: array form only as a bare record", domain_resp, R"([{"id":"d"}])",
       "data did not match any variant of untagged enum DomainResp at line 1 column 12"},
      {"untagged: neither shape", domain_resp, " {\"x\":1} \n",
       "data did not match any variant of untagged enum DomainResp at line 1 column 8"},
      {"untagged list: bare array", list_resp, R"([{"id":"a"}])", R"([{"id":"a","slug":null}])"},
      {"untagged list: envelope", list_resp, R"({"data":[{"id":"a"}]})", R"([{"id":"a","slug":null}])"},
      {"untagged list: data required", list_resp, R"({})",
       "data did not match any variant of untagged enum SubdomainsListResp at line 1 column 2"},
      {"untagged: malformed JSON", list_resp, R"([)", "EOF while parsing a list at line 1 column 1"},
  };
  // c.what is streamed so that a failing row names itself. EXPECT_EQ keeps going, so every row is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.what;
}

// The account records accept snake_case, PascalCase and, for some keys, a third spelling. Unknown
// keys such as extra are skipped. Output always uses the first spelling, and giving two spellings
// of one key is a duplicate.
TEST(ApiRecords, AccountRecordsReadAndWrite) {
  const std::vector<Case> cases = {
      {"profile in snake_case", read_as<api::UserProfile>,
       R"({"user_id":"u","id":"i","email":"a@b","first_name":"A","last_name":null,"extra":[1]})",
       R"({"userId":"u","id":"i","email":"a@b","firstName":"A","lastName":null})"},
      {"profile empty", read_as<api::UserProfile>, "{}",
       R"({"userId":null,"id":null,"email":"","firstName":null,"lastName":null})"},
      {"profile both forms", read_as<api::UserProfile>, R"({"userId":"a","user_id":"b"})",
       "duplicate field `userId` at line 1 column 23"},
      {"validate without valid", read_as<api::ApiValidateResponse>, R"({"plan":null})",
       "missing field `valid` at line 1 column 13"},
      {"plan in PascalCase", read_as<api::ApiValidateResponse>,
       R"({"valid":true,"plan":{"PlanCode":"pro","PlanName":"Pro","RPSLimit":null,"MaxFerrows":0,)"
       R"("BandwidthGBMonth":5,"SupportsHTTP":true,"SupportsTCP":false,"SupportsUDP":true,"SupportsSMTP":false,"DomainType":"custom"}})",
       R"({"valid":true,"plan":{"PlanCode":"pro","PlanName":"Pro","RPSLimit":null,"MaxFerrows":0,)"
       R"("BandwidthGBMonth":5,"SupportsHTTP":true,"SupportsTCP":false,"SupportsUDP":true,"SupportsSMTP":false,"DomainType":"custom"}})"},
      {"plan in snake_case and the third form", read_as<api::ApiPlanInfo>,
       R"({"plan_code":"c","rps_limit":7,"bandwidth_gb_monthly":9,"supports_smtp":true,"domain_type":"d"})",
       R"({"PlanCode":"c","PlanName":"","RPSLimit":7,"MaxFerrows":null,"BandwidthGBMonth":9,)"
       R"("SupportsHTTP":false,"SupportsTCP":false,"SupportsUDP":false,"SupportsSMTP":true,"DomainType":"d"})"},
      {"plan with both forms", read_as<api::ApiPlanInfo>, R"({"PlanCode":"a","plan_code":"b"})",
       "duplicate field `PlanCode` at line 1 column 27"},
      {"exchange without token", read_as<api::OAuthExchangeResponse>, R"({"email":"e"})",
       "missing field `token` at line 1 column 13"},
      {"exchange user id under its third form", read_as<api::OAuthExchangeResponse>,
       R"({"token":"t","userId":"a","_user_id":"b"})", "duplicate field `_user_id` at line 1 column 36"},
  };
  // Same loop as in ReadingRules, with each row naming itself on failure.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.what;

  // Positional aggregate values follow ApiPlanInfo's member order. PlanResult::from writes them
  // under camelCase keys and adds valid set to true.
  api::ApiPlanInfo plan{"pro", "Pro", std::nullopt, 0, 0, true, false, false, true, "sub"};
  EXPECT_EQ(api::to_page_text(api::PlanResult::from(plan)),
            R"({"valid":true,"planCode":"pro","planName":"Pro","rpsLimit":null,"maxFerrows":0,)"
            R"("bandwidthGbMonth":0,"supportsHttp":true,"supportsTcp":false,"supportsUdp":false,)"
            R"("supportsSmtp":true,"domainType":"sub"})");
}

// Only the quote, the backslash and bytes below 0x20 are escaped. The slash, 0x7f and non-ASCII
// bytes pass through unchanged.
TEST(ApiRecords, WriterEscapesOnlyQuotesBackslashesAndControls) {
  api::UserProfile p;
  p.email = std::string("q\"b\\s/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9 ", 17);
  EXPECT_EQ(api::to_page_text(p),
            "{\"userId\":null,\"id\":null,\"email\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xc3\xa9 \","
            "\"firstName\":null,\"lastName\":null}");
  struct Num {
    double v;
  };
  // A whole double is written with its .0, which matches the reader treating 3.0 as floating point
  // and not as an integer.
  EXPECT_EQ(api::write_record(2.0).dump(), "2.0");
  EXPECT_EQ(api::write_record(0.1).dump(), "0.1");
}

}  // namespace
}  // namespace ferrows
