// The Inspector's HTTP side over real loopback connections: the guards, the
// route table with its headers, HEAD, the status and control endpoints, the
// data API and malformed requests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "inspect/api.hpp"
#include "inspect/guards.hpp"
#include "inspect_harness.hpp"

namespace ferrows::inspect {
namespace {

using test::fetch;
using test::HttpCall;
using test::InspectorHarness;

// split_host_port splits at the last colon, except for a bracketed IPv6 host, which splits after
// its closing bracket. For "::1" the last colon is at index 1, which gives host ":" and port "1".
// A colon at index 0, as in ":80", would leave an empty host, so the whole text stays as the host.
TEST(InspectGuards, HostAndOriginRules) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(split_host_port("[::1]:4041"), (HostPort{"::1", "4041"}));
  EXPECT_EQ(split_host_port("[::1]"), (HostPort{"::1", std::nullopt}));
  // A bracket that is never closed is not treated as IPv6, and no port is split off.
  EXPECT_EQ(split_host_port("[::1"), (HostPort{"[::1", std::nullopt}));
  EXPECT_EQ(split_host_port("::1"), (HostPort{":", "1"}));
  EXPECT_EQ(split_host_port(":80"), (HostPort{":80", std::nullopt}));
  // A trailing colon gives an empty port, which is a value, not nullopt.
  EXPECT_EQ(split_host_port("localhost:"), (HostPort{"localhost", ""}));

  struct HostCase { O host; bool local; };
  for (const auto& c : std::vector<HostCase>{
           {"localhost:4040", true}, {"127.0.0.1", true}, {"[::1]:4041", true}, {"::1", false},
           {"localhost.", false}, {"LOCALHOST:4040", false}, {"127.0.0.2", false}, {"0.0.0.0", false},
           {std::nullopt, false}, {"localhost\x7f", false}, {" localhost", false},
           // Exactly a host and an optional port of digits.
           {"localhost:", true}, {"[::1]:", true}, {"127.0.0.1:4040@evil.example", false},
           {"localhost:80x", false}, {"localhost: 80", false}, {"[::1]x", false}, {"[::1]:4041x", false},
           {"[::1]]:4041", false}}) {
    EXPECT_EQ(host_is_local(c.host), c.local) << c.host.value_or("<none>");
  }

