#pragma once
// The message a starting instance sends to the running one over the private
// socket, and its one-byte answer.
//
// A connection carries one message: one frame per link, each a 4-byte
// little-endian unsigned length (1 to 8192) followed by that many bytes of
// link text; the sender then shuts down its sending side. The message holds
// 1 to 16 frames. The receiver reads to the end of the stream and accepts the
// message only whole: a length of 0 or above 8192 (refused as soon as its
// four bytes are in, before any of the body is read), a stream that ends
// inside a frame, a 17th frame, an empty message or a link that is not an
// absolute URL refuses all of it. An accepted message is answered with the
// one byte 0x06 before the receiver closes; a refused one is closed without
// an answer, so the sender knows its links were not taken and handles them
// itself.
//
// MessageReader is the receiving side without I/O; encode_message the
// sending side. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ferrows::deep_link {

inline constexpr unsigned char kAccepted = 0x06;

// The frames of `links` (each 1 to 8192 bytes; at most 16 of them).
std::string encode_message(const std::vector<std::string>& links);

class MessageReader {
 public:
  // Takes the next bytes of the stream. False once the message is refused
  // (error() says why); the rest of the stream need not be read.
  bool feed(std::string_view bytes);
  // The end of the stream: the links, in order, or why the message is refused.
  std::expected<std::vector<std::string>, std::string> finish();
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string why);

  std::string pending_;  // the length bytes, or the body, of the current frame
  std::uint32_t body_ = 0;  // the current frame's length once its header is in
  bool in_body_ = false;
  std::vector<std::string> links_;
  std::string error_;
};

}  // namespace ferrows::deep_link
