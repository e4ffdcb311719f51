#pragma once
// Blocking work kept off the runtime: a file written and flushed to disk, a
// large copy. run_blocking(fn) runs `fn` on a small process-wide pool of
// worker threads and resumes the caller on its own executor (its strand) with
// fn's result, so neither a runtime thread nor the strand the caller shares
// with others (the desktop's commands) waits for the disk.
//
//   auto saved = co_await rt::run_blocking([&] { return config.save(path); });
//
// The wait cannot be cancelled: `fn` may use the caller's locals, so the
// caller stays suspended until `fn` has returned. Exceptions from `fn` reach
// the caller. If the caller's execution context shuts down meanwhile (the
// program is ending), the caller is never resumed and its frame is left as
// it is.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrows::rt {

// Runs `fn` on the same pool and returns at once: nothing waits for it or
// learns when it ends. For work whose result no one needs now (a file kept
// for the next run); work still running when the program exits is cut short.
void run_blocking_detached(std::move_only_function<void()> fn);

namespace detail {
// Runs `work` on a worker thread; then `resume` is posted to `ex`, unless the
// execution context of `ex` has shut down by then (`resume` is then let go
// without being destroyed). `ex`'s work stays counted meanwhile.
void post_blocking(const boost::asio::any_io_executor& ex, std::move_only_function<void()> work,
                   std::move_only_function<void()> resume);
}  // namespace detail

template <class F>
  requires std::is_invocable_v<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr thrown;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        detail::post_blocking(
            ex,
            [&] {
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  result.emplace(true);
                } else {
                  result.emplace(fn());
                }
              } catch (...) {
                thrown = std::current_exception();
              }
            },
            [h = std::move(handler)]() mutable { std::move(h)(); });
      },
      boost::asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace ferrows::rt