  struct OriginCase { O origin; O host; bool ok; };
  for (const auto& c : std::vector<OriginCase>{
           {std::nullopt, "localhost:4040", true},
           {"http://evil.example\x80", "localhost:4040", true},  // unreadable Origin passes
           {"null", "localhost:4040", false},
           {"http://localhost:4040", "localhost:4040", true},
           {"http://localhost:4040", "127.0.0.1:4040", true},
           {"http://localhost:4040", "localhost:4041", false},
           {"http://localhost:4040", "localhost", false},
           {"http://localhost", "localhost:4040", false},
           {"http://localhost", "[::1]", true},
           {"https://127.0.0.1:4040", "localhost:4040", true},
           {"ftp://localhost:4040", "localhost:4040", false},
           {"http://evil.example:4040", "localhost:4040", false},
           {"http://localhost:4040", "evil.example:4040", false},
           {"http://localhost:4040", std::nullopt, false}}) {
    EXPECT_EQ(origin_is_local(c.origin, c.host), c.ok) << c.origin.value_or("<none>") << " / "
                                                      << c.host.value_or("<none>");
  }
  // self_origin_is_local looks at the Origin alone, with no Host to compare against. A local
  // origin on any port passes, as does a missing one, while "null" and foreign origins fail.
  EXPECT_TRUE(self_origin_is_local("http://localhost:4049"));
  EXPECT_TRUE(self_origin_is_local(std::nullopt));
  EXPECT_FALSE(self_origin_is_local("http://evil.example"));
  EXPECT_FALSE(self_origin_is_local("null"));
}

// A page and static table small enough to show what the router hands over.
InspectorOptions options_with_fake_pages() {
  // Each handler runs host_is_local on its own and answers with a body the tests can recognise, so
  // a row shows which handler the router picked.
  InspectorOptions options;
  options.pages.page = [](const state::ClientState&, const RequestHeaders& req) {
    if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
    Reply r = Reply::text(200, "<html>page</html>");
    r.content_type = "text/html; charset=utf-8";
    return r;
  };
  options.pages.static_file = [](const RequestHeaders& req, std::string_view path) {
    // The only file known is "static/fonts/a.woff2". The lookup is exact and case-sensitive, so
    // any other path, however it is spelled, gets "not found".
    static const std::map<std::string, std::string, std::less<>> files{{"static/fonts/a.woff2", "FONT"}};
    if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
    auto it = files.find("static/" + std::string(path));
    if (it == files.end()) return Reply::text(404, "not found");
    return Reply{200, "application/octet-stream", it->second, {}};
  };
  return options;
}

// The three headers every answer must carry, whatever its status and route.
void expect_common_headers(const test::HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("Content-Security-Policy"), "frame-ancestors 'none'") << what;
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << what;
}

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// Each row is one request and its whole expected answer. Unknown paths and wrong methods get an
// empty 404 or 405. "/" redirects even for an outside Host. The data API ignores Origin. /api/self
// rejects foreign origins and sends CORS back for a local one. The body route rejects any other
// origin. A bad Host is reported before a bad Origin. An absolute-form target is routed by its
// path.
TEST(InspectRoutes, TableOfAnswers) {
  InspectorHarness server(options_with_fake_pages());
  using V = test::http::verb;
  struct Row {
    V method;
    std::string target;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    unsigned status;
    std::string content_type;
    std::string body;  // "*": not compared
    // Rows that expect no Access-Control-Allow-Origin header keep this default, which is compared
    // against header() below.
    std::string cors = "<none>";
  };
  // An empty optional, named so that rows read as "no Host" or "no Origin".
  const std::optional<std::string> none;
  // Some things the rows show: paths are case-sensitive ("/HTTP/IN" gets 404), empty or nested
  // request ids get 404, and the body route says capture is off because no store is attached. A
  // decoded path parameter that is not UTF-8 gets 400 before any lookup. Absolute-form targets
  // with an empty path are routed as "/", and their scheme is matched in any case.
  const std::vector<Row> rows{
      {V::get, "/", "evil.example", none, 303, "", ""},
      {V::get, "/nope", "127.0.0.1", none, 404, "", ""},
      {V::get, "/api/requests/", "127.0.0.1", none, 404, "", ""},
      {V::get, "/api/requests//body", "127.0.0.1", none, 404, "", ""},
      {V::get, "/api/requests/a/b/body", "127.0.0.1", none, 404, "", ""},
      {V::get, "/static/", "127.0.0.1", none, 404, "", ""},
      {V::get, "/HTTP/IN", "127.0.0.1", none, 404, "", ""},
      {V::post, "/api/self", "127.0.0.1", none, 405, "", ""},
      {V::put, "/api/requests", "127.0.0.1", none, 405, "", ""},
      {V::get, "/api/ferrows/close", "127.0.0.1", none, 405, "", ""},
      {V::delete_, "/_ws", "127.0.0.1", none, 405, "", ""},
      {V::get, "/http/in", "127.0.0.1:4040", none, 200, "text/html; charset=utf-8", "<html>page</html>"},
      {V::get, "/http/in", "evil.example", "http://localhost", 403, kText, "non-local Host"},
      {V::get, "/static/fonts/a.woff2", "localhost", "http://evil.example", 200, "application/octet-stream", "FONT"},
      {V::get, "/static/fonts/a.woff2", "evil.example", none, 403, kText, "non-local Host"},
      {V::get, "/api/requests", "localhost:4040", "http://evil.example", 200, kJson, "[]"},
      {V::get, "/api/requests?limit=1", "[::1]:4040", none, 200, kJson, "[]"},
      {V::get, "/api/requests", "evil.example", none, 403, kText, "non-local Host"},
      {V::get, "/api/requests", none, none, 403, kText, "non-local Host"},
      {V::get, "/api/self", "localhost:4040", none, 200, kJson, "*"},
      {V::get, "/api/self", "localhost:4040", "http://localhost:4041", 200, kJson, "*", "http://localhost:4041"},
      {V::get, "/api/self", "localhost:4040", "http://evil.example", 403, kText, "non-local Origin"},
      {V::get, "/api/self", "localhost:4040", "null", 403, kText, "non-local Origin"},
      {V::get, "/api/self", "evil.example", "http://localhost:4041", 403, kText, "non-local Host"},
      {V::get, "/api/requests/abc/body", "localhost:4040", none, 404, kText,
       "body capture is off; start with --capture-bodies"},
      {V::get, "/api/requests/abc/body", "localhost:4040", "http://localhost:4041", 403, kText,
       "cross-origin request rejected"},
      {V::get, "/api/requests/abc/body", "evil.example", none, 403, kText, "non-local Host"},
      {V::get, "/_ws", "evil.example", none, 400, kText, "Connection header did not include 'upgrade'"},
      {V::post, "/api/ferrows/close", "evil.example", none, 403, kText, "non-local Host"},
      // Absolute-form targets route by their path; the Host header is still
      // guarded, and so is the host the target names.
      {V::get, "http://127.0.0.1:4040/api/self", "127.0.0.1:4040", none, 200, kJson, "*"},
      {V::get, "HTTP://localhost/api/requests?limit=1", "localhost", none, 200, kJson, "[]"},
      {V::get, "http://localhost:4040", "localhost:4040", none, 303, "", ""},
      {V::get, "http://localhost:4040?x=1", "localhost:4040", none, 303, "", ""},
      {V::get, "http://localhost:4040/nope", "localhost:4040", none, 404, "", ""},
      {V::get, "http://localhost:4040/api/requests", "evil.example", none, 403, kText, "non-local Host"},
      {V::get, "http://evil.example/api/requests", "localhost", none, 403, kText, "non-local Host"},
      {V::get, "http://evil.example/api/self", "localhost", none, 403, kText, "non-local Host"},
      {V::get, "http://localhost:4040/api/requests/abc/body", "localhost:4040", "http://localhost:4041", 403, kText,
       "cross-origin request rejected"},
      // A parameter that decodes to bytes that are not UTF-8.
      {V::get, "/api/requests/%ff/body", "localhost:4040", none, 400, kText, "invalid percent-encoding in the path"},
      {V::get, "/static/fonts/%c3", "localhost:4040", none, 400, kText, "invalid percent-encoding in the path"},
  };
  for (const auto& row : rows) {
    const std::string what = std::string(to_string(row.method)) + " " + row.target;
    // Each call uses the row's method, target, Host and Origin, with no request body and no extra
    // headers.
    const auto a = fetch(server.endpoint, {row.method, row.target, row.host, row.origin, {}, {}});
    EXPECT_EQ(a.status, row.status) << what;
    EXPECT_EQ(a.content_type, row.content_type) << what;
    if (row.body != "*") {
      EXPECT_EQ(a.body, row.body) << what;
    }
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), row.cors) << what;
    expect_common_headers(a, what);
  }
  // The redirect from "/" points at the page route.
  EXPECT_EQ(fetch(server.endpoint, {V::get, "/", none}).header("Location"), "/http/in");
}

