#pragma once
// The records the page receives about a run: ActiveFerrow (one open ferrow),
// StateChangedPayload (the "state-changed" event) and StopAlertPayload, with
// their JSON forms (keys always present, in the order given).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "state/state.hpp"

namespace ferrows::desktop {

struct ActiveFerrow {
  std::string name;  // the definition's name, or the local address when unknown
  std::string proto;
  std::string addr;
  std::string public_url;
};

struct StopAlertPayload {
  std::string url;
  std::string reason_code;
  std::string display;
};

struct StateChangedPayload {
  std::string status;                          // "connecting", "reconnecting", "online" or "error"
  std::optional<std::string> message;          // last error or stop message
  std::optional<std::vector<ActiveFerrow>> ferrows;  // null when none is open, never empty
  std::optional<StopAlertPayload> stop_alert;
};

nlohmann::ordered_json write_active_ferrows(const std::vector<ActiveFerrow>& ferrows);
nlohmann::ordered_json to_json(const StateChangedPayload& p);

// An established ferrow as the watcher shows it: named by its local address.
ActiveFerrow active_by_address(const ferrows::state::EstablishedFerrow& f);

// The payload the watcher sends, read from the run's state (each field under
// its own lock, one after the other).
StateChangedPayload read_state_changed(const ferrows::state::ClientState& state);

// Sends "state-changed"; false when the shell could not send it.
bool emit_state_changed(shell::AppHandle& app, const StateChangedPayload& p);

}  // namespace ferrows::desktop
