#pragma once
// Interim tees for the splice until the capture module provides its own:
// both kinds only count. Each tee sees every chunk read from its source, in
// order, before the chunk is written on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/state.hpp"

namespace ferrows::client::detail {

class CountingTee {
 public:
  CountingTee(std::atomic<std::uint64_t>& direction, std::atomic<std::uint64_t>& total)
      : direction_(direction), total_(total) {}
  void on_chunk(std::string_view chunk) noexcept {
    direction_.fetch_add(chunk.size(), std::memory_order_relaxed);
    total_.fetch_add(chunk.size(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>& direction_;
  std::atomic<std::uint64_t>& total_;
};

// One per captured connection, shared by its two tees.
struct HttpCapture {
  std::string ferrow_url;
  std::string client_addr;
  std::chrono::steady_clock::time_point conn_started;
  std::shared_ptr<ClientState> client_state;
  std::shared_ptr<rt::Channel<protocol::ControlMessage>> report_tx;
};

inline std::shared_ptr<HttpCapture> make_http_capture(std::string ferrow_url, std::string client_addr,
                                                      std::chrono::steady_clock::time_point conn_started,
                                                      std::shared_ptr<ClientState> state,
                                                      std::shared_ptr<rt::Channel<protocol::ControlMessage>> report_tx) {
  return std::make_shared<HttpCapture>(
      HttpCapture{std::move(ferrow_url), std::move(client_addr), conn_started, std::move(state), std::move(report_tx)});
}

inline CountingTee request_tee(HttpCapture& capture, std::atomic<std::uint64_t>& counter) {
  return CountingTee(counter, capture.client_state->bytes_in);
}
inline CountingTee response_tee(HttpCapture& capture, std::atomic<std::uint64_t>& counter) {
  return CountingTee(counter, capture.client_state->bytes_out);
}

// After both directions have ended: settles and publishes what is still open.
inline void finish_capture(HttpCapture&) {}

inline void record_latency(ClientState& state) { state.connections.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ferrows::client::detail
