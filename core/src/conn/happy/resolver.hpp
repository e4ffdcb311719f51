#pragma once
// Name resolution for address racing. The system resolver runs getaddrinfo on
// a small process-wide pool of worker threads, so one slow lookup never stalls
// a runtime thread or another lookup; an abandoned lookup finishes in the
// background and its result is discarded.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace ferrows::conn {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Socket addresses for host and port, in the resolver's order. An empty
  // list is a success with no address.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                               std::string port) = 0;
};

std::shared_ptr<Resolver> system_resolver();

}  // namespace ferrows::conn
