/*
 * Implements the three tees. Each adds a chunk's size to its own counter and to the state's
 * bytes_in or bytes_out. The two capturing tees then pass the chunk, viewed as text, to the shared
 * HttpCapture, and ResponseTee sends any reports the capture queued.
 */
#include "capture/tee.hpp"

#include <string_view>
#include <utility>

namespace ferrows::capture {
namespace {

std::string_view as_text(std::span<const std::uint8_t> chunk) noexcept {
  return {reinterpret_cast<const char*>(chunk.data()), chunk.size()};
}

}  // namespace

RequestTee::RequestTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter)
    : capture_(std::move(capture)), counter_(std::move(counter)) {}

void RequestTee::on_chunk(std::span<const std::uint8_t> chunk) {
  // An empty chunk touches neither the counters nor the capture.
  if (chunk.empty()) return;
  counter_->fetch_add(chunk.size(), std::memory_order_relaxed);
  capture_->client_state->bytes_in.fetch_add(chunk.size(), std::memory_order_relaxed);
  capture_->on_request_chunk(as_text(chunk));
}

ResponseTee::ResponseTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter)
    : capture_(std::move(capture)), counter_(std::move(counter)) {}

void ResponseTee::on_chunk(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  counter_->fetch_add(chunk.size(), std::memory_order_relaxed);
  capture_->client_state->bytes_out.fetch_add(chunk.size(), std::memory_order_relaxed);
  capture_->on_response_chunk(as_text(chunk), reports_);
  // Reports go out only after on_response_chunk has returned and released the capture mutex.
  if (!reports_.empty()) capture_->send_reports(reports_);
}

CountingTee::CountingTee(std::shared_ptr<state::ClientState> state, Direction direction,
                         std::shared_ptr<ByteCounter> counter)
    : state_(std::move(state)),
      total_(direction == Direction::public_to_local ? &state_->bytes_in : &state_->bytes_out),
      counter_(std::move(counter)) {}

void CountingTee::on_chunk(std::span<const std::uint8_t> chunk) {
  counter_->fetch_add(chunk.size(), std::memory_order_relaxed);
  total_->fetch_add(chunk.size(), std::memory_order_relaxed);
}

}  // namespace ferrows::capture
