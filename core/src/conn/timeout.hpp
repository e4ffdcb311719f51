#pragma once
// with_timeout: runs one network step against its own deadline. When the
// deadline comes first the step is cancelled (its partial work dropped) and
// the caller gets nullopt, so it can produce its own time-out text.
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrows::conn {

// now + limit on the monotonic clock, saturating instead of overflowing for
// very large limits (a server-chosen delay, for instance).
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                                 std::chrono::steady_clock::duration limit) {
  using tp = std::chrono::steady_clock::time_point;
  if (limit <= tp::duration::zero()) return now;
  if (now > tp::max() - limit) return tp::max();
  return now + limit;
}

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(saturating_deadline(std::chrono::steady_clock::now(), limit));
  auto r = co_await (std::move(step) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

}  // namespace ferrows::conn
