/*
 * Turns the two framed byte streams of one connection into HttpTxn records. A request head becomes
 * a PendingRequest, held in in_flight until its body ends and then queued in pending. Each
 * response head pairs with the oldest queued request to make the current transaction. Body ends
 * update that transaction's sizes and republish it through update_txn until both sides are closed,
 * and close_out finishes it at end of stream. Every handler runs under the mutex taken by the
 * chunk entry points, and stop silences both framers for the rest of the connection.
 */
#include "capture/capture.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ferrows::capture {
namespace {

// Only these methods make a request line standard; any other method keeps just its name.
constexpr std::array<std::string_view, 9> kStandardMethods = {"GET",  "POST",    "PUT",     "DELETE", "PATCH",
                                                              "HEAD", "OPTIONS", "CONNECT", "TRACE"};

// Views the same bytes as unsigned, without copying.
std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fractional milliseconds, from whole seconds plus nanoseconds.
double elapsed_ms(Clock::time_point since, Clock::time_point now) noexcept {
  // For example 1.5 s splits into 1 s and 500000000 ns, giving (1 + 0.5) * 1000 = 1500.0 ms.
  const auto d = now - since;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

// The method is always the first token of the first line; path, host and
// headers only come from a standard request line in a valid UTF-8 head.
PendingRequest read_request_head(std::string_view head) {
  PendingRequest req;
  http::CrlfSplit lines(head);
  const std::string_view first = lines.next().value_or(std::string_view{});
  // Splitting at the space byte before or after replacing ill-formed bytes
  // gives the same token: a replaced sequence never contains a space.
  req.method = text::utf8_lossy(first.substr(0, first.find(' ')));
  // Ill-formed UTF-8 anywhere in the head keeps only the lossy method.
  if (!text::is_valid_utf8(head)) return req;
  const http::StartLineParts parts = http::split_start_line(first);
  // For example GET /a HTTP/1.1 keeps its path and headers, while BREW /a HTTP/1.1 or GET /a keeps
  // only the method.
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/") ||
      std::find(kStandardMethods.begin(), kStandardMethods.end(), parts[0]) == kStandardMethods.end()) {
    return req;
  }
  req.path = parts[1];
  const std::vector<std::string_view> rest = lines.collect_lines();
  req.req_headers = http::parse_header_lines(rest);
  // The first Host header, matched regardless of ASCII case, gives the host; later ones are
  // ignored.
  for (const auto& [name, value] : req.req_headers) {
    if (text::equals_ignore_ascii_case(name, "host")) {
      req.host = value;
      break;
    }
  }
  return req;
}

struct StatusLine {
  std::uint16_t status = 0;
  std::string status_text;
  text::HeaderList resp_headers;
};

// An unreadable status line gives status 0 and nothing else.
StatusLine read_status_head(std::string_view head) {
  if (!text::is_valid_utf8(head)) return {};
  http::CrlfSplit lines(head);
  const std::string_view first = lines.next().value_or(std::string_view{});
  const http::StartLineParts parts = http::split_start_line(first);
  // HTTP/1.1 204 with no reason phrase still parses, leaving status_text empty.
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/")) return {};
  const auto code = http::parse_u16_decimal(parts[1]);
  // A code that parse_u16_decimal rejects gives the empty record with status 0.
  if (!code) return {};
  StatusLine out;
  out.status = *code;
  if (parts.size() == 3) out.status_text = parts[2];
  const std::vector<std::string_view> rest = lines.collect_lines();
  out.resp_headers = http::parse_header_lines(rest);
  return out;
}

}  // namespace

HttpCapture::HttpCapture(std::string ferrow_url_, std::string client_addr_, Clock::time_point conn_started_,
                         std::shared_ptr<state::ClientState> client_state_, std::shared_ptr<ReportChannel> report_tx_)
    : ferrow_url(std::move(ferrow_url_)),
      client_addr(std::move(client_addr_)),
      conn_started(conn_started_),
      client_state(std::move(client_state_)),
      report_tx(std::move(report_tx_)) {
  // Without a client state or a body store, neither framer captures bodies.
  const bool capture_bodies = client_state && client_state->bodies() != nullptr;
  inner_.request_framer.set_capture_bodies(capture_bodies);
  inner_.response_framer.set_capture_bodies(capture_bodies);
}

