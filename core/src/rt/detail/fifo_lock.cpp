#include "rt/detail/fifo_lock.hpp"

#include <cstddef>

#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace ferrows::rt::detail {

struct LockState {
  std::mutex mutex;
  WaitQueue<bool> waiters;  // payload: wants the lock exclusively
  std::size_t readers = 0;
  bool writer = false;

  bool compatible(bool exclusive) const { return exclusive ? (!writer && readers == 0) : !writer; }

  void take(bool exclusive) {
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
  }

  // Hands the lock to the head of the queue for as long as it fits. A granted
  // waiter owns the lock from here on, before its coroutine resumes.
  void grant() {
    while (!waiters.empty() && compatible(waiters.front().extra)) {
      auto e = waiters.pop_front();
      take(e.extra);
      std::move(e.waiter).complete({});
    }
  }

  void after_cancel() { grant(); }

  void release(bool exclusive) {
    std::lock_guard g(mutex);
    if (exclusive) {
      writer = false;
    } else {
      --readers;
    }
    grant();
  }
};

LockGuard::LockGuard(std::shared_ptr<LockState> state, bool exclusive) noexcept
    : state_(std::move(state)), exclusive_(exclusive) {}

LockGuard::LockGuard(LockGuard&& other) noexcept
    : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

LockGuard::~LockGuard() { unlock(); }

void LockGuard::unlock() {
  if (auto s = std::move(state_)) s->release(exclusive_);
}

FifoLock::FifoLock() : state_(std::make_shared<LockState>()) {}

boost::asio::awaitable<LockGuard> FifoLock::acquire(bool exclusive) {
  // Either granted at once (queue empty and compatible) or queued; grant()
  // takes the lock on the waiter's behalf before waking it.
  // Keep the state alive while suspended, whatever happens to the lock object.
  auto state = state_;
  co_await async_wait(
      state, exclusive,
      [exclusive](LockState& s) {
        if (!s.waiters.empty() || !s.compatible(exclusive)) return false;
        s.take(exclusive);
        return true;
      },
      boost::asio::use_awaitable);
  co_return LockGuard(std::move(state), exclusive);
}

LockGuard FifoLock::try_acquire(bool exclusive) {
  std::lock_guard g(state_->mutex);
  if (!state_->waiters.empty() || !state_->compatible(exclusive)) return {};
  state_->take(exclusive);
  return LockGuard(state_, exclusive);
}

}  // namespace ferrows::rt::detail

namespace ferrows::rt::detail {

std::size_t FifoLock::waiting() const {
  std::lock_guard g(state_->mutex);
  return state_->waiters.size();
}

}  // namespace ferrows::rt::detail
