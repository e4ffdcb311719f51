#pragma once
// Runs one test body as a coroutine on a fresh io_context and returns when it
// ends; whatever is still pending then (servers, relays) is dropped with the
// context. Exceptions of the body are rethrown to the test.
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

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

// Reads until the stream ends; the bytes and how it ended.
template <class Stream>
boost::asio::awaitable<std::pair<std::string, boost::system::error_code>> read_to_end(Stream& s) {
  std::string got;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    got.append(buf, n);
    if (ec) co_return std::pair{got, ec};
  }
}

// `n` bytes that are the same on every run and unlike any text.
inline std::string random_bytes(std::size_t n) {
  std::mt19937 gen(777);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace ferrows::test
