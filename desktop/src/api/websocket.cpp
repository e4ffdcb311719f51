/*
 * Implements the client side of the WebSocket protocol without doing any I/O: the handshake key
 * and its expected accept value, masked client frames, and a reader for the server's frames.
 * FrameReader keeps its unread bytes in in_, with pos_ marking how far next() has consumed; feed()
 * compacts that consumed prefix and appends new bytes. next() parses frame heads from pos_ onward.
 * For a text or binary frame it switches into payload mode, streaming bytes into partial_ until
 * payload_left_ reaches zero. Control frames are returned only once their whole payload has
 * arrived, and close frames are checked by close_message.
 */
#include "api/websocket.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace ferrows::api::ws {
namespace {

// The local static runs sodium_init once, and that initialisation is thread-safe. If it failed,
// every later call throws instead of producing bytes.
void random_fill(void* out, std::size_t n) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("the random source could not be initialised");
  randombytes_buf(out, n);
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  // The encoded length includes a terminating NUL, so 16 bytes give 25 here and 24 characters
  // after the resize below.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Control opcodes (close 0x8, ping 0x9, pong 0xA) are exactly those with bit 0x8 set.
bool is_control(Opcode op) { return (static_cast<unsigned>(op) & 0x8) != 0; }

// Opcodes 0x3 to 0x7 and 0xB to 0xF are reserved and are rejected by the reader.
bool is_known(unsigned op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// The codes an endpoint may put in a close frame (RFC 6455 section 7.4).
bool is_sendable_close_code(std::uint16_t code) {
  // This leaves out 1004 to 1006, 1015 to 2999, codes below 1000 and codes from 5000 up.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

Result<Message> close_message(std::string payload) {
  Message m;
  m.kind = Opcode::close;
  // An empty payload gives a close message with no close_code and an empty reason.
  if (payload.empty()) return m;
  if (payload.size() == 1) return fail("close frame with a one-byte payload");
  // The code is big-endian; the bytes 0x03 0xE8 give 1000.
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  if (!is_sendable_close_code(code)) return fail(fmt::format("close frame with the invalid status code {}", code));
  m.close_code = code;
  m.payload = payload.substr(2);
  if (!text::is_valid_utf8(m.payload)) return fail("close reason that is not valid UTF-8");
  return m;
}

}  // namespace

std::string new_key() {
  unsigned char raw[16];
  random_fill(raw, sizeof raw);
  return base64(raw, sizeof raw);
}

std::string accept_for(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) != 1) return {};
  return base64(digest, n);
}

bool accept_matches(std::string_view expected, std::string_view answered) {
  return !expected.empty() && answered == expected;
}

Mask new_mask() {
  Mask m;
  random_fill(m.data(), m.size());
  return m;
}

std::string client_frame(Opcode opcode, std::string_view payload, const Mask& mask) {
  std::string f;
  // Fourteen bytes covers the worst-case overhead: two head bytes, eight extended-length bytes and
  // four mask bytes.
  f.reserve(payload.size() + 14);
  f += static_cast<char>(0x80 | static_cast<unsigned>(opcode));
  const std::uint64_t n = payload.size();
  // The 0x80 bit marks the frame as masked. A length of 300 is written as 0xFE, 0x01, 0x2C (the
  // 126 marker, then two big-endian bytes).
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  for (std::uint8_t b : mask) f += static_cast<char>(b);
  // Payload byte i is XORed with mask byte i % 4.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

void FrameReader::feed(std::string_view bytes) {
  if (pos_ != 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  // Payload bytes with nothing before them go to their message at once.
  if (in_payload_ && in_.empty()) {
    // Bytes past the payload's end stay in in_ for next() to parse as the next head. Even when
    // payload_left_ drops to zero here, next() must still run to complete the frame.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
    partial_.append(bytes.substr(0, take));
    payload_left_ -= take;
    bytes.remove_prefix(take);
  }
  in_.append(bytes);
}

Result<std::optional<Message>> FrameReader::next() {
  for (;;) {
    const std::string_view in = std::string_view(in_).substr(pos_);
    if (in_payload_) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, in.size()));
      partial_.append(in.substr(0, take));
      pos_ += take;
      payload_left_ -= take;
      // A partial payload yields nothing yet; the reader stays in payload mode across calls.
      if (payload_left_ != 0) return std::nullopt;
      in_payload_ = false;
      // A non-final fragment keeps partial_ and moves on to the next frame's head.
      if (!payload_fin_) continue;
      Message m{*partial_kind_, std::move(partial_), std::nullopt};
      partial_kind_.reset();
      // Reassigning leaves partial_ empty in a known state for the next message.
      partial_ = std::string();
      // UTF-8 is checked only on the whole message, because fragment boundaries may split a
      // character.
      if (m.kind == Opcode::text && !text::is_valid_utf8(m.payload)) {
        return fail("text message that is not valid UTF-8");
      }
      return std::optional<Message>(std::move(m));
    }
    if (in.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned op = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return fail("reserved bits set without an extension");
    if ((b1 & 0x80) != 0) return fail("masked frame from the server");
    if (!is_known(op)) return fail(fmt::format("unknown opcode {}", op));
    const auto opcode = static_cast<Opcode>(op);

    std::uint64_t length = b1 & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t width = length == 126 ? 2 : 8;
      if (in.size() < 2 + width) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < width; ++i) length = length << 8 | static_cast<unsigned char>(in[2 + i]);
      head += width;
      // A two-byte length below 126 fails, as does an eight-byte length of 65535 or less, or one
      // with the top bit set.
      const bool shortest = width == 2 ? length >= 126 : (length > 0xffff && length >> 63 == 0);
      if (!shortest) return fail("frame length not in its shortest form");
    }
    if (!is_control(opcode)) {
      if (opcode == Opcode::continuation && !partial_kind_) return fail("continuation frame outside a message");
      if (opcode != Opcode::continuation && partial_kind_) return fail("new message inside a fragmented message");
      // Because length stays below 2^63 and partial_ never exceeds limit_, this sum cannot wrap.
      if (partial_.size() + length > limit_) return fail(fmt::format("message larger than {} bytes", limit_));
      if (opcode != Opcode::continuation) partial_kind_ = opcode;
      // Room for the whole frame at once (doubling for many small
      // fragments), so the message is never moved while it grows.
      const std::size_t needed = partial_.size() + static_cast<std::size_t>(length);
      if (needed > partial_.capacity()) {
        // Reserves at least the frame's end, or double the capacity capped at limit_, whichever is
        // larger.
        partial_.reserve(std::max(needed, std::min<std::size_t>(2 * partial_.capacity(), limit_)));
      }
      pos_ += head;
      in_payload_ = true;
      payload_left_ = length;
      payload_fin_ = fin;
      continue;
    }

    if (!fin) return fail("fragmented control frame");
    if (length > 125) return fail("control frame longer than 125 bytes");
    // A control payload of up to 125 bytes is returned only once it has fully arrived.
    if (in.size() - head < length) return std::nullopt;
    std::string payload(in.substr(head, static_cast<std::size_t>(length)));
    pos_ += head + static_cast<std::size_t>(length);
    if (opcode == Opcode::close) {
      auto m = close_message(std::move(payload));
      if (!m) return fail(std::move(m.error()));
      return std::optional<Message>(std::move(*m));
    }
    return std::optional<Message>(Message{opcode, std::move(payload), std::nullopt});
  }
}

}  // namespace ferrows::api::ws
