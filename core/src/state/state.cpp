/*
 * Implements ClientState's locked accessors. Each getter copies its field under a shared lock and
 * each setter replaces it under an exclusive lock; most setters then call notify_changed only
 * after the lock's scope has closed, so a woken listener can take that same lock at once.
 * set_features and set_control_sender send no notification at all. The recent list is a 50-slot
 * ring (recent_first_ is the oldest slot, recent_count_ the number filled), and records are
 * swapped in and out so that the displaced one is destroyed outside the lock.
 */
#include "state/state.hpp"

#include <utility>

#include "base/version.hpp"

namespace ferrows::state {

std::string_view to_text(ConnStatus status) noexcept {
  switch (status) {
    case ConnStatus::Connecting: return "connecting";
    case ConnStatus::Reconnecting: return "reconnecting";
    case ConnStatus::Online: return "online";
  }
  // Reached only by a value outside the three enumerators, such as one cast from 3; such a value
  // reads as "connecting".
  return "connecting";
}

std::int64_t StopAlert::at_ms() const noexcept {
  using namespace std::chrono;
  // duration_cast truncates toward zero, so a time 1.9 ms after the epoch gives 1.
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

ClientState::ClientState(std::string_view inspect_addr)
    : client_version(kVersion),
      started_at(std::chrono::system_clock::now()),
      inspector_state_(inspect_addr == "disabled" ? InspectorState::disabled() : InspectorState::starting()) {}

ConnStatus ClientState::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void ClientState::set_status(ConnStatus status) {
  {
    std::unique_lock lock(status_mutex_);
    status_ = status;
  }
  // The lock is released by the inner block first, so a listener reading status() on wake-up is
  // not blocked by this setter.
  notify_changed();
}

std::vector<EstablishedFerrow> ClientState::established_ferrows() const {
  std::shared_lock lock(ferrows_mutex_);
  std::vector<EstablishedFerrow> out;
  out.reserve(ferrows_.size());
  for (const auto& [url, f] : ferrows_) out.push_back(f);
  return out;
}

void ClientState::insert_ferrow(const std::string& url, EstablishedFerrow ferrow) {
  {
    std::unique_lock lock(ferrows_mutex_);
    // A second insert for the same URL replaces the earlier record and still notifies, even when
    // the new record is equal.
    ferrows_.insert_or_assign(url, std::move(ferrow));
  }
  notify_changed();
}

void ClientState::remove_ferrow(const std::string& url) {
  {
    std::unique_lock lock(ferrows_mutex_);
    // Erasing a URL that is not present changes nothing but still notifies.
    ferrows_.erase(url);
  }
  notify_changed();
}

void ClientState::clear_ferrows() {
  bool was_empty = false;
  {
    std::unique_lock lock(ferrows_mutex_);
    was_empty = ferrows_.empty();
    ferrows_.clear();
  }
  // Unlike remove_ferrow, clearing an already empty map sends no notification.
  if (!was_empty) notify_changed();
}

std::optional<EstablishedFerrow> ClientState::find_ferrow(const std::string& url) const {
  std::shared_lock lock(ferrows_mutex_);
  if (auto it = ferrows_.find(url); it != ferrows_.end()) return it->second;
  return std::nullopt;
}

std::string ClientState::server_version() const {
  std::shared_lock lock(server_version_mutex_);
  return server_version_;
}

void ClientState::set_server_version(std::string version) {
  {
    std::unique_lock lock(server_version_mutex_);
    server_version_ = std::move(version);
  }
  notify_changed();
}

std::vector<std::string> ClientState::features() const {
  std::shared_lock lock(features_mutex_);
  return features_;
}

void ClientState::set_features(std::vector<std::string> features) {
  std::unique_lock lock(features_mutex_);
  // No notify_changed here: a features change wakes no listener.
  features_ = std::move(features);
}

std::shared_ptr<CommandChannel> ClientState::control_sender() const {
  std::shared_lock lock(control_sender_mutex_);
  return control_sender_;
}

void ClientState::set_control_sender(std::shared_ptr<CommandChannel> sender) {
  std::unique_lock lock(control_sender_mutex_);
  // No notify_changed here either: replacing the sender wakes no listener.
  control_sender_ = std::move(sender);
}

InspectorState ClientState::inspector_state() const {
  std::shared_lock lock(inspector_mutex_);
  return inspector_state_;
}

void ClientState::set_inspector_state(InspectorState state) {
  {
    std::unique_lock lock(inspector_mutex_);
    inspector_state_ = std::move(state);
  }
  notify_changed();
}

std::optional<std::string> ClientState::last_error() const {
  std::shared_lock lock(last_error_mutex_);
  return last_error_;
}

void ClientState::set_last_error(std::string text) {
  {
    std::unique_lock lock(last_error_mutex_);
    last_error_ = std::move(text);
  }
  notify_changed();
}

std::optional<StopAlert> ClientState::stop_alert() const {
  std::shared_lock lock(stop_alert_mutex_);
  return stop_alert_;
}

void ClientState::set_stop_alert(std::optional<StopAlert> alert) {
  {
    std::unique_lock lock(stop_alert_mutex_);
    stop_alert_ = std::move(alert);
  }
  notify_changed();
}

std::optional<std::string> ClientState::workspace() const {
  std::shared_lock lock(workspace_mutex_);
  return workspace_;
}

std::vector<HttpTxn> ClientState::recent_txns() const {
  std::vector<HttpTxn> out;
  // The reservation is made before the lock, so the allocation never happens while the lock is
  // held.
  out.reserve(kRecentMax);
  std::lock_guard lock(recent_mutex_);
  // Logical index i maps to slot (first + i) mod 50; with recent_first_ 48 and 50 entries, i=0 is
  // slot 48 and i=2 is slot 0.
  for (std::size_t i = 0; i < recent_count_; ++i) out.push_back(recent_[(recent_first_ + i) % kRecentMax]);
  return out;
}

void ClientState::push_recent(HttpTxn txn) {
  {
    std::lock_guard lock(recent_mutex_);
    std::size_t slot;
    if (recent_count_ < kRecentMax) {
      // While the ring is filling, the next free slot follows the newest entry; for example, first
      // 0 and count 3 give slot 3, and count becomes 4.
      slot = (recent_first_ + recent_count_++) % kRecentMax;
    } else {
      slot = recent_first_;  // the oldest leaves
      // With a full ring, recent_first_ 49 wraps to 0 and the new record takes slot 49, the newest
      // position.
      recent_first_ = (recent_first_ + 1) % kRecentMax;
    }
    // A swap rather than a move assignment leaves the displaced record in `txn`, so its destructor
    // runs after the lock is gone.
    std::swap(recent_[slot], txn);
  }
  // `txn` now holds the record that left (or an empty one): freed here.
}

bool ClientState::replace_recent(const HttpTxn& txn) {
  // The record is copied before the lock is taken, so copying its headers never holds up
  // publishers.
  HttpTxn copy = txn;
  {
    std::lock_guard lock(recent_mutex_);
    for (std::size_t i = 0; i < recent_count_; ++i) {
      HttpTxn& entry = recent_[(recent_first_ + i) % kRecentMax];
      // Only the first entry with a matching id, counted from the oldest, is replaced; any later
      // duplicates stay as they are.
      if (entry.id == txn.id) {
        std::swap(entry, copy);
        return true;  // the replaced record is freed after the lock
      }
    }
  }
  // No entry has this id; the unused copy is destroyed here.
  return false;
}

void ClientState::notify_changed() { changes_.notify(); }

}  // namespace ferrows::state
