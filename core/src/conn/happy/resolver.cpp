/*
 * Resolves names by running getaddrinfo on a four-thread pool and returning the result to the
 * awaiting coroutine through a one-slot concurrent channel. The worker sends only while the shared
 * life state still reports alive, read under its mutex, so a lookup that finishes after the
 * caller's execution context is gone drops its result. One process-wide instance, returned by
 * system_resolver, owns the pool.
 */
#include "conn/happy/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/context_life.hpp"

namespace ferrows::conn {
namespace {

using boost::asio::ip::tcp;
using Reply = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::vector<tcp::endpoint>>)>;

Result<std::vector<tcp::endpoint>> blocking_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port text is taken only as a number; no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, not in the getaddrinfo code.
    if (rc == EAI_SYSTEM) return fail(Error::from_code(std::error_code(errno, std::system_category())));
    return fail(Error(::gai_strerror(rc), ErrorKind::io));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Only IPv4 and IPv6 entries can become TCP endpoints; any other family is skipped.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // The raw socket address is copied and the endpoint sized to the bytes actually copied, so
    // both v4 and v6 entries keep their exact length.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

class PoolResolver final : public Resolver {
 public:
  boost::asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::string port) override {
    auto ex = co_await boost::asio::this_coro::executor;
    auto life = boost::asio::use_service<rt::ContextLife>(boost::asio::query(ex, boost::asio::execution::context)).state();
    // One slot suffices because the worker sends at most once, so its try_send never has to wait
    // for the receiver.
    auto reply = std::make_shared<Reply>(ex, 1);
    boost::asio::post(pool_, [reply, life, host = std::move(host), port = std::move(port)] {
      auto result = blocking_resolve(host, port);
      std::lock_guard lock(life->mutex);
      if (life->alive) reply->try_send(boost::system::error_code{}, std::move(result));
    });
    auto [ec, result] = co_await reply->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);  // cancelled by the caller
    co_return std::move(result);
  }

 private:
  boost::asio::thread_pool pool_{4};
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  // Never destroyed: lookups abandoned at process exit must not join threads
  // blocked in getaddrinfo.
  static auto* instance = new std::shared_ptr<Resolver>(std::make_shared<PoolResolver>());
  return *instance;
}

}  // namespace ferrows::conn
