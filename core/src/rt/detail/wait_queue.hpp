#pragma once
// Internal to rt: suspending callers of the async primitives (mutex, notifier,
// broadcast, task join) until another thread wakes them.
//
// Asio has no condition variable for coroutines, so this is the one piece of
// waiting machinery written by hand. A primitive keeps its fields and a
// WaitQueue in a state object owned by shared_ptr, guarded by the state's own
// std::mutex. Rules that make it safe across threads:
//  - completions are always posted to the waiter's associated executor, never
//    run inline, so a primitive may wake waiters while holding its mutex;
//  - a waiter holds tracked work on its executor, so io_context::run() does
//    not return while coroutines are parked here;
//  - a waiter whose cancellation slot fires is removed from the queue and
//    completed with operation_aborted; if it was already woken, the wake wins
//    and the cancellation does nothing (so a granted lock or a wake-up is
//    never lost). The cancellation handler holds only a weak_ptr to the state
//    and finds its waiter by id, so a stale handler is harmless.
// A parked waiter owns its coroutine until woken, so a primitive with parked
// waiters must not outlive the io_context those coroutines belong to.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace ferrows::rt::detail {

// One suspended caller: posts its completion handler, with the error code, to
// the handler's own executor, keeping that executor's work counted meanwhile.
class Waiter {
 public:
  template <class Handler>
  static Waiter make(Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return Waiter([h = std::move(handler), w = std::move(work)](boost::system::error_code ec) mutable {
      auto ex = w.get_executor();
      boost::asio::post(ex, boost::asio::append(std::move(h), ec));
      w.reset();
    });
  }

  // Posts the completion; the waiter is spent afterwards.
  void complete(boost::system::error_code ec) && { std::exchange(fn_, nullptr)(ec); }

 private:
  explicit Waiter(std::move_only_function<void(boost::system::error_code)> fn) : fn_(std::move(fn)) {}

  std::move_only_function<void(boost::system::error_code)> fn_;
};

// FIFO list of waiters, each with a small payload `Extra` (e.g. "wants the
// lock exclusively"). Not synchronised itself: the owning state's mutex is.
template <class Extra>
class WaitQueue {
 public:
  struct Entry {
    std::uint64_t id;
    Extra extra;
    Waiter waiter;
  };

  std::uint64_t push(Extra extra, Waiter waiter) {
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(extra), std::move(waiter)});
    return id;
  }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const Entry& front() const { return entries_.front(); }

  Entry pop_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  std::optional<Entry> take(std::uint64_t id) {
    return take_first_if_entry([id](const Entry& e) { return e.id == id; });
  }

  // The first waiter whose payload satisfies `pred`, removed from the queue.
  template <class Pred>
  std::optional<Entry> take_first_if(Pred pred) {
    return take_first_if_entry([&pred](const Entry& e) { return pred(e.extra); });
  }

  // Completes every waiter with `ec`.
  void wake_all(boost::system::error_code ec = {}) {
    while (!entries_.empty()) pop_front().waiter.complete(ec);
  }

 private:
  template <class Pred>
  std::optional<Entry> take_first_if_entry(Pred pred) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pred(*it)) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Starts one wait on `state` (which has `std::mutex mutex`, `WaitQueue<Extra>
// waiters` and `void after_cancel()`, called under the mutex once a cancelled
// waiter has left the queue so the state can grant what that waiter held back).
// `ready(state)` runs under the mutex: true means the wait is satisfied now
// (it may also take what the caller waits for, e.g. the lock); otherwise the
// caller is queued with `extra`. Completes with success when woken, with
// operation_aborted when cancelled first.
template <class State, class Extra, class Ready, class Token>
auto async_wait(const std::shared_ptr<State>& state, Extra extra, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Extra x, Ready r) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mutex);
        if (r(*st)) {
          lock.unlock();
          Waiter::make(std::move(handler)).complete({});
          return;
        }
        const std::uint64_t id = st->waiters.push(std::move(x), Waiter::make(std::move(handler)));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st), id](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard g(s->mutex);
            if (auto e = s->waiters.take(id)) {
              std::move(e->waiter).complete(boost::asio::error::operation_aborted);
              s->after_cancel();
            }
          });
        }
      },
      token, state, std::move(extra), std::move(ready));
}

}  // namespace ferrows::rt::detail
