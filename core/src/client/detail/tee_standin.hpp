/*
 * Byte-counting tees for the splice: each tee gets every chunk copied in one direction and adds
 * its size both to a per-connection counter and to the run-wide total in the client state.
 * CountingTee does the counting. RequestTee and ResponseTee each wrap one, taking the state from
 * an HttpCapture and fixing the direction to public-to-local and local-to-public. HttpCapture
 * holds the ferrow URL, client address, start time, state and report channel that a pair of HTTP
 * tees share.
 */
#pragma once
// Interim tees for the splice until the capture module lands, with its
// interface: every tee counts; the capturing ones capture nothing yet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/state.hpp"

namespace ferrows::client::detail {

using ByteCounter = std::atomic<std::uint64_t>;

class Tee {
 public:
  virtual ~Tee() = default;
  virtual void on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

class HttpCapture {
 public:
  HttpCapture(std::string url, std::string addr, std::chrono::steady_clock::time_point started,
              std::shared_ptr<ClientState> state, std::shared_ptr<rt::Channel<protocol::ControlMessage>> reports)
      : ferrow_url(std::move(url)), client_addr(std::move(addr)), conn_started(started),
        client_state(std::move(state)), report_tx(std::move(reports)) {}
  void close_out() {}

  const std::string ferrow_url;
  const std::string client_addr;
  const std::chrono::steady_clock::time_point conn_started;
  const std::shared_ptr<ClientState> client_state;
  const std::shared_ptr<rt::Channel<protocol::ControlMessage>> report_tx;
};

class CountingTee final : public Tee {
 public:
  enum class Direction { public_to_local, local_to_public };
  // total_ points into an atomic owned by the state, so state_ is held to keep that pointer valid
  // while the tee lives; public_to_local selects bytes_in, local_to_public bytes_out.
  CountingTee(std::shared_ptr<ClientState> state, Direction direction, std::shared_ptr<ByteCounter> counter)
      : state_(std::move(state)),
        total_(direction == Direction::public_to_local ? &state_->bytes_in : &state_->bytes_out),
        counter_(std::move(counter)) {}
  // Both additions are relaxed because no other memory is published through these counters, which
  // are plain running tallies; a 1500-byte chunk adds 1500 to each.
  void on_chunk(std::span<const std::uint8_t> chunk) override {
    counter_->fetch_add(chunk.size(), std::memory_order_relaxed);
    total_->fetch_add(chunk.size(), std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<ClientState> state_;
  std::atomic<std::uint64_t>* total_;
  std::shared_ptr<ByteCounter> counter_;
};

class RequestTee final : public Tee {
 public:
  RequestTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter)
      : inner_(capture->client_state, CountingTee::Direction::public_to_local, std::move(counter)) {}
  void on_chunk(std::span<const std::uint8_t> chunk) override { inner_.on_chunk(chunk); }

 private:
  CountingTee inner_;
};

class ResponseTee final : public Tee {
 public:
  ResponseTee(std::shared_ptr<HttpCapture> capture, std::shared_ptr<ByteCounter> counter)
      : inner_(capture->client_state, CountingTee::Direction::local_to_public, std::move(counter)) {}
  void on_chunk(std::span<const std::uint8_t> chunk) override { inner_.on_chunk(chunk); }

 private:
  CountingTee inner_;
};

// Adds one to the state's connections counter and nothing else.
inline void record_latency(ClientState& state) noexcept { state.connections.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ferrows::client::detail
