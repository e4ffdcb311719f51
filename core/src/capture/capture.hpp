#pragma once
// HTTP capture of one data connection: turns the two byte streams of a
// connection into `HttpTxn` records and publishes them.
//
// The request tee feeds the bytes from the public client, the response tee
// the bytes from the local service; both go through one `HttpCapture`, whose
// state sits under one mutex taken for one chunk's events at a time. Each
// response head takes the oldest request whose body has ended, else the
// request still being sent, else none, and makes one transaction. A
// transaction is published when its response head arrives (a report to the
// service in team runs, the transaction broadcast, the recent list) and
// published again (`update_txn`: recent list and broadcast only) when its
// request or response body ends and when the connection ends (`close_out`).
//
// Interim responses (1xx other than 101) make no transaction and take no
// request: the final response after them pairs with the request. Each
// pending request carries its own HEAD/CONNECT flags into the response
// framer, so pipelined requests frame their own responses. At most
// kMaxPending requests may wait for responses; past that, or when either
// framer gives up, capture stops for the rest of the connection (the bytes
// still flow; the tees only observe).
//
// Lock order: the capture mutex, then at most one of the recent-list lock,
// the body-store lock or the broadcast lock, never nested in each other.
// Reports are serialised and queued after the capture mutex is released.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/framer.hpp"
#include "protocol/messages.hpp"
#include "rt/channel.hpp"
#include "state/bodies.hpp"
#include "state/model.hpp"
#include "state/state.hpp"

namespace ferrows::capture {

using Clock = std::chrono::steady_clock;
using ReportChannel = rt::Channel<protocol::ControlMessage>;

// A request whose response has not started yet.
struct PendingRequest {
  std::string method;
  std::string path;
  std::string host;
  text::HeaderList req_headers;
  Clock::time_point started;   // when the request head was seen
  std::uint64_t req_size = 0;  // 0 until the request body ends
};

// The transaction whose sizes are still open.
struct CurrentTxn {
  state::HttpTxn txn;
  bool response_open = true;
  bool request_open = false;
};

struct HttpCaptureState {
  HttpCaptureState() : request_framer(false), response_framer(true) {}

  http::HttpFramer request_framer;   // bytes from the public client
  http::HttpFramer response_framer;  // bytes from the local service
  // Requests whose body has ended and whose response head has not come.
  std::deque<PendingRequest> pending;
  // Request body bytes seen while no transaction was current (body capture only).
  state::CapturedBody early_request_body;
  // The request whose head was seen and whose body has not ended.
  std::optional<PendingRequest> in_flight;
  std::optional<CurrentTxn> current;
  bool first_response_seen = false;
  // A framer gave up or too many requests waited: nothing more is captured.
  bool stopped = false;
};

// A first publication's report, serialised once the capture mutex is free.
struct QueuedReport {
  std::int64_t ts_ms = 0;
  state::HttpTxn txn;
};

class HttpCapture {
 public:
  // Requests that may wait for their responses at once.
  static constexpr std::size_t kMaxPending = http::HttpFramer::kMaxOutstandingRequests;

  // `report_tx` is the session's report channel, present only for team runs.
  // Both framers capture bodies exactly when the state holds a body store.
  HttpCapture(std::string ferrow_url, std::string client_addr, Clock::time_point conn_started,
              std::shared_ptr<state::ClientState> client_state, std::shared_ptr<ReportChannel> report_tx);
  HttpCapture(const HttpCapture&) = delete;
  HttpCapture& operator=(const HttpCapture&) = delete;

  // Handles one chunk from the public client (after it was counted).
  void on_request_chunk(std::string_view chunk);
  // Handles one chunk from the local service (after it was counted). The
  // reports of transactions made here are appended to `reports`; the caller
  // sends them with `send_reports` once this returns.
  void on_response_chunk(std::string_view chunk, std::vector<QueuedReport>& reports);
  // Queues each report on the report channel without waiting (dropped when
  // the channel is full or closed, or in runs without one) and clears `reports`.
  void send_reports(std::vector<QueuedReport>& reports) const;

  // The end of the connection, once both directions have stopped: an
  // until-close response body ends here, the current transaction is
  // published a last time with final sizes and leaves the state, and
  // requests still waiting are dropped without a record.
  void close_out();

  // Runs `f` on the state under the capture mutex (tests and checks).
  template <class F>
  decltype(auto) inspect(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const HttpCaptureState&>(inner_));
  }

  const std::string ferrow_url;
  const std::string client_addr;
  const Clock::time_point conn_started;
  const std::shared_ptr<state::ClientState> client_state;
  const std::shared_ptr<ReportChannel> report_tx;

 private:
  void request_head(std::string_view head);
  void request_end(std::uint64_t total);
  void response_head(std::string_view head, std::vector<QueuedReport>& reports);
  void response_end(std::uint64_t total);
  void append_body(state::BodyDirection dir, std::string_view bytes);
  void stop();

  mutable std::mutex mutex_;
  HttpCaptureState inner_;
};

// Publishes an updated transaction: replaces the recent-list entry with the
// same id (nothing when it has left the list) and sends it on the broadcast.
void update_txn(state::ClientState& state, const state::HttpTxn& txn);

// Counts one connection: a captured one at its first response head, a
// non-HTTP one when its splice has finished.
void record_latency(state::ClientState& state) noexcept;

}  // namespace ferrows::capture
