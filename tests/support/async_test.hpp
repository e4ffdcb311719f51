#pragma once
// Runs one test body as a coroutine on a fresh io_context and returns when it
// ends; whatever is still pending then (servers, relays) is dropped with the
// context. Exceptions of the body are rethrown to the test.
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrows::test {

inline void run_async(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ferrows::test