void HttpCapture::on_request_chunk(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  for (const http::FramerEvent& ev : inner_.request_framer.feed(chunk)) {
    if (inner_.stopped) break;  // the pending cap was reached in this chunk
    switch (ev.kind) {
      case http::FramerEvent::Kind::Head: request_head(ev.bytes); break;
      case http::FramerEvent::Kind::End: request_end(ev.total); break;
      case http::FramerEvent::Kind::Body:
        // Body bytes seen before any transaction is current are kept aside; response_head attaches
        // them to the next transaction it makes.
        if (inner_.current) {
          append_body(state::BodyDirection::request, ev.bytes);
        } else {
          inner_.early_request_body.extend(as_bytes(ev.bytes));
        }
        break;
      case http::FramerEvent::Kind::GiveUp:
        // The responses can no longer be paired with requests.
        inner_.response_framer.give_up();
        // The request still being sent is queued while there is room. Then in_flight is cleared
        // and stopped is set, so the remaining events of this chunk are skipped.
        if (inner_.in_flight && inner_.pending.size() < kMaxPending) {
          inner_.pending.push_back(std::move(*inner_.in_flight));
        }
        inner_.in_flight.reset();
        inner_.stopped = true;
        break;
      case http::FramerEvent::Kind::Interim: break;  // response side only
    }
  }
}

void HttpCapture::on_response_chunk(std::string_view chunk, std::vector<QueuedReport>& reports) {
  std::lock_guard lock(mutex_);
  for (const http::FramerEvent& ev : inner_.response_framer.feed(chunk)) {
    switch (ev.kind) {
      case http::FramerEvent::Kind::Head: response_head(ev.bytes, reports); break;
      case http::FramerEvent::Kind::End: response_end(ev.total); break;
      case http::FramerEvent::Kind::Body:
        // Response body bytes with no current transaction are not stored.
        if (inner_.current) append_body(state::BodyDirection::response, ev.bytes);
        break;
      case http::FramerEvent::Kind::GiveUp:
        inner_.request_framer.give_up();
        inner_.stopped = true;
        break;
      // An interim response answers nothing by itself: the final response
      // after it pairs with the request.
      case http::FramerEvent::Kind::Interim: break;
    }
  }
}

void HttpCapture::send_reports(std::vector<QueuedReport>& reports) const {
  // Without a report channel the reports are discarded; the vector is cleared either way.
  if (report_tx) {
    for (const QueuedReport& r : reports) {
      report_tx->try_send(protocol::InspectorReport{ferrow_url, r.ts_ms, r.txn.to_json()});
    }
  }
  reports.clear();
}

void HttpCapture::request_head(std::string_view head) {
  PendingRequest req = read_request_head(head);
  req.started = Clock::now();
  if (inner_.in_flight) {
    // Only after a lost End; keep the order of requests anyway.
    inner_.pending.push_back(std::move(*inner_.in_flight));
    inner_.in_flight.reset();
  }
  // The response framer takes the request's HEAD/CONNECT flags so it frames the matching response.
  // When it refuses, or pending is full, capture stops and this request is dropped.
  if (inner_.pending.size() >= kMaxPending ||
      !inner_.response_framer.expect_response(http::RequestFlags::from_method(req.method))) {
    stop();
    return;
  }
  inner_.in_flight = std::move(req);
}

void HttpCapture::request_end(std::uint64_t total) {
  // A request still in flight carries its size into pending. A request whose response has already
  // begun writes its size into the current transaction instead.
  if (inner_.in_flight) {
    inner_.in_flight->req_size = total;
    if (inner_.pending.size() >= kMaxPending) {
      stop();
      return;
    }
    inner_.pending.push_back(std::move(*inner_.in_flight));
    inner_.in_flight.reset();
    return;
  }
  if (inner_.current && inner_.current->request_open) {
    CurrentTxn& cur = *inner_.current;
    cur.txn.req_size = total;
    cur.request_open = false;
    // Sizes are final only once both sides have ended. If the response has already ended, this
    // request end publishes final sizes and clears current.
    cur.txn.sizes_final = !cur.response_open;
    update_txn(*client_state, cur.txn);
    if (cur.txn.sizes_final) inner_.current.reset();
  }
}

