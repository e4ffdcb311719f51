/*
 * Checks ClientState's defaults, which calls raise its change counter and wake a change listener,
 * and its rolling list of the last 50 transactions. Each case builds a fresh ClientState, so
 * counts and lists start empty. replace_recent returns true or false to say whether the id was
 * still held. Reads of stop alerts and ferrows are checked to return copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "state/state.hpp"

namespace ferrows::state {
namespace {

// Only the id is set, and every other field keeps its default, so an untouched entry reads status
// 0.
HttpTxn txn(std::string id) {
  HttpTxn t;
  t.id = std::move(id);
  return t;
}

// The constructor's text picks how the inspector starts: "disabled" gives Disabled, and an address
// gives Starting.
TEST(ClientState, InitialValues) {
  ClientState s("127.0.0.1:4040");
  EXPECT_EQ(s.status(), ConnStatus::Connecting);
  EXPECT_EQ(s.inspector_state().kind, InspectorState::Kind::Starting);
  EXPECT_EQ(ClientState("disabled").inspector_state().kind, InspectorState::Kind::Disabled);
  EXPECT_TRUE(s.established_ferrows().empty());
  EXPECT_FALSE(s.last_error().has_value());
  EXPECT_FALSE(s.stop_alert().has_value());
  EXPECT_FALSE(s.control_sender());
  EXPECT_FALSE(s.bodies());
  EXPECT_EQ(s.client_version, "0.0.77");
  EXPECT_EQ(s.change_counter(), 0u);
  EXPECT_EQ(to_text(ConnStatus::Connecting), "connecting");
  EXPECT_EQ(to_text(ConnStatus::Reconnecting), "reconnecting");
  EXPECT_EQ(to_text(ConnStatus::Online), "online");
}

// Which operations wake listeners: the status watcher and the live feed rely
// on exactly this set, and captured traffic must never flood them.
TEST(ClientState, NotificationRules) {
  struct Case {
    const char* name;
    std::function<void(ClientState&)> op;
    std::uint64_t notifications;
  };
  // Setters count on every call, even when the value is unchanged, so two calls count 2.
  // clear_ferrows counts only when it removes entries, and features, the control sender and
  // traffic data count nothing.
  const Case cases[] = {
      {"set_status twice, same value", [](ClientState& s) { s.set_status(ConnStatus::Online); s.set_status(ConnStatus::Online); }, 2},
      {"set_inspector_state", [](ClientState& s) { s.set_inspector_state(InspectorState::serving("127.0.0.1:4040")); }, 1},
      {"set_last_error, same text twice", [](ClientState& s) { s.set_last_error("x"); s.set_last_error("x"); }, 2},
      {"set_stop_alert and clear", [](ClientState& s) { s.set_stop_alert(StopAlert{"u", "r", "d"}); s.set_stop_alert(std::nullopt); }, 2},
      {"set_server_version", [](ClientState& s) { s.set_server_version("1.2.3"); }, 1},
      {"insert and remove", [](ClientState& s) { s.insert_ferrow("u", {"u", "a", "http"}); s.remove_ferrow("u"); }, 2},
      {"clear_ferrows on empty map", [](ClientState& s) { s.clear_ferrows(); }, 0},
      {"clear_ferrows on two entries", [](ClientState& s) {
         // The two inserts count 2 and clearing the non-empty map adds 1, for 3 in all.
         s.insert_ferrow("a", {"a", "", "tcp"});
         s.insert_ferrow("b", {"b", "", "tcp"});
         s.clear_ferrows();
       }, 3},
      {"set_features", [](ClientState& s) { s.set_features({"close_ferrow"}); }, 0},
      {"set_control_sender", [](ClientState& s) { s.set_control_sender(std::make_shared<CommandChannel>(16)); }, 0},
      {"captured transactions and counters", [](ClientState& s) {
         s.push_recent(txn("a"));
         s.replace_recent(txn("a"));
         s.txn_broadcast().send(txn("a"));
         s.bytes_in += 10;
         s.bytes_out += 10;
         s.connections += 1;
       }, 0},
  };
  // A fresh state per case keeps earlier cases out of the count.
  for (const auto& c : cases) {
    ClientState s("");
    c.op(s);
    EXPECT_EQ(s.change_counter(), c.notifications) << c.name;
  }
}

// Three changes made while the listener was not looking collapse into one pending wake, which
// mark_seen clears.
TEST(ClientState, ListenerThatMissedChangesWakesAtOnce) {
  ClientState s("");
  auto listener = s.change_listener();
  EXPECT_FALSE(listener.has_changed());
  s.set_status(ConnStatus::Online);
  s.set_last_error("boom");
  s.set_server_version("v");
  EXPECT_TRUE(listener.has_changed());
  listener.mark_seen();
  EXPECT_FALSE(listener.has_changed());
  EXPECT_EQ(s.status(), ConnStatus::Online);
}

// Pushing 51 drops t1, so t2..t51 remain and t10 sits at index 10 - 2 = 8. Replacing an evicted id
// returns false and adds nothing.
TEST(ClientState, RecentKeepsFiftyAndUpdatesInPlace) {
  ClientState s("");
  for (int i = 1; i <= 51; ++i) s.push_recent(txn("t" + std::to_string(i)));
  auto recent = s.recent_txns();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().id, "t2");
  EXPECT_EQ(recent.back().id, "t51");

  HttpTxn updated = txn("t10");
  updated.resp_size = 99;
  EXPECT_TRUE(s.replace_recent(updated));
  EXPECT_EQ(s.recent_txns()[8].resp_size, 99u);
  EXPECT_FALSE(s.replace_recent(txn("t1")));  // already left the list
  EXPECT_EQ(s.recent_txns().size(), 50u);
}

// However often the list has wrapped, it reads oldest first, holds the last
// 50 (or all, when fewer came) and updates the entry with the id asked for:
// the oldest, the newest, and only the first of two with the same id.
TEST(ClientState, RecentOrderAcrossWraps) {
  // The counts around 50 and 100 cross the wrap points. first is the oldest id kept: for 137
  // pushes it is max(1, 137 - 49) = 88, so t88..t137 are expected.
  for (int pushed : {0, 1, 49, 50, 51, 99, 100, 101, 137}) {
    SCOPED_TRACE(pushed);
    ClientState s("");
    for (int i = 1; i <= pushed; ++i) s.push_recent(txn("t" + std::to_string(i)));
    const int first = std::max(1, pushed - 49);
    std::vector<std::string> want;
    for (int i = first; i <= pushed; ++i) want.push_back("t" + std::to_string(i));
    auto ids = [&s] {
      std::vector<std::string> out;
      for (const auto& t : s.recent_txns()) out.push_back(t.id);
      return out;
    };
    EXPECT_EQ(ids(), want);
    if (pushed == 0) continue;

    for (int i : {first, pushed}) {
      HttpTxn updated = txn("t" + std::to_string(i));
      updated.resp_size = 1000 + i;
      EXPECT_TRUE(s.replace_recent(updated));
      // Id i sits at index i - first, so with 137 pushes t137 is at 49, the last slot.
      EXPECT_EQ(s.recent_txns()[i - first].resp_size, 1000u + i);
    }
    // first - 1 is either t0, which was never pushed, or the newest evicted id. Either must return
    // false and leave the order unchanged.
    EXPECT_FALSE(s.replace_recent(txn("t" + std::to_string(first - 1))));
    EXPECT_EQ(ids(), want);

    // Two entries with one id: the older one is updated.
    s.push_recent(txn("dup"));
    s.push_recent(txn("dup"));
    HttpTxn dup = txn("dup");
    dup.status = 204;
    EXPECT_TRUE(s.replace_recent(dup));
    const auto recent = s.recent_txns();
    ASSERT_GE(recent.size(), 2u);
    EXPECT_EQ(recent[recent.size() - 2].status, 204);
    EXPECT_EQ(recent.back().status, 0);
  }
}

// Changing a returned alert leaves the stored one as it was, and inserting under an existing key
// replaces that entry.
TEST(ClientState, ReadsAreIndependentCopies) {
  ClientState s("");
  s.set_stop_alert(StopAlert{"https://a.example", "abuse", "Stopped"});
  auto copy = s.stop_alert();
  copy->display = "changed";
  EXPECT_EQ(s.stop_alert()->display, "Stopped");

  s.insert_ferrow("https://a.example", {"https://a.example", "localhost:3000", "https"});
  s.insert_ferrow("https://a.example", {"https://a.example", "localhost:4000", "https"});
  ASSERT_EQ(s.established_ferrows().size(), 1u);
  EXPECT_EQ(s.find_ferrow("https://a.example")->local_addr, "localhost:4000");
  EXPECT_FALSE(s.find_ferrow("https://b.example").has_value());
}

// Times before the epoch give 0, never negative milliseconds.
TEST(StopAlert, AtMsBeforeEpochIsZero) {
  StopAlert a;
  a.at = std::chrono::system_clock::time_point{} - std::chrono::hours(1);
  EXPECT_EQ(a.at_ms(), 0);
  a.at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1234);
  EXPECT_EQ(a.at_ms(), 1234);
}

}  // namespace
}  // namespace ferrows::state
