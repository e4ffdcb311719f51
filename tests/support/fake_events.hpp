#pragma once
// A fake of the service's live event streams: the server side of WebSocket
// connections (RFC 6455), reached through the fake REST API (FakeApi::events),
// which hands every upgrade request over to it.
//
// Written by hand from the RFC: the upgrade answer and every frame it sends
// are literal bytes (OpenSSL's SHA-1 and base64 for the accept key), and the
// client's masked frames are read byte by byte, so the program's WebSocket
// client is checked against the protocol, not against itself.
//
// Each connection plays a script: how to answer the upgrade (accept, refuse
// with a status, never answer, select another subprotocol or none, a wrong,
// missing or repeated accept key), then steps (text, binary, ping, close, drop), after which the
// connection stays open, relaying what push_text() sends, until the client
// goes. Scripts queue one per connection; when the queue is empty the
// fallback plays (accept and stay open).
//
// Sessions run on the fake API's thread; every member may be called from any
// thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fake_api.hpp"

namespace ferrows::test {

struct EventsStep {
  enum class Kind {
    text,    // a text message of `data`
    binary,  // a binary message of `data`
    ping,    // a ping carrying `data`
    close,   // a close frame with `code` and reason `data`, then wait for the client to go
    drop,    // the TCP connection closed without a closing handshake
    flood,   // `count` text messages of `size` bytes, as fast as the socket takes them
  };
  Kind kind = Kind::text;
  std::string data;
  std::uint16_t code = 1000;
  std::size_t count = 0;
  std::size_t size = 0;

  static EventsStep text(std::string s) { return {Kind::text, std::move(s)}; }
  static EventsStep binary(std::string s) { return {Kind::binary, std::move(s)}; }
  static EventsStep ping(std::string s) { return {Kind::ping, std::move(s)}; }
  static EventsStep close(std::uint16_t code = 1000, std::string reason = "") {
    return {Kind::close, std::move(reason), code};
  }
  static EventsStep drop() { return {Kind::drop}; }
  // Message i (from 0) is flood_message(i, size).
  static EventsStep flood(std::size_t count, std::size_t size) { return {Kind::flood, {}, 1000, count, size}; }
};

struct EventsScript {
  bool answer = true;     // false: read the upgrade request and never answer it
  unsigned status = 101;  // anything else refuses the upgrade with that status
  std::optional<std::string> subprotocol = std::string("ferows-v1");  // nullopt: none named
  bool wrong_accept = false;  // a Sec-WebSocket-Accept made from another key
  // How many Sec-WebSocket-Accept fields: the first as above, every further
  // one made from another key.
  int accept_fields = 1;
  std::string extra_headers;  // more header lines in the answer, each ending in "\r\n"
  std::vector<EventsStep> steps;
};

class FakeEvents {
 public:
  FakeEvents();
  ~FakeEvents();
  FakeEvents(const FakeEvents&) = delete;
  FakeEvents& operator=(const FakeEvents&) = delete;

  // The script of the next connection that has none yet.
  void queue(EventsScript script);
  // The script of connections when the queue is empty.
  void set_fallback(EventsScript script);
  // Sends a text message on every open connection.
  void push_text(std::string text);

  // Every upgrade request, as it arrived (refused ones too).
  std::vector<RecordedRequest> handshakes() const;
  // What clients sent, in order: "pong:{payload}", "ping:{payload}",
  // "close:{code}" ("close:" when the frame had no code), "text:{data}",
  // "binary:{data}".
  std::vector<std::string> received() const;
  // The masking key of every client frame, in order (4 bytes each; empty for
  // an unmasked frame).
  std::vector<std::string> masks() const;
  // Connections accepted with 101 and not yet ended.
  int open_connections() const;
  // Flood messages the socket has taken so far, over every connection.
  std::size_t flooded() const;

  // Waits until `ready` holds (checked after every change); false when
  // `limit` passes first. A guard against hanging, not a timing check.
  bool wait_until(const std::function<bool(const FakeEvents&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_handshakes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until([n](const FakeEvents& e) { return e.handshakes().size() >= n; }, limit);
  }
  bool wait_open(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until([n](const FakeEvents& e) { return e.open_connections() == n; }, limit);
  }

  // Serves one upgrade request read from `stream` (`leftover`: bytes read
  // past it); completes when the connection ends. Instantiated for the fake
  // API's plain and TLS streams.
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream, RecordedRequest upgrade, std::string leftover);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The i-th message of a flood: its number, then padding up to `size` bytes.
std::string flood_message(std::size_t i, std::size_t size);

// "Sec-WebSocket-Accept" for a client's key: base64(SHA-1(key + the RFC's GUID)).
std::string websocket_accept_for(const std::string& key);

}  // namespace ferrows::test
