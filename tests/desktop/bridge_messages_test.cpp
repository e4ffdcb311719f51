// The bridge host's reading of page messages: the text of `args` is handed on
// exactly as written, and an envelope that could be read two ways is refused.
#include "messages.hpp"

#include <gtest/gtest.h>

namespace ferrows::test::bridge {
namespace {

// Each case gives the raw page text and what the reader must report; `args` is compared as text,
// so any re-serialisation would fail it, such as reordered keys, 80.0 printed as 80, or a
// duplicate `name` collapsed to one.
TEST(BridgeMessages, ArgsTextIsHandedOnAsWritten) {
  // `id` holds the id's JSON text, so a string id keeps its quotes ("\"q\"") and a number keeps
  // its digits.
  struct Case {
    std::string text;
    PageMessage::Kind kind;
    std::string id, name, args;
  };
  // In the second case `args` comes first. Its span keeps its inner blanks, and the string holding
  // `}` and an escaped quote does not end it early, while the blanks around it are dropped. The
  // third keeps 18446744073709551615 as written. A message without `args` reports "{}", an unknown
  // key such as `extra` is ignored, and `open` puts its URL in `name`.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"save_ferrow","args":{"ferrow":{"name":"a","name":"b","remotePort":80.0}}})",
       PageMessage::Kind::invoke, "1", "save_ferrow", R"({"ferrow":{"name":"a","name":"b","remotePort":80.0}})"},
      {"{\"args\" :\n [ \"}\\\"\" , 1e2 ] ,\"cmd\":\"x\",\"id\":\"q\"}", PageMessage::Kind::invoke, "\"q\"", "x",
       "[ \"}\\\"\" , 1e2 ]"},
      {R"({"id":18446744073709551615,"cmd":"app_version"})", PageMessage::Kind::invoke, "18446744073709551615",
       "app_version", "{}"},
      {R"({"id":2,"listen":"state-changed"})", PageMessage::Kind::listen, "2", "state-changed", "{}"},
      {R"({"id":3,"unlisten":"state-changed","extra":0})", PageMessage::Kind::unlisten, "3", "state-changed", "{}"},
      {R"({"id":4,"open":"https://example.test/"})", PageMessage::Kind::open, "4", "https://example.test/", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_page_message(c.text);
    // The reader's error text is printed on failure, so a refused case shows why.
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->id_json, c.id);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->args_json, c.args);
  }
}

// A refusal carries the id text the reader had, so the answer can still name the call; a
// non-integer, missing or unreadable id gives "null".
TEST(BridgeMessages, UnreadableEnvelopesAreRefusedWithTheirId) {
  // The duplicate `id` case reports "2", the later value, even though the message is refused;
  // `args` beside `listen` is refused rather than ignored.
  const std::vector<std::pair<std::string, MessageError>> cases = {
      {R"({"id":1,"cmd":"a","cmd":"b"})", {"1", "invalid bridge message: duplicate key `cmd`"}},
      {R"({"id":1,"id":2,"cmd":"a"})", {"2", "invalid bridge message: duplicate key `id`"}},
      {R"({"id":1,"cmd":"a","listen":"b"})",
       {"1", "invalid bridge message: expected exactly one of `cmd`, `listen`, `unlisten`, `open`"}},
      {R"({"id":1})", {"1", "invalid bridge message: expected exactly one of `cmd`, `listen`, `unlisten`, `open`"}},
      {R"({"id":1,"cmd":5})", {"1", "invalid bridge message: `cmd` must be a string"}},
      {R"({"id":1,"listen":"e","args":{}})", {"1", "invalid bridge message: `args` belongs to `cmd` only"}},
      {R"({"id":1.5,"cmd":"a"})", {"null", "invalid bridge message: `id` must be an integer or a string"}},
      {R"({"cmd":"a"})", {"null", "invalid bridge message: missing key `id`"}},
      {R"([1])", {"null", "invalid bridge message: expected an object"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto m = read_page_message(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().id_json, expected.id_json);
    EXPECT_EQ(m.error().text, expected.text);
  }
}

// A text the reader gives up on still names its call when a whole top-level
// `id` was read before the error; otherwise the answer's id is null.
TEST(BridgeMessages, UnreadableJsonKeepsAnIdReadBeforeTheError) {
  // 200 opening brackets, then 200 closing: a well-formed array nested deeper than the reader
  // allows, so each case that uses it fails with the recursion limit rather than a syntax error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"id":7,"cmd":"save_ferrow","args":{"x":)" + deep + "}}", "7", "recursion limit exceeded"},
      {R"({ "id" : "q\u0041" ,"cmd":"a","args":)" + deep + "}", R"("q\u0041")", "recursion limit exceeded"},
      {R"({"id":1,"cmd":"a",)", "1", "EOF while parsing"},
      {R"({"cmd":"a","args":)" + deep + R"(,"id":7})", "null", "recursion limit exceeded"},
      {R"({"id":1.5,"args":)" + deep + "}", "null", "recursion limit exceeded"},
      {R"({"id":1,"id":"x)", "null", "EOF while parsing"},
      {R"({"args":{"id":3,)", "null", "EOF while parsing"},
      {deep, "null", "recursion limit exceeded"},
  };
  for (const auto& [text, id, why] : cases) {
    // Only the first 60 characters are traced, since the deep cases run past 400.
    SCOPED_TRACE(text.substr(0, 60));
    auto m = read_page_message(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().id_json, id);
    // The reader's own text, with its position.
    EXPECT_TRUE(m.error().text.starts_with("invalid bridge message: " + why)) << m.error().text;
    // The position suffix shows that the text comes from the JSON reader, not from the envelope
    // checks.
    EXPECT_NE(m.error().text.find(" at line 1 column "), std::string::npos) << m.error().text;
  }
}

// JSON texts go in unchanged: key order, 2.0, and "</script>" left unescaped. An empty result text
// becomes null, and error_message turns plain text into a JSON string with its quote and newline
// escaped.
TEST(BridgeMessages, AnswersAndEventsPlaceJsonTextsAsTheyAre) {
  EXPECT_EQ(result_message("\"q\"", R"({"b":1,"a":2.0})"), R"({"id":"q","result":{"b":1,"a":2.0}})");
  EXPECT_EQ(result_message("7", ""), R"({"id":7,"result":null})");
  EXPECT_EQ(error_message("7", "bad \"x\"\n"), R"({"id":7,"error":"bad \"x\"\n"})");
  EXPECT_EQ(event_message("inspector-event", R"("</script>")"), R"({"event":"inspector-event","payload":"</script>"})");
}

}  // namespace
}  // namespace ferrows::test::bridge