// The page and its static files as the real server serves them (the tables
// above use stand-in pages): Host guarded, Origin not looked at.
TEST(InspectRoutes, RealPageAndStaticRoutesGuardTheHost) {
  // Here the server runs with its default page and static handlers. The Host is checked before the
  // file lookup, so even "/static/nothing-here" gets 403 for an outside Host rather than 404. An
  // outside Origin makes no difference.
  InspectorHarness server;
  using V = test::http::verb;
  const std::optional<std::string> none;
  // A font path that the default static table serves.
  const std::string font = "/static/fonts/styrene-b-regular.woff2";
  struct Row {
    V method;
    std::string target;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    unsigned status;
  };
  const std::vector<Row> rows{
      {V::get, "/http/in", "localhost:4040", none, 200},
      {V::get, "/http/in", "127.0.0.1:4040", "http://evil.example", 200},
      {V::get, "/http/in?x=1", "[::1]:4040", none, 200},
      {V::get, "/http/in", "evil.example", none, 403},
      {V::get, "/http/in", "evil.example:4040", "http://localhost:4040", 403},
      {V::get, "/http/in", "LOCALHOST", none, 403},
      {V::get, "/http/in", none, none, 403},
      {V::head, "/http/in", "evil.example", none, 403},
      {V::get, "http://evil.example/http/in", "localhost", none, 403},
      {V::get, font, "localhost", "http://evil.example", 200},
      {V::get, font, "evil.example", none, 403},
      {V::get, font, "127.0.0.2", none, 403},
      {V::get, font, none, none, 403},
      {V::get, "/static/nothing-here", "evil.example", none, 403},
      {V::head, font, "evil.example", none, 403},
  };
  for (const auto& row : rows) {
    const std::string what = std::string(to_string(row.method)) + " " + row.target + " Host " +
                             row.host.value_or("<none>");
    const auto a = fetch(server.endpoint, {row.method, row.target, row.host, row.origin, {}, {}});
    EXPECT_EQ(a.status, row.status) << what;
    expect_common_headers(a, what);
    // A refused HEAD still carries the text content type, but it has no body to compare.
    if (row.status == 403) {
      EXPECT_EQ(a.content_type, kText) << what;
      if (row.method == V::get) {
        EXPECT_EQ(a.body, "non-local Host") << what;
      }
    } else if (row.target.starts_with("/static/")) {
      EXPECT_EQ(a.content_type, "application/octet-stream") << what;
      // The served font starts with its format's signature, which shows real file bytes were
      // returned and not an error text.
      EXPECT_TRUE(a.body.starts_with("wOF2")) << what;
    } else {
      EXPECT_EQ(a.content_type, "text/html; charset=utf-8") << what;
      EXPECT_NE(a.body.find("<title>Ferrows Inspector</title>"), std::string::npos) << what;
    }
  }
}

// For each target, HEAD must give GET's status and content type, and a Content-Length equal to the
// size of GET's body, but no body of its own.
TEST(InspectRoutes, HeadIsTheGetAnswerWithoutBody) {
  InspectorHarness server(options_with_fake_pages());
  using V = test::http::verb;
  for (const std::string target : {"/", "/http/in", "/api/requests", "/api/self", "/nope"}) {
    const auto get = fetch(server.endpoint, {V::get, target});
    const auto head = fetch(server.endpoint, {V::head, target});
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.content_type, get.content_type) << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << target;
    EXPECT_TRUE(head.body.empty()) << target;
    expect_common_headers(head, target);
  }
  // HEAD on the feed is refused by the WebSocket layer, not routed as 405.
  const auto head_ws = fetch(server.endpoint, {V::head, "/_ws"});
  // The WebSocket layer answers HEAD with 405. Its Content-Length still counts the message text,
  // as in the check below.
  EXPECT_EQ(head_ws.status, 405u);
  EXPECT_EQ(head_ws.header("Content-Length"), std::to_string(std::string("Request method must be `GET`").size()));
  // The close route is POST only, so the router itself answers HEAD there with 405.
  EXPECT_EQ(fetch(server.endpoint, {V::head, "/api/ferrows/close"}).status, 405u);
}

// Every target reaches the static handler, since the body is that handler's "not found", and
// misses its exact lookup. The cases cover dot segments, both plain and escaped, an escaped slash,
// a backslash, a case change, a doubled slash, another folder and a trailing escaped NUL. None of
// them can name a file outside "static/fonts/a.woff2".
TEST(InspectRoutes, StaticPathsNeverLeaveTheStaticFolder) {
  InspectorHarness server(options_with_fake_pages());
  for (const std::string target :
       {"/static/../page.html", "/static/..%2Fpage.html", "/static/fonts/../../page.html", "/static/%2e%2e/page.html",
        "/static/fonts\\a.woff2", "/static/fonts/A.woff2", "/static//fonts/a.woff2", "/static/tls/ca.crt",
        "/static/fonts/a.woff2%00"}) {
    // Each target is sent as a GET with the default Host the fetch helper uses.
    const auto a = fetch(server.endpoint, {test::http::verb::get, target});
    EXPECT_EQ(a.status, 404u) << target;
    EXPECT_EQ(a.body, "not found") << target;
  }
  // Percent escapes in the captured path are decoded before the lookup.
  EXPECT_EQ(fetch(server.endpoint, {test::http::verb::get, "/static/fonts%2Fa.woff2"}).body, "FONT");
}

// /api/self reports the run: empty lists, a null workspace, the service name, the status, the
// client version, this process's pid and a start time. After a ferrow, a status change and a stop
// alert are added, the same route shows them.
TEST(InspectSelf, DescribesTheRun) {
  InspectorHarness server;
  auto& state = *server.state;
  auto a = fetch(server.endpoint, {test::http::verb::get, "/api/self"});
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["ferrows"], nlohmann::json::array());
  EXPECT_EQ(j["stop_alerts"], nlohmann::json::array());
  EXPECT_TRUE(j["workspace"].is_null());
  EXPECT_EQ(j["service"], "ferrows-inspector");
  EXPECT_EQ(j["conn_status"], "connecting");
  EXPECT_EQ(j["version"], state.client_version);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_GT(j["started_at"].get<std::int64_t>(), 1600000000);
  // Keys in alphabetical order, as written.
  EXPECT_TRUE(a.body.starts_with(R"({"conn_status":)")) << a.body;

  state.insert_ferrow("https://a.example", {"https://a.example", "localhost:3000", "https"});
  state.set_status(state::ConnStatus::Online);
  state::StopAlert alert{"https://b.example", "quota", "Over quota", {}};
  // The alert's time is given in milliseconds and comes back as at_ms with the same count,
  // 1700000000123.
  alert.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  state.set_stop_alert(alert);
  a = fetch(server.endpoint, {test::http::verb::get, "/api/self"});
  // Ferrow keys and stop alert keys are both written in alphabetical order, so a plain substring
  // search is enough to check them.
  EXPECT_NE(a.body.find(R"("ferrows":[{"LocalAddr":"localhost:3000","Protocol":"https","PublicUrl":"https://a.example"}])"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find(
                R"("stop_alerts":[{"at_ms":1700000000123,"display":"Over quota","reason_code":"quota","url":"https://b.example"}])"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body)["conn_status"], "online");
}

// A GET 200 transaction with a fixed 12 ms duration and a path that can be chosen. This is a
// different helper from the feed test's txn.
state::HttpTxn txn(std::string id, std::string path = "/") {
  state::HttpTxn t;
  t.id = std::move(id);
  t.method = "GET";
  t.path = std::move(path);
  t.status = 200;
  t.duration_ms = 12;
  return t;
}

// /api/requests returns the newest 50 transactions, oldest first.
TEST(InspectRequests, NewestFiftyOldestFirstInDeclarationOrder) {
  InspectorHarness server;
  // 53 ids, "id0" to "id52", so the oldest three fall off and the list runs from "id3" to "id52".
  for (int i = 0; i < 53; ++i) server.publish(txn("id" + std::to_string(i)));
  // Publishing "id10" again replaces its entry in place; it does not move it to the end. It stays
  // at index 10 - 3 = 7 with the new fields.
  auto updated = txn("id10");
  updated.resp_size = 99;
  updated.sizes_final = true;
  server.publish(updated);
  const auto a = fetch(server.endpoint, {test::http::verb::get, "/api/requests"});
  ASSERT_EQ(a.status, 200u);
  // ordered_json keeps the keys in the order they were written. The first key must be "id" and the
  // last "client_addr", the order the fields are declared in, not alphabetical order.
  const auto list = nlohmann::ordered_json::parse(a.body);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], "id3");
  EXPECT_EQ(list[49]["id"], "id52");
  EXPECT_EQ(list[7]["id"], "id10");
  EXPECT_EQ(list[7]["resp_size"], 99);
  EXPECT_EQ(list[7]["sizes_final"], true);
  EXPECT_EQ(list[0].begin().key(), "id");
  EXPECT_EQ(std::prev(list[0].end()).key(), "client_addr");
}

