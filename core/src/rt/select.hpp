#pragma once
// Waiting on several sources at once without losing an item.
//
// The trap: racing receives, e.g. `co_await (a.async_receive() ||
// b.async_receive())`, cancels the loser once the winner completes. If the
// loser had already taken an item by then (both completed "at once" on a
// multi-threaded runtime), that item is thrown away with the loser's result.
// Racing with `||` is only safe when no operation can take anything it would
// then lose: timers, ChangeNotifier::Listener::wait_ready(),
// BroadcastReceiver::wait_ready(), Task::join(). Never race receives.
//
// select() is the safe form. First it tries every source without waiting, in
// turn from position `start` (pass a random number to keep any source from
// starving), and returns the first item found. If none is ready it waits on
// all of them; when one completes the others are cancelled, and every source
// that nevertheless completed with an item reports it. So the result may hold
// several items at once: handle EVERY engaged member, none is taken twice and
// none is lost.
//
//   auto [msg, ping, cmd] = co_await rt::select(rng(),
//       rt::recv(messages), rt::tick(ping_timer), rt::recv_open(commands));
//   if (msg) { if (msg->closed()) ...; else handle(*msg->item); }
//   if (ping) { ping_timer.expires_at(ping_timer.expiry() + 20s); ... }
//   if (cmd) ...
//
// Sources:
//  - recv(channel): an item, or closed() once the channel is closed and
//    drained (reported on every call from then on).
//  - recv_open(channel): the same, but a closed, drained channel is skipped.
//  - tick(timer): fires once the timer's expiry has passed. The caller re-arms
//    it (expires_at(...)); an expired timer keeps firing on every call.
//  - changed(listener): a change notification; returns the new version, marked
//    as seen.
//  - recv(broadcast receiver): an item, Lagged or Closed, as Receiver::recv().
// Each source is used by one select at a time. Must run inside a coroutine on
// a strand (every rt::Task does).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/notifier.hpp"

namespace ferrows::rt {

// A timer source fired.
struct Tick {};

namespace select_source {

// Every source: result_type, try_take() (never waits), enabled() (false:
// skip it while waiting) and take(out): waits, and stores in `out` what it
// took. take() must store before any further suspension, so an item it
// received is kept even if cancellation arrives right after.

template <class T>
struct ChannelRecv {
  using result_type = Received<T>;
  Channel<T>* channel;
  bool skip_closed;

  std::optional<result_type> try_take() {
    auto r = channel->try_receive();
    if (r && r->closed() && skip_closed) return std::nullopt;
    return r;
  }
  bool enabled() const { return !skip_closed || channel->is_open(); }
  boost::asio::awaitable<void> take(std::optional<result_type>& out) {
    auto item = co_await channel->receive();  // takes nothing when cancelled
    if (item || !skip_closed) out = result_type{std::move(item)};
  }
};

struct TimerTick {
  using result_type = Tick;
  boost::asio::steady_timer* timer;

  std::optional<Tick> try_take() {
    if (timer->expiry() <= boost::asio::steady_timer::clock_type::now()) return Tick{};
    return std::nullopt;
  }
  bool enabled() const { return true; }
  boost::asio::awaitable<void> take(std::optional<Tick>& out) {
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) out = Tick{};
  }
};

struct Changed {
  using result_type = std::uint64_t;
  ChangeNotifier::Listener* listener;

  std::optional<std::uint64_t> try_take() {
    if (listener->has_changed()) return listener->mark_seen();
    return std::nullopt;
  }
  bool enabled() const { return true; }
  boost::asio::awaitable<void> take(std::optional<std::uint64_t>& out) {
    co_await listener->wait_ready();  // takes nothing; throws when cancelled
    out = listener->mark_seen();
  }
};

template <class T>
struct BroadcastRecv {
  using result_type = typename BroadcastReceiver<T>::Recv;
  BroadcastReceiver<T>* receiver;

  std::optional<result_type> try_take() { return receiver->try_recv(); }
  bool enabled() const { return true; }
  boost::asio::awaitable<void> take(std::optional<result_type>& out) {
    co_await receiver->wait_ready();  // takes nothing; throws when cancelled
    out = receiver->try_recv();
  }
};

}  // namespace select_source

template <class T>
select_source::ChannelRecv<T> recv(Channel<T>& ch) {
  return {&ch, false};
}
template <class T>
select_source::ChannelRecv<T> recv_open(Channel<T>& ch) {
  return {&ch, true};
}
inline select_source::TimerTick tick(boost::asio::steady_timer& timer) { return {&timer}; }
inline select_source::Changed changed(ChangeNotifier::Listener& listener) { return {&listener}; }
template <class T>
select_source::BroadcastRecv<T> recv(BroadcastReceiver<T>& rx) {
  return {&rx};
}

template <class... Sources>
boost::asio::awaitable<std::tuple<std::optional<typename Sources::result_type>...>> select(std::size_t start,
                                                                                             Sources... sources) {
  constexpr std::size_t n = sizeof...(Sources);
  static_assert(n > 0, "select needs at least one source");
  using Result = std::tuple<std::optional<typename Sources::result_type>...>;
  auto src = std::make_tuple(sources...);
  const auto ex = co_await boost::asio::this_coro::executor;

  for (;;) {
    Result result;
    // Non-blocking pass, in turn from `start`; one item at most.
    bool found = false;
    for (std::size_t k = 0; k < n && !found; ++k) {
      const std::size_t at = (start + k) % n;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == at ? (void)(std::get<I>(result) = std::get<I>(src).try_take(),
                           found = std::get<I>(result).has_value())
                  : (void)0),
         ...);
      }(std::make_index_sequence<n>{});
    }
    if (found) co_return result;

    // Waiting pass over the enabled sources.
    using Op = decltype(boost::asio::co_spawn(ex, std::declval<boost::asio::awaitable<void>>(), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(n);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(src).enabled()
            ? (void)ops.push_back(boost::asio::co_spawn(ex, std::get<I>(src).take(std::get<I>(result)),
                                                        boost::asio::deferred))
            : (void)0),
       ...);
    }(std::make_index_sequence<n>{});

    if (ops.empty()) {
      // Nothing left to wait for: park until cancelled.
      boost::asio::steady_timer never(ex, boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
      continue;
    }
    co_await boost::asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);

    const bool any = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (std::get<I>(result).has_value() || ...);
    }(std::make_index_sequence<n>{});
    if (any) co_return result;
    // Woken without an item (a skipped channel closed meanwhile): look again.
  }
}

}  // namespace ferrows::rt
