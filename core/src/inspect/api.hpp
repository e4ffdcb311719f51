#pragma once
// The Inspector's handlers that do not depend on the transport: each reads the
// run's state and returns the whole answer. The server (server.hpp) routes
// requests to them, answers HEAD without the body and adds the headers every
// response carries.
//
// Every handler runs its guards first and answers their refusals itself.
// Texts are plain "text/plain; charset=utf-8", JSON is "application/json".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/state.hpp"
#include "text/headers.hpp"

namespace ferrows::inspect {

inline constexpr std::string_view kJsonType = "application/json";

// One answer. An empty content type sends no Content-Type header.
struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order

  static Reply text(unsigned status, std::string_view body) {
    return {status, std::string(ferrows::text::kPlainTextUtf8), std::string(body), {}};
  }
  static Reply json(std::string body) { return {200, std::string(kJsonType), std::move(body), {}}; }
  static Reply empty(unsigned status) { return {status, {}, {}, {}}; }
};

// What one request brings to a handler.
struct RequestHeaders {
  std::optional<std::string_view> host;    // the first Host header
  std::optional<std::string_view> origin;  // the first Origin header
};

// GET "/": 303 to the page; no guard.
Reply root_redirect();

// GET "/api/self": who answers on this port and the run's status. A readable
// local Origin is echoed in Access-Control-Allow-Origin so that an Inspector
// page on another local port can read the answer.
Reply self_handler(const state::ClientState& state, const RequestHeaders& req);

// The feed's "state" message, read afresh.
nlohmann::json build_state_message(const state::ClientState& state);

// GET "/api/requests": the recent transactions, oldest first, keys in
// declaration order. No Origin check: the answer is readable only by tools,
// browsers cannot read it across origins.
Reply requests_handler(const state::ClientState& state, const RequestHeaders& req);

// GET "/api/requests/:id/body".
Reply body_handler(const state::ClientState& state, const RequestHeaders& req, std::string_view id);

// POST "/api/ferrows/close", up to the point where the message is queued: either
// the refusal, or the channel and the message to send on it. The caller waits
// for room in the channel (dropping the request if its client goes away) and
// answers close_sent_reply() of the outcome.
struct CloseSend {
  std::shared_ptr<state::CommandChannel> channel;
  protocol::CloseFerrow message;
};
std::variant<Reply, CloseSend> close_handler(const state::ClientState& state, const RequestHeaders& req,
                                             std::string_view body);
// 202 "closing" once queued; 409 when the channel was closed first.
Reply close_sent_reply(bool queued);

}  // namespace ferrows::inspect
