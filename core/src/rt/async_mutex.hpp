#pragma once
// A mutex for coroutines: it may be held across co_await, and waiters get it
// strictly in arrival order (first come, first served; no barging by a caller
// that arrives while others wait).
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes away
//
// Cancelling a waiting lock() (its task is aborted) removes that waiter from
// the queue; the lock then passes to the next waiter, so nothing is leaked and
// nobody is skipped. Safe to use from any thread and any executor.
//
// The engine itself needs none; the desktop program's application state
// keeps one of these per part (settings, account, run), so that a command
// holding one part across co_await never blocks the others.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/fifo_lock.hpp"

namespace ferrows::rt {

class AsyncMutex {
 public:
  using Guard = detail::LockGuard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws system_error(operation_aborted) if cancelled while waiting.
  boost::asio::awaitable<Guard> lock() { return lock_.acquire(true); }
  // Succeeds only when the mutex is free and nobody is waiting for it.
  std::optional<Guard> try_lock() {
    Guard g = lock_.try_acquire(true);
    if (!g.owns_lock()) return std::nullopt;
    return g;
  }

  // How many callers wait for the mutex (for diagnostics and tests).
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  detail::FifoLock lock_;
};

}  // namespace ferrows::rt
