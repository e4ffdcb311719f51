/*
 * Implements ChangeNotifier on one shared state: a mutex, a queue of parked waiters and an atomic
 * version counter. notify() bumps the version and wakes every waiter while holding the mutex. Each
 * Listener compares that version with its own seen_ count. wait_ready() parks through
 * detail::async_wait with a predicate on the version, and changed() calls mark_seen() only after
 * that wait completes, so a cancelled wait marks nothing.
 */
#include "rt/notifier.hpp"

#include <atomic>
#include <mutex>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace ferrows::rt {
namespace detail {

struct NotifierState {
  std::mutex mutex;
  WaitQueue<std::monostate> waiters;
  // Written under `mutex` so that a waiter cannot check the version, miss a
  // notify and then park; read without it for the cheap queries.
  std::atomic<std::uint64_t> version{0};

  void after_cancel() {}
};

}  // namespace detail

ChangeNotifier::ChangeNotifier() : state_(std::make_shared<detail::NotifierState>()) {}

std::uint64_t ChangeNotifier::notify() {
  std::lock_guard g(state_->mutex);
  // fetch_add returns the old value, so from version 4 the call stores and returns 5.
  const std::uint64_t v = state_->version.fetch_add(1, std::memory_order_seq_cst) + 1;
  state_->waiters.wake_all();
  return v;
}

std::uint64_t ChangeNotifier::version() const noexcept { return state_->version.load(std::memory_order_seq_cst); }

bool ChangeNotifier::Listener::has_changed() const noexcept {
  return state_->version.load(std::memory_order_seq_cst) > seen_;
}

std::uint64_t ChangeNotifier::Listener::mark_seen() noexcept {
  seen_ = state_->version.load(std::memory_order_seq_cst);
  return seen_;
}

boost::asio::awaitable<void> ChangeNotifier::Listener::wait_ready() const {
  // Copied before the first suspension: the wait keeps its own reference to the state and a fixed
  // seen count.
  auto state = state_;
  const std::uint64_t seen = seen_;
  co_await detail::async_wait(
      state, std::monostate{}, [seen](detail::NotifierState& s) { return s.version.load() > seen; },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<std::uint64_t> ChangeNotifier::Listener::changed() {
  // mark_seen() reads the current version, which may be past the one that woke it: with seen 3 and
  // two quick notifies, this returns 5.
  co_await wait_ready();
  co_return mark_seen();
}

}  // namespace ferrows::rt
