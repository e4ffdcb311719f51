/*
 * Checks the control-message codec (encode_message, decode_message, kind_name, debug_text) by
 * comparing plain strings. The helpers fold success and failure into one string so a single
 * EXPECT_EQ covers both. The tests cover a round trip of one value of each variant alternative and
 * the exact bytes written: payload keys in sorted order, some empty fields left out, strict UTF-8.
 * They also cover lenient reading, error texts by parsing phase, the nesting limit, and debug text
 * that hides credentials.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.hpp"

namespace ferrows::protocol {
namespace {

// Returns the body on success and "error: " plus the full text otherwise, so an unexpected encode
// failure shows up as a readable mismatch rather than a crash.
std::string encoded(const ControlMessage& m) {
  auto body = encode_message(m);
  return body ? *body : "error: " + body.error().full_text();
}

// A body that decodes when an error was expected yields "decoded <kind>", which fails the
// comparison with a readable value.
std::string decode_error(std::string_view body) {
  auto m = decode_message(body);
  return m ? "decoded " + std::string(kind_name(*m)) : m.error().full_text();
}

// Records a non-fatal failure and returns a default ControlMessage, which is a default Auth
// (alternative 0), so the test continues and reports the inequality too.
ControlMessage decoded(std::string_view body) {
  auto m = decode_message(body);
  EXPECT_TRUE(m) << body << ": " << m.error().full_text();
  return m ? *m : ControlMessage{};
}

// Every field holds a distinct non-default value; "tok-user", "pw-secret" and "tok-auth" are the
// ones debug_text must hide.
Auth full_auth() {
  return Auth{"2", "1.5.0", "tok-user", "pw-secret", "linux", "amd64", "cid", "tok-auth", "cv", "osv", "host",
              "Europe/Paris", "10.0.0.2", "team1", "slug", "team_member", "tid"};
}

// One message of every kind, with every field set to a value other than its default.
std::vector<ControlMessage> every_kind() {
  // Element i must be variant alternative i, as checked below; a new alternative must be added
  // here, in its declaration position.
  return {
      full_auth(),
      AuthResp{"2", "3.0", "cid", "", "slug", "Team", "team_member", "admin", "uuid", {"close_ferrow", "x"}},
      ReqFerrow{"0123456789abcdef", "http+https", "h.example", "sub", "user:pw", 65535},
      NewFerrow{"0123456789abcdef", "https://a.example", "https", "refused"},
      ReqProxy{},
      RegProxy{"cid", "uuid"},
      StartProxy{"https://a.example", "203.0.113.9:4000"},
      Ping{-7},
      Pong{INT64_MAX},
      ServerShutdown{30, "maintenance"},
      StopFerrow{"https://a.example", "limit"},
      CloseFerrow{"https://a.example", "closed_by_client"},
      WorkspaceEvent{"kind", nlohmann::json::parse(R"({"b":[1,2.5,null],"a":{"z":true}})"), "team", 1700000000000},
      SubscribeInspector{"https://a.example", "sub"},
      UnsubscribeInspector{"sub"},
      InspectorEvent{"sub", "https://a.example", 5, nlohmann::json::parse(R"({"id":"t1","n":18446744073709551615})")},
      InspectorReport{"https://a.example", 6, nlohmann::json::parse(R"([{"k":"v"},"s",-1])")},
  };
}

// Comparing the count with variant_size_v makes a new alternative missing from every_kind fail
// here.
TEST(ControlMessages, EveryKindRoundTripsInDeclarationOrder) {
  const auto all = every_kind();
  ASSERT_EQ(all.size(), std::variant_size_v<ControlMessage>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    auto body = encode_message(all[i]);
    ASSERT_TRUE(body) << body.error().full_text();
    // rfind at position 0 is a prefix test: the envelope writes "Type" before "Payload".
    EXPECT_EQ(body->rfind(R"({"Type":")" + std::string(kind_name(all[i])) + R"(","Payload":)", 0), 0u) << *body;
    // The payloads carry nested JSON with floats, null and 18446744073709551615, so this also
    // checks JSON values round-trip unchanged.
    EXPECT_EQ(decoded(*body), all[i]) << *body;
  }
}

TEST(ControlMessages, ExactBytesWritten) {
  const std::vector<std::pair<ControlMessage, std::string>> cases = {
      {full_auth(),
       R"({"Type":"Auth","Payload":{"Arch":"amd64","AuthToken":"tok-auth","ClientId":"cid","ClientVersion":"cv",)"
       R"("Hostname":"host","LocalIP":"10.0.0.2","MmVersion":"1.5.0","OS":"linux","OSVersion":"osv",)"
       R"("Password":"pw-secret","PrincipalKind":"team_member","TeamID":"team1","TeamSlug":"slug",)"
       R"("Timezone":"Europe/Paris","TokenID":"tid","User":"tok-user","Version":"2"}})"},
      {Auth{"2", "1.5.0", "u", "", "linux", "amd64", "cid", "t"},
       R"({"Type":"Auth","Payload":{"Arch":"amd64","AuthToken":"t","ClientId":"cid","MmVersion":"1.5.0",)"
       R"("OS":"linux","Password":"","User":"u","Version":"2"}})"},
      {Ping{0}, R"({"Type":"Ping","Payload":{}})"},
      {Ping{-1}, R"({"Type":"Ping","Payload":{"TimestampNs":-1}})"},
      {Pong{5}, R"({"Type":"Pong","Payload":{"TimestampNs":5}})"},
      {ReqProxy{}, R"({"Type":"ReqProxy","Payload":{}})"},
      {CloseFerrow{"u", ""}, R"({"Type":"CloseFerrow","Payload":{"Url":"u"}})"},
      {RegProxy{"c", ""}, R"({"Type":"RegProxy","Payload":{"ClientId":"c"}})"},
      {AuthResp{"2", "3", "c", ""},
       R"({"Type":"AuthResp","Payload":{"ClientId":"c","Error":"","Features":[],"MmVersion":"3","Version":"2"}})"},
      {WorkspaceEvent{"k", nlohmann::json::object(), "t", 1},
       R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","TeamID":"t","TsMs":1}})"},
      {WorkspaceEvent{"k", nullptr, "t", 1}, R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","TeamID":"t","TsMs":1}})"},
      {WorkspaceEvent{"k", nlohmann::json::array(), "t", 1},
       R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","Payload":[],"TeamID":"t","TsMs":1}})"},
      {InspectorReport{"u", 2, nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":5.0}})")},
       R"({"Type":"InspectorReport","Payload":{"FerrowURL":"u","TsMs":2,"Txn":{"a":{"b":5.0,"y":2},"z":1}}})"},
      {StopFerrow{"q\"b\\s\n\x01\xc3\xa9/", "r"},
       "{\"Type\":\"StopFerrow\",\"Payload\":{\"Reason\":\"r\",\"Url\":\"q\\\"b\\\\s\\n\\u0001\xc3\xa9/\"}}"},
  };
  // Each case compares the whole encoded text, so any reordering or extra whitespace fails.
  for (const auto& [message, bytes] : cases) EXPECT_EQ(encoded(message), bytes);
}

// The mirror of the omissions above: a missing optional field reads back as its default, so
// omitted fields round-trip.
TEST(ControlMessages, EmptyOptionalsReadBackAsDefaults) {
  EXPECT_EQ(decoded(R"({"Type":"Ping","Payload":{}})"), ControlMessage(Ping{0}));
  EXPECT_EQ(decoded(R"({"Type":"CloseFerrow","Payload":{"Url":"u"}})"), ControlMessage(CloseFerrow{"u", ""}));
  EXPECT_EQ(decoded(R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","TeamID":"t","TsMs":1}})"),
            ControlMessage(WorkspaceEvent{"k", nullptr, "t", 1}));
  EXPECT_EQ(decoded(R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3","ClientId":"c","Error":""}})"),
            ControlMessage(AuthResp{"2", "3", "c", ""}));
}

// A byte that is not valid UTF-8 makes encoding fail instead of producing an invalid JSON string.
TEST(ControlMessages, InvalidUtf8FailsToEncodeWithTheWritersError) {
  auto body = encode_message(StopFerrow{"u\xff", "r"});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().full_text().find("invalid UTF-8 byte"), std::string::npos) << body.error().full_text();
}

TEST(ControlMessages, LenientReadingOfPayloadsAndEnvelope) {
  // Payload before Type, whitespace everywhere, unknown members in both, a repeated payload key.
  EXPECT_EQ(decoded(" \r\n{ \"Payload\" : { \"Url\" : \"a\", \"x\": [1,{}], \"Url\": \"b\", \"Reason\":\"r\" } ,\n"
                    " \"Other\": null, \"Type\" : \"StopFerrow\" }\n"),
            ControlMessage(StopFerrow{"b", "r"}));
  // Unknown members are skipped even for a kind with no fields.
  EXPECT_EQ(decoded(R"({"Type":"ReqProxy","Payload":{"ignored":1}})"), ControlMessage(ReqProxy{}));
  // 65535 is the largest u16 and is accepted for RemotePort.
  EXPECT_EQ(decoded(R"({"Type":"ReqFerrow","Payload":{"ReqId":"r","Protocol":"p","Hostname":"",)"
                    R"("Subdomain":"","HttpAuth":"","RemotePort":65535}})"),
            ControlMessage(ReqFerrow{"r", "p", "", "", "", 65535}));
  // The largest i64 is accepted, and a null Txn reads back as a JSON null.
  EXPECT_EQ(decoded(R"({"Type":"InspectorEvent","Payload":{"SubID":"s","FerrowURL":"u",)"
                    R"("TsMs":9223372036854775807,"Txn":null}})"),
            ControlMessage(InspectorEvent{"s", "u", INT64_MAX, nullptr}));
}

// The expected text is the complete error string, position included.
struct ErrorCase {
  std::string body;
  std::string error;
};

TEST(ControlMessages, DecodeErrorsInTheOrderTheStepsMeetThem) {
  // A ReqFerrow body cut just before the RemotePort value, so each case appends only the number to
  // test.
  const std::string req = R"({"Type":"ReqFerrow","Payload":{"ReqId":"r","Protocol":"p","Hostname":"h",)"
                          R"("Subdomain":"s","HttpAuth":"","RemotePort":)";
  const std::vector<ErrorCase> cases = {
      // Envelope: positioned.
      {R"({"Type":"Ping"})", "missing field `Payload` at line 1 column 15"},
      {R"({"Type":"ReqProxy"})", "missing field `Payload` at line 1 column 19"},
      {R"({"type":"Ping","Payload":{}})", "missing field `Type` at line 1 column 28"},
      {R"({"Type":"Ping","Type":"Pong","Payload":{}})", "duplicate field `Type` at line 1 column 21"},
      {R"({"Payload":1,"Type":"Ping","Payload":{}})", "duplicate field `Payload` at line 1 column 36"},
      {R"({"Type":5,"Payload":{}})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"(["Ping",{}])", "invalid type: sequence, expected struct Envelope at line 1 column 0"},
      {R"({"Type":"Ping","Payload":{}} x)", "trailing characters at line 1 column 30"},
      {R"({"Type":"Ping","Payload":{})", "EOF while parsing an object at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Kind: only after the whole body was read.
      {R"({"Type":"Nope","Payload":{"a":1}})", "unsupported message type: Nope"},
      {R"({"Type":"ping","Payload":{}})", "unsupported message type: ping"},
      {R"({"Type":"Nope","Payload":{"a":]}})", "expected value at line 1 column 31"},
      // Payload: no position.
      {R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3","ClientId":"c","Error":"","Features":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3","ClientId":"c","Features":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3","ClientId":"c"}})", "missing field `Error`"},
      {R"({"Type":"StopFerrow","Payload":{"Url":"u"}})", "missing field `Reason`"},
      {R"({"Type":"CloseFerrow","Payload":{"Url":"u","Reason":null}})", "invalid type: null, expected a string"},
      {R"({"Type":"Ping","Payload":{"TimestampNs":"1"}})", "invalid type: string \"1\", expected i64"},
      {req + "65536}}", "invalid value: integer `65536`, expected u16"},
      {req + "-1}}", "invalid value: integer `-1`, expected u16"},
      {req + "80.5}}", "invalid type: floating point `80.5`, expected u16"},
      {R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","TeamID":"t","TsMs":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Type":"ServerShutdown","Payload":{"ReconnectInSeconds":"x","Reason":5}})",
       "invalid type: integer `5`, expected a string"},  // "Reason" sorts first
      {R"({"Type":"Ping","Payload":[]})", "invalid type: sequence, expected struct Ping"},
  };
  // The failing body is streamed with the expectation to identify which case broke.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.error) << c.body;

  // A null payload is rejected for every kind, even ReqProxy which has no fields, naming "struct
  // <kind>".
  for (const auto& m : every_kind()) {
    const std::string kind(kind_name(m));
    EXPECT_EQ(decode_error(R"({"Type":")" + kind + R"(","Payload":null})"),
              "invalid type: null, expected struct " + kind);
  }
}

TEST(ControlMessages, NestingOf127LevelsIsReadAnd128Fails) {
  // The envelope and the payload are two levels; the arrays inside "Payload" make the rest.
  auto body = [](int arrays) {
    return R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","TeamID":"t","TsMs":1,"Payload":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  // 125 arrays plus the envelope and payload objects make 127 levels, which still decode.
  auto ok = decode_message(body(125));
  ASSERT_TRUE(ok) << ok.error().full_text();
  const std::string deep = body(126);
  // find gives the 0-based index of the first '['; adding 126 gives the 1-based column of the
  // 126th bracket, the one that reaches level 128.
  const std::size_t column = deep.find('[') + 126;
  EXPECT_EQ(decode_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(column));
}

// The format is "Kind(Struct { field: value, ... })" with snake_case field names; credentials
// appear as <hidden> and their values must not appear anywhere.
TEST(ControlMessages, DebugTextNamesFieldsAndNeverShowsCredentials) {
  const std::string auth = debug_text(full_auth());
  for (const char* secret : {"tok-user", "pw-secret", "tok-auth"}) {
    EXPECT_EQ(auth.find(secret), std::string::npos) << auth;
  }
  EXPECT_EQ(auth,
            R"(Auth(Auth { version: "2", mm_version: "1.5.0", user: <hidden>, password: <hidden>, os: "linux", )"
            R"(arch: "amd64", client_id: "cid", auth_token: <hidden>, client_version: "cv", os_version: "osv", )"
            R"(hostname: "host", timezone: "Europe/Paris", local_ip: "10.0.0.2", team_id: "team1", )"
            R"(team_slug: "slug", principal_kind: "team_member", token_id: "tid" }))");
  // The http_auth field is hidden as well, so "user:hunter2" must not leak.
  const std::string req = debug_text(ReqFerrow{"r", "http", "h", "s", "user:hunter2", 80});
  EXPECT_EQ(req.find("hunter2"), std::string::npos);
  EXPECT_EQ(req, R"(ReqFerrow(ReqFerrow { req_id: "r", protocol: "http", hostname: "h", subdomain: "s", )"
                 R"(http_auth: <hidden>, remote_port: 80 }))");
  // A kind with no fields prints its name without braces.
  EXPECT_EQ(debug_text(ReqProxy{}), "ReqProxy(ReqProxy)");
  // Strings are quoted with an embedded quote escaped, and features print as a bracketed list.
  EXPECT_EQ(debug_text(AuthResp{"2", "3", "c", "", "", "", "", "", "u", {"a", "b\""}}),
            R"(AuthResp(AuthResp { version: "2", mm_version: "3", client_id: "c", error: "", team_slug: "", )"
            R"(team_name: "", principal_kind: "", member_role: "", control_uuid: "u", features: ["a", "b\""] }))");
  // JSON is printed compact with sorted keys, and a newline in a string is shown as \n.
  EXPECT_EQ(debug_text(InspectorEvent{"s\n", "https://x", 3, nlohmann::json::parse(R"({"b":1,"a":[true]})")}),
            R"(InspectorEvent(InspectorEvent { sub_id: "s\n", ferrow_url: "https://x", ts_ms: 3, )"
            R"(txn: {"a":[true],"b":1} }))");
}

}  // namespace
}  // namespace ferrows::protocol
