#pragma once
// Internal to rt: the first-come-first-served lock behind AsyncMutex and
// AsyncRwLock. Waiters are served strictly in arrival order: a waiting writer
// holds back every reader that arrives after it, and a run of readers at the
// head of the queue is admitted together.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ferrows::rt::detail {

struct LockState;

// Ownership of the lock in one mode; releases it when destroyed. Keeps the
// lock's state alive, so a guard may outlive the lock object itself.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  bool owns_lock() const noexcept { return state_ != nullptr; }
  // Releases early; the guard is empty afterwards.
  void unlock();

 private:
  friend class FifoLock;
  LockGuard(std::shared_ptr<LockState> state, bool exclusive) noexcept;

  std::shared_ptr<LockState> state_;
  bool exclusive_ = false;
};

class FifoLock {
 public:
  FifoLock();

  // Waits for the lock. Cancelling a waiter removes it from the queue; if the
  // lock was granted to it at the same moment, it gets the guard instead (the
  // lock is never leaked). Throws system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<LockGuard> acquire(bool exclusive);
  // Takes the lock only if that is possible at once without jumping the queue.
  LockGuard try_acquire(bool exclusive);
  // How many callers are queued (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<LockState> state_;
};

}  // namespace ferrows::rt::detail