void HttpCapture::response_head(std::string_view head, std::vector<QueuedReport>& reports) {
  // The connection is counted once, at its first response head.
  if (!inner_.first_response_seen) {
    inner_.first_response_seen = true;
    record_latency(*client_state);
  }

  std::optional<PendingRequest> req;
  bool request_open = false;
  // The oldest queued request is answered first. Failing that, the request still being sent pairs
  // now, and its size stays open until its End.
  if (!inner_.pending.empty()) {
    req = std::move(inner_.pending.front());
    inner_.pending.pop_front();
  } else if (inner_.in_flight) {
    req = std::move(inner_.in_flight);
    inner_.in_flight.reset();
    request_open = true;
  }

  StatusLine status = read_status_head(head);
  const Clock::time_point now = Clock::now();

  state::HttpTxn txn;
  if (req) {
    txn.method = std::move(req->method);
    txn.path = std::move(req->path);
    txn.host = std::move(req->host);
    txn.req_headers = std::move(req->req_headers);
    txn.req_size = req->req_size;
  }
  txn.status = status.status;
  txn.status_text = std::move(status.status_text);
  txn.resp_headers = std::move(status.resp_headers);
  // With no request to pair, the duration runs from the start of the connection.
  txn.duration_ms = elapsed_ms(req ? req->started : conn_started, now);
  txn.id = state::random_hex_id();
  txn.start = state::now_ms();
  txn.ferrow_url = ferrow_url;
  txn.client_addr = client_addr;

  // Early request body bytes are stored under the new transaction's id, then reset.
  if (!inner_.early_request_body.bytes.empty()) {
    if (const auto& store = client_state->bodies()) {
      store->append(txn.id, state::BodyDirection::request, inner_.early_request_body.bytes);
    }
    inner_.early_request_body = state::CapturedBody{};
  }

  // A transaction still current leaves with its last published sizes.
  inner_.current = CurrentTxn{txn, true, request_open};

  // push_recent comes last because it takes txn by move; the report and the broadcast use txn
  // before that.
  if (report_tx) reports.push_back(QueuedReport{state::now_ms(), txn});
  client_state->txn_broadcast().send(txn);
  client_state->push_recent(std::move(txn));
}

void HttpCapture::response_end(std::uint64_t total) {
  // With no current transaction, the response size has nowhere to go and is dropped.
  if (!inner_.current) return;
  CurrentTxn& cur = *inner_.current;
  cur.txn.resp_size = total;
  cur.response_open = false;
  cur.txn.sizes_final = !cur.request_open;
  update_txn(*client_state, cur.txn);
  if (cur.txn.sizes_final) inner_.current.reset();
}

void HttpCapture::append_body(state::BodyDirection dir, std::string_view bytes) {
  // Callers check that a transaction is current before calling.
  if (const auto& store = client_state->bodies()) store->append(inner_.current->txn.id, dir, as_bytes(bytes));
}

// Both framers fall silent, as when one of them gives up; the request that
// could not be queued is dropped (it can never be answered in the record).
void HttpCapture::stop() {
  inner_.request_framer.give_up();
  inner_.response_framer.give_up();
  inner_.in_flight.reset();
  inner_.stopped = true;
}

void HttpCapture::close_out() {
  std::lock_guard lock(mutex_);
  // At end of stream, a response body that runs until close ends here, and its total closes the
  // response side of the current transaction.
  if (const auto total = inner_.response_framer.finish_at_eof(); total && inner_.current) {
    inner_.current->txn.resp_size = *total;
    inner_.current->response_open = false;
  }
  (void)inner_.request_framer.finish_at_eof();
  if (inner_.current) {
    state::HttpTxn txn = std::move(inner_.current->txn);
    inner_.current.reset();
    // Sizes are marked final even when a side is still open, since the connection is over.
    txn.sizes_final = true;
    update_txn(*client_state, txn);
  }
  // Requests never answered leave without a record.
  inner_.pending.clear();
  inner_.in_flight.reset();
}

void update_txn(state::ClientState& state, const state::HttpTxn& txn) {
  state.replace_recent(txn);
  state.txn_broadcast().send(txn);
}

void record_latency(state::ClientState& state) noexcept {
  state.connections.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ferrows::capture
