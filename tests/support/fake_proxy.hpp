#pragma once
// A fake HTTP proxy on a loopback port. It reads one CONNECT request, keeps
// it for the test to check byte for byte, answers the way the test chose and,
// when its answer opens the passage, relays to the requested target, which
// must be a loopback address. Replies are literal bytes.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ferrows::test {

enum class ProxyReply {
  ok_http11,            // "HTTP/1.1 200 Connection established", a header, blank line, relay
  ok_http10,            // "HTTP/1.0 200 OK", blank line, relay
  bare_200,             // "HTTP/1.1 200" with nothing after the code
  auth_required,        // a 407 answer
  close_without_reply,  // closes at once
  close_after_status,   // "HTTP/1.1 200 OK" then closes
  many_headers,         // 200, then 150 header lines and no blank line, then relay
  slow_in_time,         // 200 after `delay`, the blank line after another `delay`, relay
  silent,               // never answers
  silent_after_status,  // 200, then nothing more
  endless_line,         // 70 000 bytes without a line feed
  invalid_utf8,         // a status line that is not UTF-8
};

class FakeProxy {
 public:
  FakeProxy(boost::asio::any_io_executor ex, ProxyReply reply,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FakeProxy();

  unsigned short port() const;
  // The bytes of the CONNECT request as received (up to its blank line).
  const std::string& request() const;
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrows::test
