#include "rt/loop_pool.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrows::rt {

namespace asio = boost::asio;

struct LoopPool::Loop {
  // Concurrency hint 1: one thread runs this loop, so posting from it takes
  // no lock and wakes nobody.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

LoopPool::LoopPool(unsigned loops)
    : count_(loops != 0 ? loops : std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) {}

LoopPool::~LoopPool() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    if (loop->thread.get_id() == std::this_thread::get_id()) {
      // Destroyed by work of its own loop: that thread ends when it returns
      // here, and the loop must outlive it.
      loop->thread.detach();
      (void)loop.release();
      continue;
    }
    loop->thread.join();
  }
}

void LoopPool::start() {
  for (unsigned i = 0; i < count_; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([io = &loop->io] { io->run(); });
    loops_.push_back(std::move(loop));
  }
}

asio::any_io_executor LoopPool::next() {
  std::call_once(started_, [this] { start(); });
  const unsigned i = turn_.fetch_add(1, std::memory_order_relaxed) % count_;
  return loops_[i]->io.get_executor();
}

}  // namespace ferrows::rt
