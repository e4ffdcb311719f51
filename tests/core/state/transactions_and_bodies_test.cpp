/*
 * Checks the two JSON forms of HttpTxn, the id and clock helpers, and BodyStore's limits. to_json
 * yields a json value whose dump lists keys alphabetically, while to_json_declaration_order yields
 * text in field order; both must write durations the same way. BodyStore keeps body bytes per
 * transaction id and direction. It caps each body at CapturedBody::kMaxBytes and the whole store
 * at BodyStore::kMaxTotal, evicting whole transactions oldest first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "state/bodies.hpp"
#include "state/model.hpp"

namespace ferrows::state {
namespace {

// Every field is filled. The repeated X-A header shows that headers stay an ordered list that
// keeps duplicates, and the double space shows that texts are kept byte for byte.
HttpTxn sample() {
  HttpTxn t;
  t.id = "0123456789abcdef";
  t.method = "GET";
  t.path = "/a?b=1";
  t.host = "app.example";
  t.status = 200;
  t.status_text = "OK  fine";
  t.duration_ms = 12;
  t.req_headers = {{"Host", "app.example"}, {"X-A", "1"}, {"X-A", "2"}};
  t.resp_headers = {{"Content-Length", "5"}};
  t.req_size = 0;
  t.resp_size = 5;
  t.sizes_final = true;
  t.start = 1700000000123;
  t.ferrow_url = "https://app.example";
  t.client_addr = "203.0.113.9:5555";
  return t;
}

// nlohmann's default object keeps its keys sorted, so the order here is alphabetical, and a
// whole-valued double prints as 12.0.
TEST(HttpTxn, SortedFormExact) {
  EXPECT_EQ(sample().to_json().dump(),
            R"({"client_addr":"203.0.113.9:5555","duration_ms":12.0,"ferrow_url":"https://app.example",)"
            R"("host":"app.example","id":"0123456789abcdef","method":"GET","path":"/a?b=1",)"
            R"("req_headers":[["Host","app.example"],["X-A","1"],["X-A","2"]],"req_size":0,)"
            R"("resp_headers":[["Content-Length","5"]],"resp_size":5,"sizes_final":true,)"
            R"("start":1700000000123,"status":200,"status_text":"OK  fine"})");
}

TEST(HttpTxn, DeclarationOrderFormExact) {
  EXPECT_EQ(sample().to_json_declaration_order(),
            R"({"id":"0123456789abcdef","method":"GET","path":"/a?b=1","host":"app.example",)"
            R"("status":200,"status_text":"OK  fine","duration_ms":12.0,)"
            R"("req_headers":[["Host","app.example"],["X-A","1"],["X-A","2"]],)"
            R"("resp_headers":[["Content-Length","5"]],"req_size":0,"resp_size":5,"sizes_final":true,)"
            R"("start":1700000000123,"ferrow_url":"https://app.example","client_addr":"203.0.113.9:5555"})");
}

// Finite values print in the shortest form that reads back exactly, as 1/3 shows. Infinity and NaN
// have no JSON number and become null in both forms.
TEST(HttpTxn, DurationForms) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    HttpTxn t;
    t.duration_ms = c.value;
    EXPECT_EQ(t.to_json()["duration_ms"].dump(), c.text);
    EXPECT_NE(t.to_json_declaration_order().find(std::string("\"duration_ms\":") + c.text), std::string::npos);
  }
}

// Header bytes that are not UTF-8 must not make the declaration form throw.
TEST(HttpTxn, NonUtf8HeaderDoesNotBreakDeclarationForm) {
  HttpTxn t;
  t.req_headers = {{"X-Bin", std::string("\xff\xfe", 2)}};
  EXPECT_NO_THROW((void)t.to_json_declaration_order());
}

// All 1000 ids must be 16 lowercase hex digits and must differ from one another.
TEST(RandomHexId, ShapeAndSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = random_hex_id();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The bounds reject a value in seconds, which would be about a thousand times smaller.
TEST(NowMs, IsWallClockMilliseconds) {
  auto a = now_ms();
  EXPECT_GT(a, 1600000000000);  // after 2020
  EXPECT_LT(a, 4102444800000);  // before 2100
}

// Two 40000-byte chunks make 80000, which is over the per-body cap, so the request keeps exactly
// kMaxBytes and is marked truncated. No response was appended, so none exists.
TEST(BodyStore, TruncatesEachBodyAndEvictsOldest) {
  BodyStore store;
  std::vector<std::uint8_t> chunk(40000, 'x');
  store.append("a", BodyDirection::request, chunk);
  store.append("a", BodyDirection::request, chunk);  // 80000 > 65536
  auto a = store.find("a");
  ASSERT_TRUE(a && a->request);
  EXPECT_EQ(a->request->bytes.size(), CapturedBody::kMaxBytes);
  EXPECT_TRUE(a->request->truncated);
  EXPECT_FALSE(a->response.has_value());

  // Fill past 8 MiB with many transactions of 128 KiB each; the oldest go.
  std::vector<std::uint8_t> full(CapturedBody::kMaxBytes, 'y');
  // Each transaction holds two full bodies of 65536 bytes, 128 KiB in all, so 64 fit in 8 MiB. The
  // 130 transactions force evictions, and after each append the total must be back within the cap.
  for (int i = 0; i < 130; ++i) {
    auto id = "t" + std::to_string(i);
    store.append(id, BodyDirection::request, full);
    store.append(id, BodyDirection::response, full);
    ASSERT_LE(store.total_bytes(), BodyStore::kMaxTotal);
  }
  EXPECT_FALSE(store.find("a").has_value());
  EXPECT_FALSE(store.find("t0").has_value());
  EXPECT_TRUE(store.find("t129").has_value());

  // The id just appended to is never the one evicted, even when it is the
  // oldest: the next oldest goes instead.
  BodyStore two;
  two.append("a", BodyDirection::request, full);
  for (int i = 0; i < 63; ++i) {
    const auto id = "t" + std::to_string(i);
    two.append(id, BodyDirection::request, full);
    two.append(id, BodyDirection::response, full);
  }
  two.append("b", BodyDirection::request, full);
  // Here a's request (64 KiB), plus 63 full transactions (63 x 128 KiB), plus b's request (64 KiB)
  // reach exactly 8 MiB, so the next append goes over.
  ASSERT_EQ(two.total_bytes(), BodyStore::kMaxTotal);
  two.append("a", BodyDirection::response, full);  // now over the cap
  ASSERT_TRUE(two.find("a").has_value());
  EXPECT_TRUE(two.find("a")->response.has_value());
  // Evicting t0 frees 128 KiB for a's new 64 KiB, which brings the total back under the cap while
  // a and t1 stay.
  EXPECT_FALSE(two.find("t0").has_value());
  EXPECT_TRUE(two.find("t1").has_value());
  EXPECT_LE(two.total_bytes(), BodyStore::kMaxTotal);
}

}  // namespace
}  // namespace ferrows::state
