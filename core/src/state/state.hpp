#pragma once
// The shared state of one engine run: what the engine has learned and
// established, why the server stopped something, the local Inspector's state,
// the traffic counters, the recent captured transactions and the change
// notification that wakes the status watcher and the Inspector's live feed.
//
// One ClientState is made per connect and shared (std::shared_ptr) by the
// engine task, the control session, every data connection, the capture tees,
// the Inspector and the status watcher. Every field has its own lock, held
// only for the copy or replacement itself, never across a wait and never two
// at once; notifications go out after the lock is released.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/messages.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/notifier.hpp"
#include "state/bodies.hpp"
#include "state/model.hpp"

namespace ferrows::state {

enum class ConnStatus : std::uint8_t { Connecting = 0, Reconnecting = 1, Online = 2 };

// "connecting", "reconnecting" or "online": the form every JSON output uses.
std::string_view to_text(ConnStatus status) noexcept;

struct EstablishedFerrow {
  std::string url;         // public URL the server assigned; also the map key
  std::string local_addr;  // where its traffic goes; empty when none was found
  std::string protocol;    // as the server named it: "http", "https", "tcp"...
  // The name of the definition whose request this answers; empty when the
  // server's answer matched no request. Never sent anywhere.
  std::string name;
  bool operator==(const EstablishedFerrow&) const = default;
};

struct StopAlert {
  std::string url;          // public URL, or for a refusal the ferrow's name
  std::string reason_code;  // the server's code, or "ferrow_creation_failed"
  std::string display;      // text for people
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();

  // Milliseconds since the Unix epoch; 0 for a time before it.
  std::int64_t at_ms() const noexcept;
  bool operator==(const StopAlert&) const = default;
};

struct InspectorState {
  enum class Kind { Starting, Serving, Failed, Disabled };
  Kind kind = Kind::Starting;
  std::string detail;  // the bound address when Serving, the failure text when Failed

  static InspectorState starting() { return {Kind::Starting, {}}; }
  static InspectorState serving(std::string addr) { return {Kind::Serving, std::move(addr)}; }
  static InspectorState failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static InspectorState disabled() { return {Kind::Disabled, {}}; }
  bool operator==(const InspectorState&) const = default;
};

// The running session's command channel (capacity 16): the Inspector's close
// endpoint queues CloseFerrow there.
using CommandChannel = rt::Channel<protocol::ControlMessage>;

class ClientState {
 public:
  static constexpr std::size_t kRecentMax = 50;
  static constexpr std::size_t kBroadcastCapacity = 256;

  using EstablishedFerrowMap = std::unordered_map<std::string, EstablishedFerrow>;

  // The Inspector address decides only the initial Inspector state:
  // "disabled" gives Disabled, anything else Starting.
  explicit ClientState(std::string_view inspect_addr);
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  ConnStatus status() const;
  void set_status(ConnStatus status);

  std::vector<EstablishedFerrow> established_ferrows() const;
  void insert_ferrow(const std::string& url, EstablishedFerrow ferrow);
  void remove_ferrow(const std::string& url);
  void clear_ferrows();
  // Looks one URL up under the read lock (data connections).
  std::optional<EstablishedFerrow> find_ferrow(const std::string& url) const;

  std::string server_version() const;
  void set_server_version(std::string version);

  std::vector<std::string> features() const;
  void set_features(std::vector<std::string> features);

  std::shared_ptr<CommandChannel> control_sender() const;
  void set_control_sender(std::shared_ptr<CommandChannel> sender);

  InspectorState inspector_state() const;
  void set_inspector_state(InspectorState state);

  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);

  std::optional<StopAlert> stop_alert() const;
  void set_stop_alert(std::optional<StopAlert> alert);

  std::optional<std::string> workspace() const;

  // The capture side: the recent list (oldest first, at most 50).
  std::vector<HttpTxn> recent_txns() const;
  // Appends; the oldest entry leaves when the list would hold more than 50.
  void push_recent(HttpTxn txn);
  // Replaces the first entry with the same id with a copy of `txn`; false
  // when it has left the list.
  bool replace_recent(const HttpTxn& txn);

  rt::Broadcast<HttpTxn>& txn_broadcast() noexcept { return txn_broadcast_; }
  const std::shared_ptr<BodyStore>& bodies() const noexcept { return bodies_; }
  void attach_body_store(std::shared_ptr<BodyStore> store) { bodies_ = std::move(store); }

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};

  const std::string client_version;
  const std::chrono::system_clock::time_point started_at;

  // Adds one to the change counter and wakes every listener.
  void notify_changed();
  std::uint64_t change_counter() const noexcept { return changes_.version(); }
  // A listener that has seen nothing yet: it wakes at once when any change
  // happened since the state was made, like every later change.
  rt::ChangeNotifier::Listener change_listener() const { return changes_.listener(); }

 private:
  mutable std::shared_mutex status_mutex_;
  ConnStatus status_ = ConnStatus::Connecting;

  mutable std::shared_mutex ferrows_mutex_;
  EstablishedFerrowMap ferrows_;

  mutable std::shared_mutex server_version_mutex_;
  std::string server_version_;

  mutable std::shared_mutex features_mutex_;
  std::vector<std::string> features_;

  mutable std::shared_mutex control_sender_mutex_;
  std::shared_ptr<CommandChannel> control_sender_;

  mutable std::shared_mutex last_error_mutex_;
  std::optional<std::string> last_error_;

  mutable std::shared_mutex stop_alert_mutex_;
  std::optional<StopAlert> stop_alert_;

  mutable std::shared_mutex inspector_mutex_;
  InspectorState inspector_state_;

  mutable std::shared_mutex workspace_mutex_;
  std::optional<std::string> workspace_;

  // The recent list is a fixed ring: every connection of a busy HTTP ferrow
  // publishes into it, so its lock is held only to search the ids and swap
  // one record in. Records are copied before the lock is taken, and the
  // record that leaves is freed after it is released.
  mutable std::mutex recent_mutex_;
  std::array<HttpTxn, kRecentMax> recent_;
  std::size_t recent_first_ = 0;  // slot of the oldest entry
  std::size_t recent_count_ = 0;

  rt::Broadcast<HttpTxn> txn_broadcast_{kBroadcastCapacity};
  std::shared_ptr<BodyStore> bodies_;
  rt::ChangeNotifier changes_;
};

}  // namespace ferrows::state
