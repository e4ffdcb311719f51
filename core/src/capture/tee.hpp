#pragma once
// Tees: what a data connection's copy loop shows every chunk it has read,
// before writing the chunk on. A tee never changes, holds or drops a byte.
//
//   RequestTee   public client -> local service, capturing (HTTP ferrows)
//   ResponseTee  local service -> public client, capturing (HTTP ferrows)
//   CountingTee  either direction of any other ferrow: counts only
//
// Each adds the chunk's size to its direction's byte counter and to the run's
// `bytes_in` (from the public side) or `bytes_out` (from the local side); the
// capturing tees then hand the chunk to the connection's `HttpCapture`.
//
// The copy loop reads into its own buffer and calls `on_chunk` with exactly
// the bytes read (only for reads that succeeded with at least one byte):
//
//   const std::size_t n = co_await local.async_read_some(asio::buffer(buf), use_awaitable);
//   tee.on_chunk(std::span(buf.data(), n));
//   co_await asio::async_write(public_writer, asio::buffer(buf.data(), n), use_awaitable);
//
// Per chunk this costs two relaxed atomic additions, plus for capturing tees
// one mutex and the framer's pass over the bytes; nothing is allocated or
// copied except heads (and bodies when body capture is on).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/capture.hpp"

namespace ferrows::capture {

// One direction's count of bytes read from its source; shared with the task
// that waits for the copy loops, which reads it even after aborting one.
using ByteCounter = std::atomic<std::uint64_t>;

class Tee {
 public:
  virtual ~Tee() = default;
  // `chunk`: the bytes a successful read returned, in stream order.
  virtual void on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

class RequestTee final : public Tee {
 public:
  RequestTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter);
  void on_chunk(std::span<const std::uint8_t> chunk) override;

 private:
  std::shared_ptr<HttpCapture> capture_;
  std::shared_ptr<ByteCounter> counter_;
};

class ResponseTee final : public Tee {
 public:
  ResponseTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter);
  void on_chunk(std::span<const std::uint8_t> chunk) override;

 private:
  std::shared_ptr<HttpCapture> capture_;
  std::shared_ptr<ByteCounter> counter_;
  std::vector<QueuedReport> reports_;  // reused: reports leave after the capture mutex
};

class CountingTee final : public Tee {
 public:
  enum class Direction {
    public_to_local,  // adds to bytes_in
    local_to_public,  // adds to bytes_out
  };

  CountingTee(std::shared_ptr<state::ClientState> state, Direction direction, std::shared_ptr<ByteCounter> counter);
  void on_chunk(std::span<const std::uint8_t> chunk) override;

 private:
  std::shared_ptr<state::ClientState> state_;
  std::atomic<std::uint64_t>* total_;  // bytes_in or bytes_out of state_
  std::shared_ptr<ByteCounter> counter_;
};

}  // namespace ferrows::capture
