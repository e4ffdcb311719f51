// The bridge host's reading of page messages: the text of `args` is handed on
// exactly as written, and an envelope that could be read two ways is refused.
#include "messages.hpp"

#include <gtest/gtest.h>

namespace ferrows::test::bridge {
namespace {

TEST(BridgeMessages, ArgsTextIsHandedOnAsWritten) {
  struct Case {
    std::string text;
    PageMessage::Kind kind;
    std::string id, name, args;
  };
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
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->id_json, c.id);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->args_json, c.args);
  }
}

TEST(BridgeMessages, UnreadableEnvelopesAreRefusedWithTheirId) {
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
  // Not JSON at all: the reader's own text, with its position.
  auto broken = read_page_message(R"({"id":1,"cmd":"a",)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().id_json, "null");
  EXPECT_TRUE(broken.error().text.starts_with("invalid bridge message: ")) << broken.error().text;
  EXPECT_NE(broken.error().text.find(" at line 1 column "), std::string::npos) << broken.error().text;
}

TEST(BridgeMessages, AnswersAndEventsPlaceJsonTextsAsTheyAre) {
  EXPECT_EQ(result_message("\"q\"", R"({"b":1,"a":2.0})"), R"({"id":"q","result":{"b":1,"a":2.0}})");
  EXPECT_EQ(result_message("7", ""), R"({"id":7,"result":null})");
  EXPECT_EQ(error_message("7", "bad \"x\"\n"), R"({"id":7,"error":"bad \"x\"\n"})");
  EXPECT_EQ(event_message("inspector-event", R"("</script>")"), R"({"event":"inspector-event","payload":"</script>"})");
}

}  // namespace
}  // namespace ferrows::test::bridge
