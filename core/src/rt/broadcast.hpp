#pragma once
// A broadcast ring: every receiver gets every item sent after it subscribed,
// in order, unless it falls behind. The ring holds the last `capacity` items;
// a receiver that has not read an item before it is overwritten loses it and
// is told how many it missed (Lagged), then reads on from the oldest item
// still held. Senders never wait, so a slow receiver only ever hurts itself.
// close() ends the stream: receivers get what is still held, then Closed.
// Items are copied to each receiver. The broadcast is thread-safe; one
// Receiver is used by one task at a time.
//
//   auto rx = feed.subscribe();
//   for (;;) {
//     auto r = co_await rx.recv();
//     if (auto* item = std::get_if<Txn>(&r)) ...
//     else if (auto* lag = std::get_if<rt::Lagged>(&r)) ... lag->missed ...
//     else break;  // rt::Closed
//   }
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace ferrows::rt {

// The receiver fell behind: `missed` items were dropped for it.
struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// The sender closed the broadcast and the receiver has read everything held.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
class Broadcast;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  std::mutex mutex;
  detail::WaitQueue<std::monostate> waiters;
  std::vector<std::optional<T>> ring;  // item number n lives at n % size
  std::uint64_t next = 0;              // number of the next item sent
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
  void after_cancel() {}
};

}  // namespace detail

// One reader of a Broadcast.
template <class T>
class BroadcastReceiver {
 public:
  using value_type = T;
  using Recv = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next item, a lag report or Closed; nothing when there is nothing new yet.
  std::optional<Recv> try_recv() {
    std::lock_guard g(state_->mutex);
    return take_locked(*state_);
  }

  // Waits for the next item, lag report or Closed. Throws
  // system_error(operation_aborted) if cancelled; nothing is consumed then.
  boost::asio::awaitable<Recv> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      co_await wait_ready();
    }
  }

  // Waits until try_recv() would return something, consuming nothing: safe
  // to cancel at any point, so it can be raced against other sources.
  boost::asio::awaitable<void> wait_ready() const {
    auto state = state_;
    const std::uint64_t cursor = cursor_;
    co_await detail::async_wait(
        state, std::monostate{}, [cursor](State& s) { return s.closed || cursor < s.next; },
        boost::asio::use_awaitable);
  }

 private:
  using State = detail::BroadcastState<T>;
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t cursor) : state_(std::move(state)), cursor_(cursor) {}

  std::optional<Recv> take_locked(State& s) {
    if (cursor_ < s.oldest()) {
      const std::uint64_t missed = s.oldest() - cursor_;
      cursor_ = s.oldest();
      return Recv(Lagged{missed});
    }
    if (cursor_ < s.next) {
      const T& item = *s.ring[cursor_ % s.ring.size()];
      ++cursor_;
      return Recv(std::in_place_index<0>, item);
    }
    if (s.closed) return Recv(Closed{});
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t cursor_;
};

template <class T>
class Broadcast {
  using State = detail::BroadcastState<T>;

 public:
  using Recv = std::variant<T, Lagged, Closed>;
  using Receiver = BroadcastReceiver<T>;

  explicit Broadcast(std::size_t capacity) : state_(make_state(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Stores `value` and wakes the waiting receivers; never waits. Returns how
  // many receivers were subscribed (0: nobody will see it, which is not an
  // error). After close() the value is dropped and 0 is returned.
  std::size_t send(T value) {
    // The item it overwrites is freed after the lock is released.
    std::optional<T> item(std::move(value));
    std::lock_guard g(state_->mutex);
    if (state_->closed) return 0;
    state_->ring[state_->next % state_->ring.size()].swap(item);
    ++state_->next;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver that gets the items sent from now on.
  Receiver subscribe() {
    std::lock_guard g(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next);
  }

  void close() {
    std::lock_guard g(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  std::size_t receiver_count() const {
    std::lock_guard g(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->ring.size(); }

 private:
  static std::shared_ptr<State> make_state(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    return std::make_shared<State>(capacity);
  }

  std::shared_ptr<State> state_;
};

}  // namespace ferrows::rt
