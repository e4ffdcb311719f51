// The live subscription commands, called as the page calls them, against the
// fake events server behind the fake REST API (FEROWS_API_BASE_URL names it).
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "fake_api.hpp"
#include "fake_events.hpp"
#include "log_capture.hpp"

namespace ferrows::test {
namespace {

using ojson = nlohmann::ordered_json;

struct Subscriptions : ::testing::Test {
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  FakeApi fake{FakeApi::Scheme::http};
  TempHome home;

  void SetUp() override {
    fake.events(events);
    ::setenv("FEROWS_API_BASE_URL", fake.base_url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FEROWS_API_BASE_URL"); }

  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(fake.port()); }
  static std::string marker(const std::string& url) { return ojson{{"__meta__", "connected"}, {"url", url}}.dump(); }
  // The id a subscribe command answered.
  static std::string id_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? a.value().get<std::string>() : "";
  }
};

TEST_F(Subscriptions, InspectorEventsFromSubscribeToUnsubscribe) {
  home.write_config("auth_token: acct\nworkspace_tokens:\n  t1: team-tok\n");
  App app(home);
  const Answer sub = app.call("subscribe_shared_inspector", R"({"teamId":"t1","ferrowId":"f-9"})");
  const std::string id = id_of(sub);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  const std::string url = ws_base() + "/api/v1/teams/t1/ferrows/f-9/events";
  ASSERT_TRUE(app.shell->wait_events("inspector-event", 1));
  EXPECT_EQ(app.shell->events("inspector-event")[0].payload, marker(url));
  ASSERT_EQ(events->handshakes().size(), 1u);
  EXPECT_EQ(events->handshakes()[0].target, "/api/v1/teams/t1/ferrows/f-9/events");
  EXPECT_EQ(events->handshakes()[0].header("Authorization"), "Bearer team-tok");

  events->push_text(R"({"type":"request","id":1})");
  ASSERT_TRUE(app.shell->wait_events("inspector-event", 2));
  EXPECT_EQ(app.shell->events("inspector-event")[1].json(), R"({"type":"request","id":1})");

  // Signing out leaves the subscription running with the token it was made with.
  ASSERT_EQ(app.call("auth_logout").text, "null");
  events->push_text("after sign-out");
  ASSERT_TRUE(app.shell->wait_events("inspector-event", 3));
  EXPECT_EQ(events->handshakes().size(), 1u);

  // Once unsubscribe has answered, the connection is gone and nothing more
  // reaches the page.
  EXPECT_EQ(app.call("unsubscribe_shared_inspector", ojson{{"subId", id}}.dump()).text, "null");
  ASSERT_TRUE(events->wait_open(0));
  events->push_text("too late");
  EXPECT_EQ(app.shell->events("inspector-event").size(), 3u);
  EXPECT_EQ(events->handshakes().size(), 1u);
  EXPECT_TRUE(app.shell->events("workspace-event").empty());
}

TEST_F(Subscriptions, UnsubscribeEndsItWhileConnectingOrWaiting) {
  home.write_config("auth_token: acct\n");
  App app(home);
  EventsScript silent;  // the handshake never completes
  silent.answer = false;
  EventsScript refused;  // the subscription waits out its back-off
  refused.status = 401;
  for (const EventsScript& script : {silent, refused}) {
    events->set_fallback(script);
    const std::size_t before = events->handshakes().size();
    const std::string id = id_of(app.call("subscribe_workspace_events", R"({"teamId":"t1"})"));
    ASSERT_TRUE(events->wait_handshakes(before + 1));
    // The answer comes only once the task has ended.
    EXPECT_EQ(app.call("unsubscribe_workspace_events", ojson{{"subId", id}}.dump()).text, "null");
  }
  EXPECT_TRUE(app.shell->events("workspace-event").empty());
}

TEST_F(Subscriptions, AFloodWaitsForThePageAndUnsubscribeStillAnswers) {
  home.write_config("auth_token: acct\n");
  App app(home);
  // More than the page will ever take in this test: the server is still
  // sending when the subscription ends.
  EventsScript flood;
  flood.steps = {EventsStep::flood(1'000'000, 1000)};
  events->queue(flood);

  // A page that takes nothing holds 256 events (the marker among them) and
  // the subscription reads no further.
  app.shell->set_page_taking(false);
  const std::string id = id_of(app.call("subscribe_shared_inspector", R"({"teamId":"t1","ferrowId":"f"})"));
  ASSERT_TRUE(app.shell->wait_events("inspector-event", 256));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app.shell->events("inspector-event").size(), 256u);
  EXPECT_EQ(app.shell->held_receipts(), 256u);

