/*
 * Builds the Inspector's answers from the shared client state: each public handler checks the Host
 * guard first (and, for most, the Origin guard), answers a refusal itself, then reads state and
 * serializes it. Helpers in the anonymous namespace turn pieces of state (established ferrows, the
 * last stop alert, captured bodies) into JSON values that both the HTTP handlers and
 * build_state_message reuse. close_handler stops short of sending: it returns the channel and
 * message so the caller can wait for room, and close_sent_reply then turns the outcome into an
 * answer.
 */
#include "inspect/api.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "inspect/guards.hpp"
#include "inspect/page.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

namespace ferrows::inspect {

namespace {

constexpr auto kDumpReplace = nlohmann::json::error_handler_t::replace;

nlohmann::json ferrows_json(const state::ClientState& state) {
  auto out = nlohmann::json::array();
  for (const auto& f : state.established_ferrows()) out.push_back(ferrow_json(f));
  return out;
}

// Caps an unsigned counter at INT64_MAX so it stays a non-negative signed JSON integer; for
// example 2^64-1 becomes 9223372036854775807 instead of wrapping to -1 in the cast.
std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

// With the replace handler dump() writes U+FFFD for bad UTF-8 and throws no
// json exception.
Reply json_reply(const nlohmann::json& value) { return Reply::json(value.dump(-1, ' ', false, kDumpReplace)); }

// [] or [{"at_ms", "display", "reason_code", "url"}] for the last stop alert.
nlohmann::json stop_alerts_json(const state::ClientState& state) {
  auto out = nlohmann::json::array();
  if (const auto alert = state.stop_alert()) {
    out.push_back({{"at_ms", alert->at_ms()},
                   {"display", alert->display},
                   {"reason_code", alert->reason_code},
                   {"url", alert->url}});
  }
  return out;
}

nlohmann::json self_json(const state::ClientState& state) {
  // started_at becomes whole seconds since the clock's epoch; a negative count is reported as 0
  // below.
  const auto since_epoch = state.started_at.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  nlohmann::json out = nlohmann::json::object();
  out["conn_status"] = state::to_text(state.status());
  out["ferrows"] = ferrows_json(state);
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["service"] = "ferrows-inspector";
  out["started_at"] = secs < 0 ? 0 : secs;
  out["stop_alerts"] = stop_alerts_json(state);
  out["version"] = state.client_version;
  // Without a workspace the key is still sent, as null, so readers always find it.
  if (auto ws = state.workspace()) {
    out["workspace"] = *ws;
  } else {
    out["workspace"] = nullptr;
  }
  return out;
}

nlohmann::json captured_body_json(const state::CapturedBody& body) {
  // The captured bytes are viewed as chars without copying; "bytes" counts those raw bytes, not
  // the characters of "text".
  const std::string_view raw(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
  return {{"bytes", body.bytes.size()}, {"text", text::utf8_lossy(raw)}, {"truncated", body.truncated}};
}

}  // namespace

Reply root_redirect() {
  // Reply::empty sets no content type, so the redirect carries only Location and no Content-Type
  // header.
  Reply r = Reply::empty(303);
  r.headers.emplace_back("Location", "/http/in");
  return r;
}

Reply self_handler(const state::ClientState& state, const RequestHeaders& req) {
  // The Origin check here is the looser self_origin_is_local: any http(s) origin naming a local
  // host passes whatever its port, so a page on another local port can read the answer.
  if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
  if (!self_origin_is_local(req.origin)) return Reply::text(403, "non-local Origin");
  Reply r = json_reply(self_json(state));
  // An absent or non-printable Origin passes the guard but gets no CORS header; only a
  // printable-ASCII value is echoed back.
  if (req.origin && is_printable_ascii(*req.origin)) {
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(*req.origin));
  }
  return r;
}

nlohmann::json build_state_message(const state::ClientState& state) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = "state";
  out["ferrows"] = ferrows_json(state);
  out["conn_status"] = state::to_text(state.status());
  // Each counter goes through as_i64, so a value above INT64_MAX is capped rather than turned
  // negative.
  out["connections"] = as_i64(state.connections.load());
  out["bytes_in"] = as_i64(state.bytes_in.load());
  out["bytes_out"] = as_i64(state.bytes_out.load());
  out["stop_alerts"] = stop_alerts_json(state);
  return out;
}

