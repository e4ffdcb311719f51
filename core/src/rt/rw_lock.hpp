#pragma once
// A read-write lock for coroutines, held across co_await. Waiters are served
// first come, first served: a waiting writer holds back readers that arrive
// after it, and consecutive readers at the head of the queue enter together.
//
//   { auto r = co_await lock.read();  ... }   // shared
//   { auto w = co_await lock.write(); ... }   // exclusive
//
// Cancellation and thread-safety as for AsyncMutex. The guarded value lives
// beside the lock.
//
// Kept for the desktop program's application state (one lock per part); the
// engine itself uses none.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/fifo_lock.hpp"

namespace ferrows::rt {

class AsyncRwLock {
 public:
  using ReadGuard = detail::LockGuard;
  using WriteGuard = detail::LockGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() { return lock_.acquire(false); }
  boost::asio::awaitable<WriteGuard> write() { return lock_.acquire(true); }

  // How many callers wait for the lock (for diagnostics and tests).
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  detail::FifoLock lock_;
};

}  // namespace ferrows::rt