  // Once it takes them, the flood goes on, in order.
  app.shell->set_page_taking(true);
  ASSERT_TRUE(app.shell->wait_events("inspector-event", 5000));
  const auto got = app.shell->events("inspector-event");
  for (std::size_t i = 1; i < 5000; ++i) {
    ASSERT_EQ(got[i].json(), flood_message(i - 1, 1000)) << i;
  }

  // Unsubscribe answers while the page is stopped again and the window full.
  app.shell->set_page_taking(false);
  for (int i = 0; i < 3000 && app.shell->held_receipts() < 256; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(app.shell->held_receipts(), 256u);
  EXPECT_EQ(app.call("unsubscribe_shared_inspector", ojson{{"subId", id}}.dump()).text, "null");
  ASSERT_TRUE(events->wait_open(0));
  app.shell->set_page_taking(true);
}

TEST_F(Subscriptions, TokenChoiceAndPathEncoding) {
  // The team's entry is empty: the account token is used. The active team
  // plays no part. Ids cannot change the path.
  home.write_config("auth_token: acct\nactive_team_id: t2\nworkspace_tokens:\n  t1/..: ''\n  t2: other\n");
  App app(home);
  const std::string id = id_of(app.call("subscribe_workspace_events", R"({"teamId":"t1/.."})"));
  ASSERT_TRUE(events->wait_handshakes(1));
  EXPECT_EQ(events->handshakes()[0].target, "/api/v1/teams/t1%2F../events");
  EXPECT_EQ(events->handshakes()[0].header("Authorization"), "Bearer acct");
  ASSERT_TRUE(app.shell->wait_events("workspace-event", 1));
  EXPECT_EQ(app.shell->events("workspace-event")[0].payload, marker(ws_base() + "/api/v1/teams/t1%2F../events"));
  EXPECT_EQ(app.call("unsubscribe_workspace_events", ojson{{"subId", id}}.dump()).text, "null");

  const std::string id2 = id_of(app.call("subscribe_shared_inspector", R"({"teamId":"a b","ferrowId":"?x#y"})"));
  ASSERT_TRUE(events->wait_handshakes(2));
  EXPECT_EQ(events->handshakes()[1].target, "/api/v1/teams/a%20b/ferrows/%3Fx%23y/events");
  EXPECT_EQ(app.call("unsubscribe_shared_inspector", ojson{{"subId", id2}}.dump()).text, "null");
}

TEST_F(Subscriptions, NoTokenNoSubscription) {
  home.write_config("workspace_tokens:\n  t1: ''\n");
  App app(home);
  for (const char* call : {"subscribe_workspace_events", "subscribe_shared_inspector"}) {
    const Answer a = app.call(call, R"({"teamId":"t1","ferrowId":"f"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "no auth token configured — sign in to Ferrows first");
  }
  EXPECT_EQ(app.call("subscribe_shared_inspector", R"({"teamId":"t1"})").text,
            "invalid args `ferrowId` for command `subscribe_shared_inspector`: command subscribe_shared_inspector "
            "missing required key ferrowId");
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(Subscriptions, OneTableForBothKindsAndEveryCopyOfAMessage) {
  home.write_config("auth_token: acct\n");
  App app(home);
  LogCapture log("ferows_desktop::commands", spdlog::level::info);
  const std::string a = id_of(app.call("subscribe_workspace_events", R"({"teamId":"t1"})"));
  const std::string b = id_of(app.call("subscribe_workspace_events", R"({"teamId":"t1"})"));
  EXPECT_NE(a, b);
  ASSERT_TRUE(events->wait_open(2));
  ASSERT_TRUE(app.shell->wait_events("workspace-event", 2));  // the two markers
  events->push_text("twice");
  ASSERT_TRUE(app.shell->wait_events("workspace-event", 4));
  EXPECT_EQ(app.shell->events("workspace-event")[3].json(), "twice");

  // Either unsubscribe removes any id; unknown and repeated ids answer null.
  EXPECT_EQ(app.call("unsubscribe_shared_inspector", ojson{{"subId", a}}.dump()).text, "null");
  EXPECT_EQ(app.call("unsubscribe_shared_inspector", ojson{{"subId", a}}.dump()).text, "null");
  EXPECT_EQ(app.call("unsubscribe_workspace_events", ojson{{"subId", b}}.dump()).text, "null");
  EXPECT_EQ(app.call("unsubscribe_workspace_events", R"({"subId":"nope"})").text, "null");
  ASSERT_TRUE(events->wait_open(0));

  const std::string text = log.text();
  for (const std::string& line : {"workspace-events: subscribed team=t1 sub_id=" + a,
                                  "inspector: unsubscribed sub_id=" + a,
                                  std::string("workspace-events: unsubscribed sub_id=nope")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace ferrows::test
