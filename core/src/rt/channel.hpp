#pragma once
// Bounded multi-producer, multi-consumer channels of T between tasks.
//
// Sending: try_send() never waits and drops the item when the channel is full
// or closed (for queues where the sender drops what does not fit); send()
// waits for room. Receiving: receive() waits; try_receive() does not. Items
// come out in the order they went in.
//
// close(): every later send fails, and a sender waiting for room wakes and
// fails; receivers still get every item sent before the close, in order, and
// only then see the channel as closed. Channels have no notion of "all
// receivers gone": the owner closes the channel explicitly when it ends.
//
// Cancellation (the waiting task is aborted) takes nothing from the channel
// and leaves it fully usable for everyone else.
//
// Written here rather than taken from boost::asio::experimental::
// concurrent_channel, because in Boost 1.81 that channel (a) drops buffered
// items on close(), so a receiver can miss the last message a producer sent
// before closing, (b) never wakes a sender waiting for room on close(), and
// (c) after a waiting receive is cancelled, refuses further sends into a
// buffered channel that has room. Each of these loses messages or hangs tasks
// in code that selects over channels or aborts tasks, which ours does.
//
// All members are thread-safe. Use receive as a source of select()
// (rt/select.hpp) when a task waits on several things at once.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace ferrows::rt {

// The outcome of taking from a source that can close: an item, or nothing
// because the source is closed and drained.
template <class T>
struct Received {
  std::optional<T> item;
  bool closed() const noexcept { return !item.has_value(); }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  bool closed = false;
  // Both queues wait for a change, then look again: receivers for an item or
  // the close, senders for room or the close.
  WaitQueue<bool> waiters;  // payload: true for a sender
  void after_cancel() {}

  // Wakes the first waiter of the given side, if any.
  void wake_one(bool sender) {
    if (auto e = waiters.take_first_if([sender](bool is_sender) { return is_sender == sender; })) {
      std::move(e->waiter).complete({});
    }
  }
};

}  // namespace detail

template <class T>
class Channel {
  using State = detail::ChannelState<T>;

 public:
  using value_type = T;

  explicit Channel(std::size_t capacity) : state_(make_state(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` if there is room. Returns false and drops the value when
  // the channel is full or closed.
  bool try_send(T value) {
    std::lock_guard g(state_->mutex);
    return push_locked(*state_, value);
  }

  // Waits for room, then queues `value`. Returns false (the value dropped)
  // when the channel is or becomes closed first. Throws
  // system_error(operation_aborted) if cancelled while waiting.
  boost::asio::awaitable<bool> send(T value) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard g(state->mutex);
        if (state->closed) co_return false;
        if (push_locked(*state, value)) co_return true;
      }
      co_await detail::async_wait(
          state, true, [](State& s) { return s.closed || s.items.size() < s.capacity; },
          boost::asio::use_awaitable);
    }
  }

  // The oldest item, or empty once the channel is closed and drained.
  // Throws system_error(operation_aborted) if cancelled; nothing is taken then.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      if (auto r = try_take(*state)) co_return std::move(r->item);
      co_await detail::async_wait(
          state, false, [](State& s) { return s.closed || !s.items.empty(); }, boost::asio::use_awaitable);
    }
  }

  // Without waiting: the oldest item, or "closed" once closed and drained, or
  // nothing when the channel is open and empty.
  std::optional<Received<T>> try_receive() { return try_take(*state_); }

  // Idempotent.
  void close() {
    std::lock_guard g(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  bool is_open() const {
    std::lock_guard g(state_->mutex);
    return !state_->closed;
  }
  std::size_t size() const {
    std::lock_guard g(state_->mutex);
    return state_->items.size();
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  static std::shared_ptr<State> make_state(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    return std::make_shared<State>(capacity);
  }

  // Moves from `value` only when it is queued.
  static bool push_locked(State& s, T& value) {
    if (s.closed || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(value));
    s.wake_one(false);
    return true;
  }

  static std::optional<Received<T>> try_take(State& s) {
    std::lock_guard g(s.mutex);
    if (!s.items.empty()) {
      Received<T> r{std::move(s.items.front())};
      s.items.pop_front();
      s.wake_one(true);
      return r;
    }
    if (s.closed) return Received<T>{};
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
};

}  // namespace ferrows::rt
