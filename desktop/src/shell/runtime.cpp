/*
 * Wraps one io_context run by a thread pool; the work guard keeps run() from returning while the
 * queue is empty, and stop() releases it, stops the context and joins every thread.
 */
#include "shell/runtime.hpp"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrows::shell {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // 16 hardware threads give 8, a single one gives 2.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::stop() {
  impl_->work.reset();
  // Without io.stop() the threads would return only after the queued handlers ran.
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Emptying the list makes a second stop(), such as the destructor's, do nothing.
  impl_->threads.clear();
}

}  // namespace ferrows::shell
