/*
 * Serves the "/_ws" feed: ws_refusal checks an upgrade request, and ws_session then runs two
 * coroutines over one stream, one reading and dropping client data and one pushing messages, and
 * stops both when either finishes. push_updates waits in a loop on three sources together: an
 * interval timer, the state change listener and the transaction broadcast. A tick or a change
 * sends a fresh state message, a transaction sends a "txn" message. Messages are dumped with
 * invalid UTF-8 replaced, so dumping throws no json exception.
 */
#include "inspect/feed.hpp"

#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "http/framer.hpp"
#include "inspect/guards.hpp"
#include "rt/select.hpp"
#include "text/ascii.hpp"

namespace ferrows::inspect {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Walks a comma-separated header value, trims spaces and tabs from each item and compares it
// ignoring ASCII case; "keep-alive, Upgrade" matches "upgrade" at its second item, while an empty
// item never matches a non-empty token.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::equals_ignore_ascii_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string dump(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads and drops everything the client sends, without holding a whole
// message, until its stream ends or fails.
asio::awaitable<void> drain_client(WsStream& ws) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    // At most 4096 bytes are read per call and dropped at once, so memory stays bounded whatever
    // the client sends.
    auto [ec, n] = co_await ws.async_read_some(buffer, 4096, asio::as_tuple(asio::use_awaitable));
    buffer.consume(buffer.size());
    if (ec) co_return;
  }
}

// Pushes state and transaction messages until a send fails.
asio::awaitable<void> push_updates(WsStream& ws, std::shared_ptr<state::ClientState> state, Timings timings) {
  auto changes = state->change_listener();
  auto txns = state->txn_broadcast().subscribe();
  asio::steady_timer interval(co_await asio::this_coro::executor);
  // The timer starts already expired, so the first state message goes out at once.
  interval.expires_at(asio::steady_timer::clock_type::now());
  bool broadcast_open = true;
  std::minstd_rand turn(std::random_device{}());

  const auto send = [&](const nlohmann::json& message) -> asio::awaitable<bool> {
    const std::string text = dump(message);
    // Every message goes out as a text frame.
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };

  for (;;) {
    std::optional<rt::Tick> tick;
    std::optional<std::uint64_t> changed;
    std::optional<rt::BroadcastReceiver<state::HttpTxn>::Recv> txn;
    if (broadcast_open) {
      std::tie(tick, changed, txn) =
          co_await rt::select(turn() % 3, rt::tick(interval), rt::changed(changes), rt::recv(txns));
    } else {
      // A closed broadcast would be "ready" on every turn; leave it out.
      std::tie(tick, changed) = co_await rt::select(turn() % 2, rt::tick(interval), rt::changed(changes));
    }
    if (tick) {
      // The next expiry counts from the previous one, not from now, so late ticks fire back to
      // back until the schedule is caught up.
      interval.expires_at(interval.expiry() + timings.state_interval);
      // A failed send returns, which through the || in ws_session also ends drain_client.
      if (!co_await send(build_state_message(*state))) co_return;
    }
    if (changed) {
      if (!co_await send(build_state_message(*state))) co_return;
    }
    if (txn) {
      if (auto* item = std::get_if<state::HttpTxn>(&*txn)) {
        nlohmann::json message = nlohmann::json::object();
        message["type"] = "txn";
        message["txn"] = item->to_json();
        if (!co_await send(message)) co_return;
      } else if (std::holds_alternative<rt::Closed>(*txn)) {
        broadcast_open = false;
      }
      // Lagged: the oldest were lost to this session; read on from what is held.
    }
  }
}

}  // namespace

// Only the first header of that name is read; the view points into req and lives as long as it
// does.
std::optional<std::string_view> first_header(const HttpRequest& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<Reply> ws_refusal(const HttpRequest& req, const RequestHeaders& guards) {
  if (req.method() != http::verb::get) return Reply::text(405, "Request method must be `GET`");
  const auto connection = first_header(req, http::field::connection);
  // Connection is a token list, but Upgrade must equal "websocket" as a whole, so "websocket, foo"
  // is refused.
  if (!connection || !has_token(*connection, "upgrade")) {
    return Reply::text(400, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = first_header(req, http::field::upgrade);
  if (!upgrade || !text::equals_ignore_ascii_case(*upgrade, "websocket")) {
    return Reply::text(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto version = first_header(req, http::field::sec_websocket_version);
  // The version is compared byte for byte, and the key below only has to be present.
  if (!version || *version != "13") {
    return Reply::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!first_header(req, http::field::sec_websocket_key)) return Reply::text(400, "`Sec-WebSocket-Key` header missing");
  // The guards come after the handshake checks, so a malformed handshake from any host gets 400
  // rather than 403.
  if (!host_is_local(guards.host) || !origin_is_local(guards.origin, guards.host)) {
    return Reply::text(403, "cross-origin websocket rejected");
  }
  return std::nullopt;
}

// The stream is owned by this coroutine's frame and both children use it by reference; the ||
// operator waits for the first to complete and cancels the other.
asio::awaitable<void> ws_session(WsStream ws, std::shared_ptr<state::ClientState> state, Timings timings) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first ends the other: the client's stream, or a failed send.
  co_await (drain_client(ws) || push_updates(ws, std::move(state), timings));
}

}  // namespace ferrows::inspect
