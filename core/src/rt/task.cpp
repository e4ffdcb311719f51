#include "rt/task.hpp"

#include <atomic>
#include <mutex>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/wait_queue.hpp"

namespace ferrows::rt {
namespace detail {

struct TaskState {
  explicit TaskState(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Used only on `strand`: cancellation signals are not thread-safe.
  boost::asio::cancellation_signal signal;

  std::mutex mutex;
  WaitQueue<std::monostate> waiters;  // joiners
  std::atomic<bool> done{false};
  std::exception_ptr failure;  // guarded by `mutex`

  void after_cancel() {}
};

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

Task Task::spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body) {
  auto state = std::make_shared<detail::TaskState>(ex);
  // The completion runs on the strand (the handler has no executor of its
  // own), after the body's frame is gone; only then is the task finished.
  boost::asio::co_spawn(state->strand, std::move(body),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                          std::lock_guard g(state->mutex);
                          if (e && !detail::is_cancellation(e)) state->failure = e;
                          state->done.store(true);
                          state->waiters.wake_all();
                        }));
  return Task(std::move(state));
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

Task::~Task() { abort(); }

void Task::abort() const {
  if (!state_) return;
  // Emit on the task's own strand; a task that already ended is left alone,
  // since its frame and whatever its last operation referred to are gone.
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->done.load()) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool Task::finished() const noexcept { return !state_ || state_->done.load(); }

boost::asio::awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto state = state_;
  co_await detail::async_wait(
      state, std::monostate{}, [](detail::TaskState& s) { return s.done.load(); }, boost::asio::use_awaitable);
}

std::exception_ptr Task::failure() const {
  if (!state_) return nullptr;
  std::lock_guard g(state_->mutex);
  return state_->failure;
}

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(body), boost::asio::detached);
}

Sequencer::Sequencer(const boost::asio::any_io_executor& ex) : strand_(boost::asio::make_strand(ex)) {}

void Sequencer::spawn(boost::asio::awaitable<void> body, std::function<void(std::exception_ptr)> done) const {
  // co_spawn enters the body through a dispatch to the strand, which from
  // outside the strand queues it behind the bodies spawned before.
  boost::asio::co_spawn(strand_, std::move(body), std::move(done));
}

boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  if (const auto* s = ex.target<AnyStrand>()) return runtime_executor(s->get_inner_executor());
  return ex;
}

}  // namespace ferrows::rt