// Once a store is attached, the body route answers from it. A missing id gets 404. A body over
// kMaxBytes is reported capped and truncated. A body that is not valid UTF-8 keeps its real byte
// count, but its text carries a replacement character in place of the bad byte.
TEST(InspectBodies, AnswersFromAnAttachedStore) {
  InspectorHarness server;
  auto store = std::make_shared<state::BodyStore>();
  // Ten bytes over the limit, so the response body must show exactly kMaxBytes bytes, with
  // truncated set to true.
  const std::vector<std::uint8_t> big(state::CapturedBody::kMaxBytes + 10, 'x');
  store->append("long", state::BodyDirection::response, big);
  const std::vector<std::uint8_t> bad{'a', 0xff, 'b'};
  store->append("bad", state::BodyDirection::request, bad);
  server.state->attach_body_store(store);

  auto a = fetch(server.endpoint, {test::http::verb::get, "/api/requests/never/body"});
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "no captured bodies for that request");

  a = fetch(server.endpoint, {test::http::verb::get, "/api/requests/long/body"});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json");
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["id"], "long");
  EXPECT_TRUE(j["request"].is_null());
  EXPECT_EQ(j["response"]["bytes"], state::CapturedBody::kMaxBytes);
  EXPECT_EQ(j["response"]["truncated"], true);

  j = nlohmann::json::parse(fetch(server.endpoint, {test::http::verb::get, "/api/requests/bad/body"}).body);
  EXPECT_EQ(j["request"]["bytes"], 3);
  // The byte 0xff becomes U+FFFD, encoded in UTF-8 as "\xEF\xBF\xBD", between 'a' and 'b'. The
  // byte count stays 3.
  EXPECT_EQ(j["request"]["text"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(j["request"]["truncated"], false);
  EXPECT_TRUE(j["response"].is_null());
}

// The close endpoint, one row per status in the order the checks run.
TEST(InspectClose, EveryStatusInOrder) {
  // The rows go through the close endpoint's checks in the order it runs them. The UTF-8 check
  // comes even before Host, then Host, then same-origin Origin, then the body's shape, then an
  // exact URL match, then the feature flag, the control sender and the open channel. Only the last
  // two rows get through to 202.
  struct Row {
    std::string name;
    std::function<void(state::ClientState&, std::shared_ptr<state::CommandChannel>&)> setup;
    HttpCall call;
    unsigned status;
    std::string body;
  };
  const std::string url = "https://a.example";
  // Extra keys beside "url" are allowed, while the "url twice" row shows that a repeated url key
  // is not.
  const std::string good = R"({"url": "https://a.example", "other": 1})";
  // A POST from a same-origin page: the Host and the Origin name the same local host and port.
  const auto local = [&](std::string body) {
    return HttpCall{test::http::verb::post, "/api/ferrows/close", "localhost:4040", "http://localhost:4040",
                    std::move(body), {}};
  };
  // A setup that changes nothing, for rows whose failure comes from the request itself.
  const auto nothing = [](state::ClientState&, std::shared_ptr<state::CommandChannel>&) {};
  std::vector<Row> rows{
      {"not utf-8 before the Host check", nothing,
       {test::http::verb::post, "/api/ferrows/close", "evil.example", std::nullopt, "{\"url\":\"\xff\"}", {}}, 400,
       "request body is not valid UTF-8"},
      {"non-local Host", nothing, {test::http::verb::post, "/api/ferrows/close", "evil.example", std::nullopt, good, {}},
       403, "non-local Host"},
      {"Origin on another port", nothing,
       {test::http::verb::post, "/api/ferrows/close", "localhost:4040", "http://localhost:4041", good, {}}, 403,
       "cross-origin request rejected"},
      {"Origin of another site", nothing,
       {test::http::verb::post, "/api/ferrows/close", "localhost:4040", "https://evil.example", good, {}}, 403,
       "cross-origin request rejected"},
      {"empty object", nothing, local("{}"), 400, R"(expected {"url": "..."})"},
      {"url a number", nothing, local(R"({"url": 5})"), 400, R"(expected {"url": "..."})"},
      {"url empty", nothing, local(R"({"url": ""})"), 400, R"(expected {"url": "..."})"},
      {"not JSON", nothing, local("url=x"), 400, R"(expected {"url": "..."})"},
      {"an array", nothing, local(R"(["https://a.example"])"), 400, R"(expected {"url": "..."})"},
      {"url twice", nothing, local(R"({"url": "https://a.example", "url": "https://a.example"})"), 400,
       R"(expected {"url": "..."})"},
      {"trailing slash", nothing, local(R"({"url": "https://a.example/"})"), 404, "no such ferrow in this process"},
      {"other case", nothing, local(R"({"url": "https://A.example"})"), 404, "no such ferrow in this process"},
      {"feature missing", [](auto& s, auto&) { s.set_features({"other"}); }, local(good), 409,
       "this server does not support closing a single ferrow; upgrade the server"},
      {"no session", [](auto& s, auto&) { s.set_control_sender(nullptr); }, local(good), 409,
       "not connected to the server"},
      {"session ending", [](auto&, auto& ch) { ch->close(); }, local(good), 409, "control connection is shutting down"},
      {"queued", nothing, local(good), 202, "closing"},
      {"no Origin header", nothing,
       {test::http::verb::post, "/api/ferrows/close", "127.0.0.1:9", std::nullopt, good, {}}, 202, "closing"},
  };
  for (auto& row : rows) {
    // Each row gets a fresh server with one ferrow, the close_ferrow feature and an open channel
    // of 16 slots, so no row sees another row's queue.
    InspectorHarness server;
    auto& state = *server.state;
    state.insert_ferrow(url, {url, "localhost:3000", "https"});
    state.set_features({"close_ferrow"});
    auto channel = std::make_shared<state::CommandChannel>(16);
    state.set_control_sender(channel);
    // Removes the one precondition the row is about: the feature, the sender, or an open channel.
    row.setup(state, channel);
    const auto a = fetch(server.endpoint, row.call);
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.body) << row.name;
    EXPECT_EQ(a.content_type, kText) << row.name;
    expect_common_headers(a, row.name);
    // After the channel was closed, try_receive may return a closed marker instead of nothing.
    // Only a real item counts as something sent.
    auto queued = channel->try_receive();
    if (row.status == 202) {
      ASSERT_TRUE(queued && !queued->closed()) << row.name;
      // A successful close queues exactly one CloseFerrow for the URL, with the reason
      // "closed_by_client".
      EXPECT_EQ(*queued->item, protocol::ControlMessage(protocol::CloseFerrow{url, "closed_by_client"}));
    } else {
      EXPECT_FALSE(queued && !queued->closed()) << row.name << ": nothing may be sent";
    }
  }
}

// When the channel is full, the close request waits for room instead of failing. It is answered
// 202 only after the item already queued has been taken out, and the two commands keep their
// order.
TEST(InspectClose, WaitsForRoomInAFullChannel) {
  InspectorHarness server;
  const std::string url = "https://a.example";
  server.state->insert_ferrow(url, {url, "localhost:3000", "https"});
  server.state->set_features({"close_ferrow"});
  // Capacity 1, already taken by "earlier", so the close cannot be queued yet.
  auto channel = std::make_shared<state::CommandChannel>(1);
  server.state->set_control_sender(channel);
  ASSERT_TRUE(channel->try_send(protocol::CloseFerrow{"earlier", "x"}));

  // The request blocks until there is room, so it runs on another thread. get() below waits for it
  // before server and channel go out of scope.
  auto answer = std::async(std::launch::async, [&] {
    return fetch(server.endpoint, {test::http::verb::post, "/api/ferrows/close", "localhost", std::nullopt,
                                   R"({"url":"https://a.example"})", {}});
  });
  // Still unanswered after 100 ms, which shows it is waiting and has not been refused.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto first = channel->try_receive();
  ASSERT_TRUE(first && first->item);
  EXPECT_EQ(*first->item, protocol::ControlMessage(protocol::CloseFerrow{"earlier", "x"}));
  const auto a = answer.get();
  EXPECT_EQ(a.status, 202u);
  auto second = channel->try_receive();
  ASSERT_TRUE(second && second->item);
  EXPECT_EQ(*second->item, protocol::ControlMessage(protocol::CloseFerrow{url, "closed_by_client"}));
}

// Reads until the peer closes; what was read.
std::string read_to_end(test::tcp::socket& socket) {
  std::string out;
  boost::system::error_code ec;
  // The error is ignored. The read ends on EOF or on a reset alike, and whatever arrived before
  // that is returned; the result is empty when the server closed without answering.
  boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
  return out;
}

// A run with one open ferrow whose command channel (capacity 1) is full.
struct FullChannel {
  // One server whose single ferrow accepts closes, with its channel of capacity 1 already full.
  InspectorHarness server;
  std::shared_ptr<state::CommandChannel> channel = std::make_shared<state::CommandChannel>(1);
  static constexpr const char* kUrl = "https://a.example";

  FullChannel() {
    server.state->insert_ferrow(kUrl, {kUrl, "localhost:3000", "https"});
    server.state->set_features({"close_ferrow"});
    server.state->set_control_sender(channel);
    // Takes the channel's only slot, so the next close must wait.
    EXPECT_TRUE(channel->try_send(protocol::CloseFerrow{"earlier", "x"}));
  }
  static std::string close_request() {
    // A complete POST with a Content-Length and no Origin. Keep-alive is the HTTP/1.1 default, so
    // the connection stays open after it.
    const std::string body = std::string(R"({"url":")") + kUrl + R"("})";
    return "POST /api/ferrows/close HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

// The close keeps watching its client for as long as it waits, also after
// the client has sent more: whichever way the client leaves, the server drops
// the request (its connection ends without an answer) and queues nothing.
TEST(InspectClose, WaitingCloseWatchesItsClientThroughout) {
  // Each row leaves in a different way while the close is waiting. The server must notice, drop
  // the request without sending an answer, and queue nothing, even once room appears later.
  struct Row {
    std::string name;
    std::string more;  // sent while the close waits, before leaving
  };
  for (const Row& row : std::vector<Row>{
           {"leaves at once", ""},
           {"sends its next request, then leaves", "GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n"},
           {"sends part of a request, then leaves", "GET /api/req"}}) {
    FullChannel run;
    boost::asio::io_context io;
    test::tcp::socket client(io);
    client.connect(run.server.endpoint);
    boost::asio::write(client, boost::asio::buffer(FullChannel::close_request()));
    if (!row.more.empty()) {
      // Pauses only order the steps: the server is waiting when the bytes come.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      boost::asio::write(client, boost::asio::buffer(row.more));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ending the client's write side is the leave. The server reads EOF while its close is still
    // waiting for room.
    client.shutdown(test::tcp::socket::shutdown_send);
    auto answer = std::async(std::launch::async, [&] { return read_to_end(client); });
    // The 10 s bound keeps a server that never notices from hanging the test.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << row.name << ": the close still waits after its client left";
      // A closed channel ends a waiting close, as the "session ending" row above shows, so the
      // blocked read can then return.
      run.channel->close();  // lets the waiting close end
      answer.wait();
      continue;
    }
    EXPECT_EQ(answer.get(), "") << row.name;
    // Only "earlier" is queued.
    EXPECT_EQ(run.channel->size(), 1u) << row.name << ": nothing may be queued";
    // Freeing the slot gives a close that was wrongly kept alive a chance to queue. The pause
    // after it gives that close time to show up.
    ASSERT_TRUE(run.channel->try_receive()) << row.name;  // room now
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(run.channel->size(), 0u) << row.name << ": nothing may be queued";
  }
}

// A client that sends its next request while its close waits is still there:
// the close goes out once there is room, and the early request is answered
// after it on the same connection.
TEST(InspectClose, RequestSentWhileTheCloseWaitsIsAnsweredAfterIt) {
  // Here the client does not leave. It sends a second request while its close waits, and the
  // answers must come back on the one connection in request order.
  FullChannel run;
  boost::asio::io_context io;
  test::tcp::socket client(io);
  client.connect(run.server.endpoint);
  boost::asio::write(client, boost::asio::buffer(FullChannel::close_request()));
  // The pauses only order the steps: the close is waiting before the next request arrives, and
  // both are in before room is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boost::asio::write(client, boost::asio::buffer(std::string("GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Takes out "earlier", which gives the waiting close its slot.
  ASSERT_TRUE(run.channel->try_receive());  // room for the close

  // Both answers may arrive in one read, so the two reads share one buffer; bytes left over from
  // the first read are kept for the second.
  boost::beast::flat_buffer buffer;
  test::http::response<test::http::string_body> closing, listed;
  test::http::read(client, buffer, closing);
  test::http::read(client, buffer, listed);
  EXPECT_EQ(closing.result_int(), 202u);
  EXPECT_EQ(closing.body(), "closing");
  EXPECT_EQ(listed.result_int(), 200u);
  EXPECT_EQ(listed.body(), "[]");
  // The close went onto the channel after "earlier" was taken out.
  auto queued = run.channel->try_receive();
  ASSERT_TRUE(queued && queued->item);
  EXPECT_EQ(*queued->item,
            protocol::ControlMessage(protocol::CloseFerrow{FullChannel::kUrl, "closed_by_client"}));
}

// With room in the channel the close is queued and answered at once, even
// when the client has already ended its side after the request (or sent its
// next request and then ended it).
TEST(InspectClose, HalfClosedClientIsAnsweredWhenTheChannelHasRoom) {
  // With one slot free, the close is queued as soon as it is read, so a client that has already
  // ended its write side still gets 202. This holds with or without a further request behind it.
  for (const std::string more : {"", "GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n"}) {
    FullChannel run;
    ASSERT_TRUE(run.channel->try_receive());  // room for one
    boost::asio::io_context io;
    test::tcp::socket client(io);
    client.connect(run.server.endpoint);
    // The close and any following request go out in one write, followed by the half-close.
    boost::asio::write(client, boost::asio::buffer(FullChannel::close_request() + more));
    client.shutdown(test::tcp::socket::shutdown_send);
    const auto answer = read_to_end(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 202 ")) << answer;
    EXPECT_TRUE(answer.find("\r\n\r\nclosing") != std::string::npos) << answer;
    auto queued = run.channel->try_receive();
    ASSERT_TRUE(queued && queued->item) << "more: " << more;
    EXPECT_EQ(*queued->item,
              protocol::ControlMessage(protocol::CloseFerrow{FullChannel::kUrl, "closed_by_client"}));
  }
}

// Two closes compete for one slot. The one whose client hung up while waiting must never be
// queued, even after room appears. Only the close from the client that is still there goes out.
TEST(InspectClose, ClientLeavingWhileWaitingSendsNothing) {
  InspectorHarness server;
  for (const std::string url : {"https://a.example", "https://b.example"}) {
    server.state->insert_ferrow(url, {url, "localhost:3000", "https"});
  }
  server.state->set_features({"close_ferrow"});
  auto channel = std::make_shared<state::CommandChannel>(1);
  server.state->set_control_sender(channel);
  ASSERT_TRUE(channel->try_send(protocol::CloseFerrow{"earlier", "x"}));

  {  // Asks to close a.example, then hangs up while the channel is full.
    // The socket is destroyed at the end of this block without reading, which ends the connection
    // while the close for a.example is waiting.
    boost::asio::io_context io;
    test::tcp::socket gone(io);
    gone.connect(server.endpoint);
    const std::string body = R"({"url":"https://a.example"})";
    const std::string request = "POST /api/ferrows/close HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(gone, boost::asio::buffer(request));
  }
  auto answer = std::async(std::launch::async, [&] {
    return fetch(server.endpoint, {test::http::verb::post, "/api/ferrows/close", "localhost", std::nullopt,
                                   R"({"url":"https://b.example"})", {}});
  });
  // The close for b.example must also wait, since "earlier" still takes the only slot.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(channel->try_receive());  // room for one
  // b's close took the freed slot. If a's abandoned close were still waiting, it could have taken
  // it instead.
  EXPECT_EQ(answer.get().status, 202u);
  auto queued = channel->try_receive();
  ASSERT_TRUE(queued && queued->item);
  EXPECT_EQ(*queued->item, protocol::ControlMessage(protocol::CloseFerrow{"https://b.example", "closed_by_client"}));
  // Nothing is left after b's close. a's close was dropped.
  EXPECT_FALSE(channel->try_receive());
}


// Each malformed head gets 400 and its connection is closed. A Content-Length that is too large
// gets 413. A connection opened before any of them keeps being served on the same socket.
TEST(InspectConnections, MalformedRequestClosesOnlyItsOwnConnection) {
  InspectorHarness server;
  boost::asio::io_context io;
  test::tcp::socket good(io), bad(io);
  good.connect(server.endpoint);
  bad.connect(server.endpoint);
  boost::beast::flat_buffer buffer;
  // exchange sends one request on an open socket and reads one answer. The buffer is reused so
  // that bytes belonging to a later answer are kept.
  EXPECT_EQ(test::exchange(good, buffer, {test::http::verb::get, "/api/requests"}).status, 200u);

  // The cases are a header line without a colon, bytes that do not form an HTTP request line, and
  // a Content-Length that is not a number.
  for (const std::string garbage : {"GET / HTTP/1.1\r\nHost localhost\r\n\r\n", "\x16\x03\x01\x02\x00\x01\x00\r\n\r\n",
                                    "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    test::tcp::socket s(io);
    s.connect(server.endpoint);
    boost::asio::write(s, boost::asio::buffer(garbage));
    const auto answer = read_to_end(s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  }
  // This Content-Length is refused from the head alone, before any body bytes are sent.
  boost::asio::write(bad, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nContent-Length: 9999999999\r\n\r\n")));
  EXPECT_TRUE(read_to_end(bad).starts_with("HTTP/1.1 413")) << "oversized body";

  // The first connection is still served, twice more on the same socket.
  EXPECT_EQ(test::exchange(good, buffer, {test::http::verb::get, "/api/requests"}).status, 200u);
  // A third request on the same socket, which shows the connection is still kept alive after the
  // failures elsewhere.
  EXPECT_EQ(test::exchange(good, buffer, {test::http::verb::get, "/"}).status, 303u);
}

// A request whose body length is not certain is refused and its connection
// closed, so no part of it can be served as a request of its own. Chunked is
// the only coding decoded: it must stand alone in one unfolded field.
TEST(InspectConnections, UncertainBodyLengthIsRefusedAndClosesTheConnection) {
  // Each row sends a close POST whose framing is unclear. If the server chose a framing, the body
  // would be read as something else.
  InspectorHarness server;
  // A complete request hidden in a body. If the server misframed the POST, it would answer this as
  // a second request, which the "one answer only" check catches.
  const std::string hidden = "GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Frames data as one chunk followed by the zero chunk. For example, the 33-byte close body gives
  // "21\r\n" + body + "\r\n0\r\n\r\n".
  const auto chunked = [](const std::string& data) {
    std::ostringstream hex;
    hex << std::hex << data.size();
    return hex.str() + "\r\n" + data + "\r\n0\r\n\r\n";
  };
  // Read as chunks, this one is a close the server answers (404), not a refusal.
  const std::string close = chunked(R"({"url":"https://nowhere.example"})");
  // Codings other than a lone chunked get 501. Repeated fields, empty list members, folded lines,
  // an empty value, parameters and a length combined with chunks get 400.
  struct Row {
    std::string encoding;  // the framing header lines
    std::string body;
    unsigned status;
  };
  const std::string cl = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  // Several bodies are a valid chunked close. Decoding one would give a 404 answer, so getting the
  // refusal status instead shows the server did not decode it.
  for (const Row& row : std::vector<Row>{
           // Codings other than chunked: not decoded here.
           {"Transfer-Encoding: xchunked\r\n", hidden, 501},
           {"Transfer-Encoding: chunked, gzip\r\n", hidden, 501},
           {"Transfer-Encoding: gzip\r\n", hidden, 501},
           {"Transfer-Encoding: gzip, chunked\r\n", close, 501},
           {"Transfer-Encoding: gzip\r\n" + cl, hidden, 501},
           // Malformed or repeated fields.
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", hidden, 400},
           {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", close, 400},
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", close, 400},
           {"Transfer-Encoding: chunked,\r\n", close, 400},
           {"Transfer-Encoding: , chunked\r\n", close, 400},
           {"Transfer-Encoding: chunked, chunked\r\n", close, 400},
           {"Transfer-Encoding: gzip,\r\n chunked\r\n", close, 400},
           {"Transfer-Encoding:\r\n chunked\r\n", close, 400},
           {"Transfer-Encoding: chunked\r\n\t\r\n", close, 400},
           {"Transfer-Encoding: \r\n", hidden, 400},
           {"Transfer-Encoding: chunked;x=1\r\n", close, 400},
           // Chunks and a length together.
           {cl + "Transfer-Encoding: chunked\r\n", chunked(hidden), 400},
           {"Transfer-Encoding: chunked\r\n" + cl, chunked(hidden), 400}}) {
    boost::asio::io_context io;
    test::tcp::socket s(io);
    s.connect(server.endpoint);
    boost::asio::write(s, boost::asio::buffer("POST /api/ferrows/close HTTP/1.1\r\nHost: localhost\r\n" +
                                              row.encoding + "\r\n" + row.body));
    // Half-closing means the server sees EOF instead of waiting for more body. read_to_end then
    // returns once the server closes.
    s.shutdown(test::tcp::socket::shutdown_send);
    const auto answer = read_to_end(s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << row.encoding << answer;
    // Searching from offset 1 skips the first status line and finds any second answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << row.encoding << ": one answer only\n" << answer;
  }
  // A body in chunks is read whole, the coding named in any case, blanks
  // around it.
  for (const std::string encoding : {"chunked", "CHUNKED", " Chunked \t"}) {
    boost::asio::io_context io;
    test::tcp::socket s(io);
    s.connect(server.endpoint);
    // 33 bytes, so the chunk size line is "21".
    const std::string body = R"({"url":"https://nowhere.example"})";
    std::ostringstream request;
    // Connection: close makes the server end the connection after answering, so read_to_end
    // returns.
    request << "POST /api/ferrows/close HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: "
            << encoding << "\r\n\r\n" << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(request.str()));
    const auto answer = read_to_end(s);
    // A 404 "no such ferrow" can only come after the chunked body was decoded and its url read.
    // The coding name is matched in any case, with blanks around it ignored.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << encoding << answer;
    EXPECT_TRUE(answer.ends_with("no such ferrow in this process")) << encoding << answer;
  }
}

// One Host field, naming a local host and nothing more.
TEST(InspectConnections, HostIsOneFieldWithAHostAndAPort) {
  InspectorHarness server;
  const std::string port = std::to_string(server.endpoint.port());
  struct Row {
    std::string hosts;  // the Host lines
    std::string answer;
  };
  // Any second Host field gets 400, whatever the order and even when both values are the same. One
  // field with text after the port gets 403 from the guard.
  for (const Row& row : std::vector<Row>{
           {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200 "},
           {"Host: 127.0.0.1:" + port + "@evil.example\r\n", "HTTP/1.1 403 "},
           {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", "HTTP/1.1 400 "},
           {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 400 "},
           {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 "}}) {
    boost::asio::io_context io;
    test::tcp::socket s(io);
    s.connect(server.endpoint);
    // Keep-alive asked for: a refused head closes the connection all the same.
    boost::asio::write(s, boost::asio::buffer("GET /api/requests HTTP/1.1\r\n" + row.hosts + "\r\n"));
    // For rows expecting 400, the write side stays open. Only the server can end the connection
    // then, so the test shows a refused head closes it even when keep-alive was asked for.
    if (row.answer.find(" 400 ") == std::string::npos) s.shutdown(test::tcp::socket::shutdown_send);
    auto answer = std::async(std::launch::async, [&] { return read_to_end(s); });
    // If the connection stays open, shutting down both directions unblocks the read so the test
    // can go on.
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << row.hosts << ": the connection stayed open";
      s.shutdown(test::tcp::socket::shutdown_both);
    }
    const std::string text = answer.get();
    EXPECT_TRUE(text.starts_with(row.answer)) << row.hosts << text;
  }
}

// A head must arrive whole within the limit; a client that trickles it loses
// its connection. A live feed, once upgraded, is not limited.
TEST(InspectConnections, AHeadNotCompleteInTimeClosesTheConnection) {
  InspectorOptions options;
  // A short head limit of 400 ms, so the slow client is cut off within a few bytes.
  options.timings.head_limit = std::chrono::milliseconds(400);
  InspectorHarness server(options);
  boost::asio::io_context io;

  // A byte every 100 ms: closed once the limit has passed.
  test::tcp::socket slow(io);
  slow.connect(server.endpoint);
  const auto start = std::chrono::steady_clock::now();
  // The head never ends, since no blank line is sent. At 100 ms per byte its 113 bytes would take
  // over 11 s, far past the limit.
  const std::string head = "GET /api/requests HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(60, 'a');
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    boost::system::error_code ec;
    boost::asio::write(slow, boost::asio::buffer(head.data() + i, 1), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char byte;
    // A non-blocking read for one byte: would_block means the connection is still open with
    // nothing to read, and any other error means it was closed.
    slow.non_blocking(true);
    const auto got = slow.read_some(boost::asio::buffer(&byte, 1), ec);
    slow.non_blocking(false);
    closed = ec && ec != boost::asio::error::would_block;
    // The connection must close without any answer, since no head was ever completed.
    EXPECT_EQ(got, 0u) << "no answer to a head that never ended";
  }
  EXPECT_TRUE(closed) << "the trickling client kept its connection";
  // The connection was not closed before the limit had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  // Idle after an answer: the next head has the limit again.
  test::tcp::socket idle(io);
  idle.connect(server.endpoint);
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(test::exchange(idle, buffer, {test::http::verb::get, "/api/requests"}).status, 200u);
  // After its answer the connection is idle. The head limit for the next request starts again, so
  // the server closes it with no further bytes sent.
  auto rest = std::async(std::launch::async, [&] { return read_to_end(idle); });
  if (rest.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "an idle connection stayed open";
    idle.shutdown(test::tcp::socket::shutdown_both);
  }
  EXPECT_EQ(rest.get(), "");

  // An upgraded feed stays open past the limit and keeps delivering.
  namespace websocket = boost::beast::websocket;
  websocket::stream<test::tcp::socket> ws(io);
  ws.next_layer().connect(server.endpoint);
  ws.handshake("127.0.0.1:" + std::to_string(server.endpoint.port()), "/_ws");
  // Three times the head limit. A feed that was still under the limit would have been closed by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  state::HttpTxn t;
  t.id = "after-the-limit";
  server.publish(t);
  // Reads messages until the published id appears. If the feed had been closed, a read would throw
  // instead.
  for (;;) {
    boost::beast::flat_buffer message;
    ws.read(message);
    if (boost::beast::buffers_to_string(message.data()).find("after-the-limit") != std::string::npos) break;
  }
  ws.close(websocket::close_code::normal);
}

// Aborting stops new connections only. A socket that was already accepted keeps being answered,
// and the port can be bound again at once.
TEST(InspectServer, AbortClosesTheListenerOnly) {
  InspectorHarness server;
  boost::asio::io_context io;
  test::tcp::socket open(io);
  open.connect(server.endpoint);
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(test::exchange(open, buffer, {test::http::verb::get, "/api/requests"}).status, 200u);
  server.task.abort();
  EXPECT_TRUE(InspectorHarness::eventually([&] {
    test::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(server.endpoint, ec);
    return ec == boost::asio::error::connection_refused;
  }));
  // The same socket is still served after the listener has stopped.
  EXPECT_EQ(test::exchange(open, buffer, {test::http::verb::get, "/api/requests"}).status, 200u);
  // The port can be bound again at once.
  auto again = bind_listener(io.get_executor(), server.endpoint);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().full_text());
  EXPECT_FALSE(bind_listener(io.get_executor(), {boost::asio::ip::make_address("0.0.0.0"), 0}).has_value());
}

// Accepting fails while the process is out of descriptors; the server must
// wait and go on, and serve the connection once descriptors are free again.
// Run in a child process so the descriptor limit stays there; a fresh one
// (re-executed, not forked), since this process has threads of its own by now
// whose state a forked child would inherit half-way.
TEST(InspectServer, AcceptFailuresDoNotEndTheServer) {
  // The threadsafe style re-executes the test binary for the child, so the child does not inherit
  // this process's running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child lowers its descriptor limit to at most 512 and then uses up every free descriptor
  // with dup. Its client socket was opened before that, so the connect needs no new descriptor and
  // completes in the kernel's backlog while the server's accepts fail. After 300 ms the
  // descriptors are freed. The server must then accept and answer 200 with "[]". The exit code
  // reports whether it did.
  EXPECT_EXIT(
      {
        bool served = false;
        {  // The server and client end here, before exit, so the child frees all it made.
          InspectorHarness server;
          boost::asio::io_context io;
          test::tcp::socket client(io);
          client.open(test::tcp::v4());
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
          ::setrlimit(RLIMIT_NOFILE, &limit);
          std::vector<int> spare;
          for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
          client.connect(server.endpoint);  // completes in the kernel's backlog
          const std::string request = "GET /api/requests HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
          boost::asio::write(client, boost::asio::buffer(request));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several failed accepts
          for (int fd : spare) ::close(fd);
          const auto answer = read_to_end(client);
          served = answer.starts_with("HTTP/1.1 200") && answer.ends_with("[]");
        }
        std::exit(served ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrows::inspect
