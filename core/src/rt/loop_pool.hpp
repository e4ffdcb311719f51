#pragma once
// A few single-threaded event loops, each run by a thread of its own.
//
// The shared runtime is one io_context run by several threads: whichever
// thread is free runs the next completion, so a busy socket's coroutine moves
// from thread to thread at every wait and each move wakes a sleeping thread.
// Work that should stay on one thread while it runs (the copy loops of a data
// connection) is pinned to one of these loops instead: all its completions
// run on that loop's thread, and a yield there costs no wake-up.
//
// Loops are handed out in turn. Threads start on first use, so a pool that is
// never used costs nothing. Destroying the pool stops the loops and joins the
// threads; work still pending is dropped with its loop.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ferrows::rt {

class LoopPool {
 public:
  // `loops` 0: one per hardware thread, at least 1 and at most 8.
  explicit LoopPool(unsigned loops = 0);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The executor of the next loop in turn (starting the threads the first
  // time). Safe from any thread.
  boost::asio::any_io_executor next();
  std::size_t size() const { return count_; }

 private:
  struct Loop;
  void start();

  unsigned count_;
  std::once_flag started_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> turn_{0};
};

}  // namespace ferrows::rt
