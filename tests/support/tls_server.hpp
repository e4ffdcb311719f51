#pragma once
// A TLS server on a loopback port for tests: accepts connections, completes
// the server handshake with the test certificate and hands each stream to the
// test's handler. Built on Asio's own ssl::stream, not on the client code
// under test.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "test_pki.hpp"

namespace ferrows::test {

using ServerStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using ServerHandler = std::function<boost::asio::awaitable<void>(ServerStream&)>;

class TlsTestServer {
 public:
  // Listens on 127.0.0.1 (or `bind_address`), port chosen by the system.
  TlsTestServer(boost::asio::any_io_executor ex, const TestCert& cert, ServerHandler handler,
                const std::string& bind_address = "127.0.0.1");
  ~TlsTestServer();

  unsigned short port() const;
  int handshakes_completed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads until "\r\n\r\n" (or the end of the stream); returns what was read.
boost::asio::awaitable<std::string> read_request_head(ServerStream& s);

}  // namespace ferrows::test
