#pragma once
// Tasks: long-running coroutines on the shared runtime (one io_context run by a
// small thread pool).
//
// Every task runs on a strand of its own, so the operations one task races
// against each other (timeouts, select) complete one at a time, and its
// cancellation is delivered on that same strand.
//
// A Task handle owns its coroutine:
//  - abort() asks the coroutine to stop: a terminal cancellation reaches the
//    operation it awaits (or the next one it starts), which then throws
//    system_error(operation_aborted). abort() returns at once; the coroutine
//    unwinds on its own strand afterwards. It never destroys the coroutine's
//    frame or anything the coroutine uses.
//  - join() waits until the coroutine has completely ended (its locals are
//    destroyed). An owner that must free what a child uses does
//        child.abort(); co_await child.join();
//    and only then destroys it.
//  - Destroying a handle aborts the task (without waiting): a task that
//    belongs to an owner must not outlive the owner silently. Tasks that
//    nobody stops (one per data connection, say) are started with
//    spawn_detached() or released with detach().
// A task whose body throws anything other than the cancellation keeps that
// exception for failure(); it is never rethrown into the runtime's threads.
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ferrows::rt {

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;  // holds no task
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;  // aborts the task held before
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Starts `body` on a new strand of `ex`.
  static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
  // Same for a callable returning awaitable<void>; the callable (and what it
  // captures) lives until the coroutine ends.
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  static Task spawn(const boost::asio::any_io_executor& ex, F f) {
    return spawn(ex, [](F fn) -> boost::asio::awaitable<void> { co_await fn(); }(std::move(f)));
  }

  bool valid() const noexcept { return state_ != nullptr; }
  // Requests cancellation; safe from any thread, any number of times, also
  // after the task ended (then it does nothing).
  void abort() const;
  // True once the coroutine has ended (returned, thrown or been cancelled).
  bool finished() const noexcept;
  // Completes when the coroutine has ended; at once if it has (or for an empty
  // handle). Cancelling the joiner stops the wait, not the task.
  boost::asio::awaitable<void> join() const;
  // The exception that ended the body, other than cancellation; null if none.
  std::exception_ptr failure() const;
  // Lets the task run on without this handle; the handle is empty afterwards.
  void detach() noexcept { state_.reset(); }

 private:
  explicit Task(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of `ex` with no handle: nothing joins or aborts
// it, and its exceptions are dropped.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// Coroutines that run one at a time on one shared strand of the runtime, in
// the order they are spawned (the desktop program's commands use one).
//
// spawn() calls made one after another (from one thread, or otherwise
// ordered) start their bodies in that order: a body runs up to its first real
// suspension before the next one starts, so whatever it does before that
// (taking its place in a FIFO lock's queue, say) comes first. After that the
// bodies interleave only at their awaits; a body must therefore never block
// (blocking work goes to a worker thread, long waits are awaits), and work it
// starts that should run beside it goes to runtime_executor(). Being on a
// strand, the bodies may use Asio's awaitable operators and cancellation
// slots. Nothing aborts a body: each runs to its end.
class Sequencer {
 public:
  explicit Sequencer(const boost::asio::any_io_executor& ex);

  // Starts `body` after those spawned before it; `done` then runs on the
  // strand with the exception that ended the body (null when it returned).
  // Safe from any thread.
  void spawn(boost::asio::awaitable<void> body, std::function<void(std::exception_ptr)> done) const;
  // The shared strand.
  const boost::asio::any_io_executor& executor() const noexcept { return strand_; }

 private:
  boost::asio::any_io_executor strand_;
};

// The runtime executor beneath a task's strand (or `ex` itself when it is no
// strand). Work started from inside a task goes there, so it runs in parallel
// and never queues behind the starting task.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

}  // namespace ferrows::rt
