#pragma once
// A local TCP service on a loopback port, one `handler` task per accepted
// connection: what a ferrow's local address points at in the engine tests.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrows::test {

using LocalHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)>;

class LocalService {
 public:
  LocalService(boost::asio::any_io_executor ex, LocalHandler handler)
      : state_(std::make_shared<State>(ex, std::move(handler))) {
    boost::asio::co_spawn(ex, accept_loop(state_), boost::asio::detached);
  }
  // Stops accepting; the close runs on the acceptor's own executor, as the
  // pending accept does. Connections already accepted live on.
  ~LocalService() {
    boost::asio::post(state_->acceptor.get_executor(), [st = state_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  unsigned short port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, LocalHandler h)
        : acceptor(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler(std::move(h)) {}
    boost::asio::ip::tcp::acceptor acceptor;
    LocalHandler handler;
    std::atomic<int> accepted{0};
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++st->accepted;
      boost::asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> st, boost::asio::ip::tcp::socket sock) {
    co_await st->handler(sock);
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = state_->acceptor.local_endpoint().port();
};

}  // namespace ferrows::test