Reply requests_handler(const state::ClientState& state, const RequestHeaders& req) {
  if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
  const auto txns = state.recent_txns();
  // The array is joined by hand from each transaction's own JSON text; no transactions give "[]".
  std::string body = "[";
  for (std::size_t i = 0; i < txns.size(); ++i) {
    if (i > 0) body += ',';
    body += txns[i].to_json_declaration_order();
  }
  body += ']';
  return Reply::json(std::move(body));
}

Reply body_handler(const state::ClientState& state, const RequestHeaders& req, std::string_view id) {
  if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
  // A missing Origin passes; a present one must be a local http(s) origin whose port matches the
  // Host's port (or both have none).
  if (!origin_is_local(req.origin, req.host)) return Reply::text(403, "cross-origin request rejected");
  const auto& store = state.bodies();
  if (!store) return Reply::text(404, "body capture is off; start with --capture-bodies");
  const std::string key(id);
  const auto found = store->find(key);
  // An entry with neither side captured gets the same 404 as an unknown id.
  if (!found || (!found->request && !found->response)) {
    return Reply::text(404, "no captured bodies for that request");
  }
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  // Each side is either an object with bytes, text and truncated, or null when only the other side
  // was captured.
  out["request"] = found->request ? captured_body_json(*found->request) : nlohmann::json(nullptr);
  out["response"] = found->response ? captured_body_json(*found->response) : nlohmann::json(nullptr);
  return json_reply(out);
}

namespace {

// The expected POST body; the Record specialization below gives json::read its single "url" field.
struct CloseRequest {
  std::string url;
};

}  // namespace
}  // namespace ferrows::inspect

namespace ferrows::json {
template <>
struct Record<inspect::CloseRequest> {
  static constexpr std::string_view name = "CloseRequest";
  static constexpr std::tuple fields{json::field("url", &inspect::CloseRequest::url)};
};
}  // namespace ferrows::json

namespace ferrows::inspect {

std::variant<Reply, CloseSend> close_handler(const state::ClientState& state, const RequestHeaders& req,
                                             std::string_view body) {
  if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
  if (!origin_is_local(req.origin, req.host)) return Reply::text(403, "cross-origin request rejected");

  // Strict reading: a duplicated "url" is as unclear as a missing one.
  auto parsed = json::read<CloseRequest>(body);
  // An unreadable body and an empty url both get the same 400.
  if (!parsed || parsed->url.empty()) return Reply::text(400, R"(expected {"url": "..."})");
  const std::string& url = parsed->url;

  // Checks run in order: the ferrow must be open here (404), the server must list "close_ferrow"
  // (409), and a control channel must exist (409).
  const auto open = state.established_ferrows();
  if (std::none_of(open.begin(), open.end(), [&](const auto& f) { return f.url == url; })) {
    return Reply::text(404, "no such ferrow in this process");
  }
  const auto features = state.features();
  if (std::find(features.begin(), features.end(), "close_ferrow") == features.end()) {
    return Reply::text(409, "this server does not support closing a single ferrow; upgrade the server");
  }
  auto channel = state.control_sender();
  if (!channel) return Reply::text(409, "not connected to the server");
  // Nothing is sent yet; the message carries the reason "closed_by_client".
  return CloseSend{std::move(channel), protocol::CloseFerrow{url, "closed_by_client"}};
}

// queued is false when the channel closed before the message could be placed.
Reply close_sent_reply(bool queued) {
  if (!queued) return Reply::text(409, "control connection is shutting down");
  return Reply::text(202, "closing");
}

}  // namespace ferrows::inspect
