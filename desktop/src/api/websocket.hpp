#pragma once
// The client side of the WebSocket protocol (RFC 6455) as the live
// subscriptions speak it, in pieces that do no I/O: the opening handshake's
// key and the answer it expects, the client's frames, and a reader of the
// server's frames. The subscription's connection (subscription.cpp) moves the
// bytes.
//
// Written here rather than taken from Beast: Boost 1.81's WebSocket client
// makes its Sec-WebSocket-Key and its masking keys with a generator that
// repeats (one 64-byte block serves sixteen keys, so keys recur within a few
// handshakes on one thread), offers no way to supply the key, and fails its
// own accept check when a decorator replaces it. Here every key and every
// mask comes fresh from libsodium's randombytes_buf. No extension is offered,
// so the reserved bits must stay clear.
//
// All functions may be called from any thread; a FrameReader belongs to one
// connection.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrows::api::ws {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64 (24 characters).
std::string new_key();

// The Sec-WebSocket-Accept a server must answer to `key`:
// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")); empty when
// the digest cannot be computed.
std::string accept_for(std::string_view key);

// Whether the server's Sec-WebSocket-Accept `answered` is the `expected`
// value. An empty expected value (the digest failed) matches nothing, not
// even an answer without the header.
bool accept_matches(std::string_view expected, std::string_view answered);

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

using Mask = std::array<std::uint8_t, 4>;

// A fresh masking key.
Mask new_mask();

// One client frame: FIN set, the payload masked with `mask` (every frame a
// client sends is masked, RFC 6455 section 5.3).
std::string client_frame(Opcode opcode, std::string_view payload, const Mask& mask);

// What the reader hands out: a whole message (text, binary) or one control
// frame (ping, pong, close).
struct Message {
  Opcode kind = Opcode::text;
  // The message's bytes; for a close, the reason after the code.
  std::string payload;
  // The close frame's status code; none when the frame carried no payload.
  std::optional<std::uint16_t> close_code;
};

// Reads the server's frames from the bytes of a connection, however they are
// cut: feed() what arrives, then take messages with next() until it gives
// none. Fragmented messages are put together (control frames may come
// between their fragments). Any protocol violation is an error that ends the
// connection; the reader must not be used after it.
class FrameReader {
 public:
  // The largest message (all its fragments together) accepted.
  static constexpr std::uint64_t kDefaultMessageLimit = 16 * 1024 * 1024;

  explicit FrameReader(std::uint64_t message_limit = kDefaultMessageLimit) : limit_(message_limit) {}

  // Adds bytes that arrived. What next() has taken is dropped here, once per
  // feed, rather than frame by frame: many small frames in one read cost one
  // move of the rest. The payload of a text or binary frame goes straight into
  // the message it belongs to (its whole length is reserved once the frame's
  // head has come), so a large message is held once, not once per step.
  void feed(std::string_view bytes);

  // The next message or control frame; none when more bytes are needed. A
  // message is handed out by move: the reader keeps no copy of it.
  // Errors: "reserved bits set without an extension", "masked frame from the
  // server", "unknown opcode {n}", "fragmented control frame", "control frame
  // longer than 125 bytes", "frame length not in its shortest form",
  // "continuation frame outside a message", "new message inside a fragmented
  // message", "message larger than {n} bytes", "text message that is not
  // valid UTF-8", "close frame with a one-byte payload", "close frame with
  // the invalid status code {n}", "close reason that is not valid UTF-8".
  Result<std::optional<Message>> next();

 private:
  std::uint64_t limit_;
  std::string in_;
  // Where the first byte not yet taken by next() sits in in_.
  std::size_t pos_ = 0;
  // The message being put together from fragments, when one is.
  std::optional<Opcode> partial_kind_;
  std::string partial_;
  // Inside the payload of a text or binary frame: its bytes still to come
  // (they go to partial_), and whether the frame ends its message.
  bool in_payload_ = false;
  std::uint64_t payload_left_ = 0;
  bool payload_fin_ = false;
};

}  // namespace ferrows::api::ws
