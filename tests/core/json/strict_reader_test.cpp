/*
 * Tests a strict JSON layer in three parts. json::parse builds a tree that keeps duplicate keys,
 * member order, each number's written form and each value's byte span. json::read<T> converts text
 * straight into a struct described by a json::Record specialisation of field bindings, defaults
 * and aliases, while write_value and quoted go the other way. Each failure shown carries a
 * fixed-wording message, and a line and column unless positions are turned off; read reports
 * whichever problem, syntax or conversion, comes first in the text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace ferrows {
namespace {

struct Inner {
  std::string id;
};

// One member per type the reader converts, so each conversion rule and its error wording can be
// checked against a single record.
struct Rec {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::uint16_t port = 0;
  std::uint32_t u32 = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::int64_t> limit;
  Inner inner;
  // Takes any JSON value; a key repeated inside it keeps its last value, as the read test shows.
  nlohmann::json extra;
  // Filled from "teamId" or its alias "team_id"; text carrying both is a duplicate field.
  std::string team_id;
};

// A record read from its array form.
struct Pair {
  std::string a;
  std::int64_t b = 0;
  std::string c = "default";
};

}  // namespace

// The name appears in "expected struct Inner" messages; fields maps each JSON key to the member it
// fills.
template <> struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::tuple fields{json::field("id", &Inner::id)};
};

template <> struct json::Record<Rec> {
  static constexpr std::string_view name = "Rec";
  // Fields without or_default must be present or reading fails with "missing field"; with it, an
  // absent key leaves the member's initial value.
  static constexpr std::tuple fields{
      json::field("name", &Rec::name),
      json::field("flag", &Rec::flag).or_default(),
      json::field("count", &Rec::count).or_default(),
      json::field("port", &Rec::port).or_default(),
      json::field("u32", &Rec::u32).or_default(),
      json::field("big", &Rec::big).or_default(),
      json::field("ratio", &Rec::ratio).or_default(),
      json::field("tags", &Rec::tags).or_default(),
      json::field("limit", &Rec::limit),
      json::field("inner", &Rec::inner).or_default(),
      json::field("extra", &Rec::extra).or_default(),
      json::field("teamId", &Rec::team_id).alias("team_id").or_default(),
  };
};

template <> struct json::Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr std::tuple fields{
      json::field("a", &Pair::a),
      json::field("b", &Pair::b),
      json::field("c", &Pair::c).or_default(),
  };
};

namespace {

std::string parse_error(std::string_view text, std::size_t depth = 127) {
  auto doc = json::parse(text, {.max_depth = depth});
  return doc ? std::string("ok") : doc.error().full_text();
}

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
  const std::vector<TextCase> cases = {
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"(["\x"])", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\n\n  {\"a\" : x", "expected value at line 3 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
  EXPECT_EQ(parse_error(" {\"a\":[1, 2.5, \"x\", null, true, false]} \r\n"), "ok");
}

TEST(JsonParse, DepthLimitCountsEveryArrayAndObject) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
    for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
    return s;
  };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  // The failing byte is the 128th opening bracket, after 64 "[" and 63 "{\"k\":".
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 380");
  // A limit of 2 lets two containers be open at once; the third "[", at column 3, fails.
  EXPECT_EQ(parse_error("[[[]]]", 2), "recursion limit exceeded at line 1 column 3");
}

// The tree keeps every member in text order, the duplicate "a" included, instead of merging
// repeats.
TEST(JsonTree, KeepsDuplicatesInOrderAndNumberForms) {
  auto doc = json::parse(R"({"a":1,"b":[5,5.0,-0,18446744073709551615,-9223372036854775808],"a":"two\n\u00e9"})");
  ASSERT_TRUE(doc) << doc.error().full_text();
  json::Value root = doc->root();
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (json::Value m : root) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  // find returns the later "a", the one holding the string, not the integer 1.
  EXPECT_EQ(root.find("a")->as_string(), "two\n\xc3\xa9");

  std::vector<std::string> found;
  const json::Value b = *root.find("b");
  for (json::Value e : b) found.push_back(e.describe());
  // Integer or floating point follows the written form, not the value: "5.0" stays floating, "-0"
  // becomes floating -0.0, and both 64-bit extremes stay integers.
  EXPECT_EQ(found, (std::vector<std::string>{"integer `5`", "floating point `5.0`", "floating point `-0.0`",
                                             "integer `18446744073709551615`", "integer `-9223372036854775808`"}));

  // Conversion to nlohmann::json collapses duplicates but keeps the number kinds, with the value
  // above the signed range held as unsigned.
  nlohmann::json plain = root.to_nlohmann();
  EXPECT_EQ(plain.dump(), "{\"a\":\"two\\n\xc3\xa9\",\"b\":[5,5.0,-0.0,18446744073709551615,-9223372036854775808]}");
  EXPECT_EQ(plain["a"], "two\n\xc3\xa9");  // the last duplicate wins
  EXPECT_TRUE(plain["b"][0].is_number_integer());
  EXPECT_TRUE(plain["b"][1].is_number_float());
  EXPECT_TRUE(plain["b"][3].is_number_unsigned());
  EXPECT_EQ(plain["b"][3].get<std::uint64_t>(), 18446744073709551615u);
}

// Offsets are a half-open byte range that excludes the whitespace around each value, and a
// string's span ends at its real closing quote even with an escaped quote and brackets inside.
TEST(JsonTree, EachValueKnowsItsOwnText) {
  // Values of every kind, with whitespace around them and a string holding
  // brackets and escapes: each slice is exactly the value as written.
  const std::string text = "{ \"s\" : \"}\\\"]\" ,\"n\":5.0e0 , \"o\": {\"a\":[1, {}],\"a\":null}\n, \"t\":true}";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << doc.error().full_text();
  std::vector<std::string> slices;
  for (json::Value m : doc->root()) slices.push_back(text.substr(m.text_begin(), m.text_end() - m.text_begin()));
  EXPECT_EQ(slices, (std::vector<std::string>{"\"}\\\"]\"", "5.0e0", "{\"a\":[1, {}],\"a\":null}", "true"}));
  EXPECT_EQ(doc->root().text_begin(), 0u);
  EXPECT_EQ(doc->root().text_end(), text.size());
}

std::string read_rec(std::string_view text, json::ReadOptions options = {}) {
  auto r = json::read<Rec>(text, {}, options);
  return r ? std::string("ok") : r.error().full_text();
}

// A scalar of the wrong type is placed at its last byte ({"name":5} at column 9, the '5'), a wrong
// container at the byte before it opens ("inner":[] at column 20, the colon), a missing field at
// the record's closing brace, and a duplicate key once the key and any whitespace after it are
// read, before its colon.
TEST(JsonRecord, ConversionErrorsInDocumentOrderWithPositions) {
  // Out-of-range integers are invalid values, while a float for an integer field is an invalid
  // type even when whole, as 5.0 for count shows; null is never taken for a string or a sequence.
  const std::vector<TextCase> cases = {
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"name":"n","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"n","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"n","port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 23"},
      {R"({"name":"n","count":5.0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 23"},
      {R"({"name":"n","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"n","u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"name":"n","big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"name":"n","ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 23"},
      {R"({"name":"n","tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"name":"n","tags":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"n","limit":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 23"},
      {R"({"name":"n","inner":[]})", "invalid type: sequence, expected struct Inner at line 1 column 20"},
      {R"({"name":"n","inner":{}})", "missing field `id` at line 1 column 22"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"{\n\"flag\":true\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","teamId":"x","team_id":"y"})", "duplicate field `teamId` at line 1 column 34"},
      {R"({"name":"a","teamId" : "x","teamId"  : "y"})", "duplicate field `teamId` at line 1 column 37"},
      // The error met first in the text wins, whether conversion or syntax.
      {R"({"name":5,)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"flag":true} x)", "missing field `name` at line 1 column 13"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"n","other":[1,)", "EOF while parsing a value at line 1 column 23"},
      {R"({"name":"n","name")", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","flag":tru)", "EOF while parsing a value at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rec(c.input), c.expected) << c.input;
}

// Unknown members, even repeated ("x" twice) or inside a nested record ("id2"), are skipped; null
// gives an empty optional; the integer 2 is taken for a double, the reverse of count refusing 5.0;
// and the alias spelling fills team_id.
TEST(JsonRecord, ReadsEveryFieldTypeWithDefaultsAliasesAndUnknownMembers) {
  auto r = json::read<Rec>(
      R"({"x":1,"name":"n","flag":true,"count":-9223372036854775808,"port":65535,"u32":4294967295,)"
      R"("big":18446744073709551615,"ratio":2,"tags":["a","b"],"limit":null,"inner":{"id":"i","id2":0},)"
      R"("extra":{"k":[1,2.5],"k":"last"},"team_id":"t","x":[]})");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, INT64_MIN);
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->u32, 4294967295u);
  EXPECT_EQ(r->big, UINT64_MAX);
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->limit.has_value());
  EXPECT_EQ(r->inner.id, "i");
  EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"k":"last"})"));
  EXPECT_EQ(r->team_id, "t");

  auto d = json::read<Rec>(R"({"name":"n","limit":7})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limit, 7);
  EXPECT_FALSE(d->flag);
  EXPECT_TRUE(d->extra.is_null());
}

// Under this rule members are taken in key order, a repeated identical key keeps its last value
// instead of failing, and messages carry no position.
TEST(JsonRecord, PayloadRuleSortsKeysKeepsLastDuplicateAndHasNoPositions) {
  const json::ReadOptions payload{.members = json::Members::by_key_last_wins, .positions = false};
  // Both members are wrong: the smaller key is reported, whatever the order in the text.
  EXPECT_EQ(read_rec(R"({"port":"p","name":5})", payload), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_rec(R"({"name":5,"name":"ok"})", payload), "ok");
  EXPECT_EQ(read_rec(R"({"flag":true})", payload), "missing field `name`");
  EXPECT_EQ(read_rec(R"([])", payload), "invalid type: sequence, expected struct Rec");
  // Last-wins covers only identical keys: the alias pair is still a duplicate.
  EXPECT_EQ(read_rec(R"({"name":"a","teamId":"x","team_id":"y"})", payload), "duplicate field `teamId`");
}

// In array form elements fill fields in declaration order, and a missing or_default tail keeps its
// initial value.
TEST(JsonRecord, ArrayFormWhereEnabled) {
  const json::ReadOptions arrays{.array_form = true};
  auto p = json::read<Pair>(R"(["x", 3])", {}, arrays);
  ASSERT_TRUE(p) << p.error().full_text();
  EXPECT_EQ(p->a, "x");
  EXPECT_EQ(p->b, 3);
  EXPECT_EQ(p->c, "default");

  auto error = [&](std::string_view text, json::ReadOptions o) {
    auto r = json::read<Pair>(text, {}, o);
    return r ? std::string("ok") : r.error().full_text();
  };
  EXPECT_EQ(error(R"(["x", 3, "y"])", arrays), "ok");
  // The count in the message is the number of declared fields, and the position is the closing
  // bracket.
  EXPECT_EQ(error(R"(["x"])", arrays), "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
  // Reading stops after the three declared elements, so the fourth, the '4' at column 15, is
  // trailing characters.
  EXPECT_EQ(error(R"(["x", 3, "y", 4])", arrays), "trailing characters at line 1 column 15");
  EXPECT_EQ(error(R"(["x", "3"])", arrays), "invalid type: string \"3\", expected i64 at line 1 column 9");
  // Without array_form an array is rejected at column 0, the byte before the top-level value.
  EXPECT_EQ(error(R"(["x", 3])", {}), "invalid type: sequence, expected struct Pair at line 1 column 0");
}

TEST(JsonWrite, RecordsAndQuotedTexts) {
  Pair p{"x", 0, ""};
  EXPECT_EQ(json::write_value(p).dump(), R"({"a":"x","b":0,"c":""})");
  EXPECT_EQ(json::quoted("a\"b\\c\n\x01\xc3\xa9"), R"("a\"b\\c\n\u{1}é")");
}

}  // namespace
}  // namespace ferrows
