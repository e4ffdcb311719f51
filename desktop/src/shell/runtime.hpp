#pragma once
// The program's multi-threaded async runtime: one io_context run by a small
// pool of threads. Shell implementations own one and hand its executor out
// through AppHandle::executor().
//
// stop() ends the pool: pending work is dropped with the context when the
// Runtime is destroyed. Start, stop and destroy from one thread (the main
// thread); executor() from any.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ferrows::shell {

class Runtime {
 public:
  // `threads` 0: the hardware's count, at least 2 and at most 8.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  // Stops the threads and waits for them; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrows::shell
