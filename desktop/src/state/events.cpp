/*
 * Turns a run's ClientState into the "state-changed" payload and its JSON text. read_state_changed
 * reads the state, to_json builds the object, and emit_state_changed hands the text to the shell.
 */
#include "state/events.hpp"

namespace ferrows::desktop {

using ojson = nlohmann::ordered_json;

nlohmann::ordered_json write_active_ferrows(const std::vector<ActiveFerrow>& ferrows) {
  ojson out = ojson::array();
  for (const auto& f : ferrows) {
    // ordered_json keeps insertion order, so every entry's keys come out as name, proto, addr,
    // publicUrl.
    out.push_back(ojson{{"name", f.name}, {"proto", f.proto}, {"addr", f.addr}, {"publicUrl", f.public_url}});
  }
  return out;
}

nlohmann::ordered_json to_json(const StateChangedPayload& p) {
  ojson out = ojson::object();
  out["status"] = p.status;
  // Absent optionals are written as explicit nulls, so every key is present in each payload.
  out["message"] = p.message ? ojson(*p.message) : ojson(nullptr);
  out["ferrows"] = p.ferrows ? write_active_ferrows(*p.ferrows) : ojson(nullptr);
  out["stopAlert"] = p.stop_alert ? ojson{{"url", p.stop_alert->url},
                                          {"reasonCode", p.stop_alert->reason_code},
                                          {"display", p.stop_alert->display}}
                                  : ojson(nullptr);
  return out;
}

ActiveFerrow active_by_address(const ferrows::state::EstablishedFerrow& f) {
  // The local address fills both name and addr, because the state carries no definition name.
  return ActiveFerrow{f.local_addr, f.protocol, f.local_addr, f.url};
}

StateChangedPayload read_state_changed(const ferrows::state::ClientState& state) {
  StateChangedPayload p;
  p.status = std::string(ferrows::state::to_text(state.status()));
  p.message = state.last_error();
  auto alert = state.stop_alert();
  auto open = state.established_ferrows();
  // An empty list leaves ferrows unset, so the JSON has null there, never [].
  if (!open.empty()) {
    std::vector<ActiveFerrow> list;
    for (const auto& f : open) list.push_back(active_by_address(f));
    p.ferrows = std::move(list);
  }
  if (alert) p.stop_alert = StopAlertPayload{alert->url, alert->reason_code, alert->display};
  return p;
}

bool emit_state_changed(shell::AppHandle& app, const StateChangedPayload& p) {
  // A compact dump; invalid UTF-8 in a message is replaced rather than making dump throw.
  return app.emit("state-changed", to_json(p).dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace ferrows::desktop
