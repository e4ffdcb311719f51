// The WebSocket pieces without sockets: the handshake key and accept value,
// client frames, and the reader of server frames, every case replayed under
// every way of cutting its bytes.
#include "api/websocket.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace ferrows::test {
namespace {

using api::ws::FrameReader;
using api::ws::Opcode;

// A server frame written by hand: the first byte as given (FIN, RSV bits,
// opcode), the length in its shortest form unless `width` forces one, no mask.
std::string frame(unsigned first, const std::string& payload, int width = 0) {
  // The first byte goes in unchanged, so a case can set FIN, the RSV bits or an unknown opcode
  // directly; the second byte never gets the mask bit, because server frames carry no mask.
  std::string f(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // Shortest form by size: 125 bytes fits the one-byte form, 126 to 65535 take the 16-bit form,
  // and 65536 takes the 64-bit form. A non-zero `width` overrides this so cases can build lengths
  // that are not minimal.
  if (width == 0) width = n < 126 ? 1 : n <= 0xffff ? 2 : 8;
  if (width == 1) {
    // In the one-byte form the second byte is the length itself, with the mask bit clear.
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(width == 2 ? 126 : 127);
    // The length is written big-endian after the 126 or 127 marker. For width 2 the shift runs 8
    // then 0, so 300 becomes 0x01 0x2C. For width 8 the shift runs from 56 down to 0.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  return f + payload;
}
// `fin` sets FIN (0x80) to make a final frame. `more` leaves FIN clear, so further continuation
// frames must follow.
std::string fin(Opcode op, const std::string& payload) { return frame(0x80 | static_cast<unsigned>(op), payload); }
std::string more(Opcode op, const std::string& payload) { return frame(static_cast<unsigned>(op), payload); }
std::string close_payload(unsigned code, const std::string& reason = "") {
  // The status code goes in as two big-endian bytes ahead of the reason, so 4001 becomes 0x0F
  // 0xA1.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// What a reader gives for `pieces` fed one after another: each message as
// "kind:payload" (a close as "close:{code}:{reason}"), then "error: {text}".
std::vector<std::string> read_all(const std::vector<std::string>& pieces, std::uint64_t limit) {
  // A single reader is kept across every feed, so a frame split over pieces must give the same
  // messages as the whole bytes.
  FrameReader reader(limit);
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    reader.feed(piece);
    // Messages are drained after each piece, because one piece can complete several frames.
    for (;;) {
      auto next = reader.next();
      if (!next) {
        // Reading stops at the first error, so in every expected list the error comes last, after
        // the messages read before it.
        out.push_back("error: " + next.error().full_text());
        return out;
      }
      // Success with nothing inside means the buffered bytes do not yet make a whole message. The
      // loop then moves on to the next piece.
      if (!*next) break;
      const api::ws::Message& m = **next;
      switch (m.kind) {
        case Opcode::text: out.push_back("text:" + m.payload); break;
        // Binary messages are recorded only by size, which keeps the expectations for the 64 KiB
        // cases short.
        case Opcode::binary: out.push_back("binary:" + std::to_string(m.payload.size())); break;
        case Opcode::ping: out.push_back("ping:" + m.payload); break;
        case Opcode::pong: out.push_back("pong:" + m.payload); break;
        case Opcode::close:
          // A close with an empty payload has no code, so it is recorded as "close::".
          out.push_back("close:" + (m.close_code ? std::to_string(*m.close_code) : "") + ":" + m.payload);
          break;
        default: out.push_back("other"); break;
      }
    }
  }
  return out;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> expected;
  // The limit applies to a whole reassembled message. The two cases that set it to 10 let 10 bytes
  // pass and reject 12.
  std::uint64_t limit = FrameReader::kDefaultMessageLimit;
};

TEST(WsFrameReader, EveryCaseUnderEveryCut) {
  // "caf" followed by one two-byte UTF-8 character. `substr(0, 4)` keeps only the first byte of
  // that character, so the character is cut between two fragments.
  const std::string caf = "caf\xC3\xA9";
  const std::vector<ReaderCase> cases = {
      {"one of each", fin(Opcode::text, "hello") + fin(Opcode::binary, "\x01\x02") + fin(Opcode::ping, "p-1") +
                          fin(Opcode::pong, "") + fin(Opcode::text, ""),
       {"text:hello", "binary:2", "ping:p-1", "pong:", "text:"}},
      {"fragments with a ping between them",
       more(Opcode::text, "hel") + fin(Opcode::ping, "p") + more(Opcode::continuation, "l") +
           fin(Opcode::continuation, "o"),
       {"ping:p", "text:hello"}},
      {"a character cut between fragments", more(Opcode::text, caf.substr(0, 4)) + fin(Opcode::continuation, "\xA9"),
       {"text:" + caf}},
      {"every length form", fin(Opcode::binary, std::string(125, 'a')) + fin(Opcode::binary, std::string(126, 'b')) +
                                fin(Opcode::binary, std::string(65535, 'c')) +
                                fin(Opcode::binary, std::string(65536, 'd')),
       {"binary:125", "binary:126", "binary:65535", "binary:65536"}},
      {"close with code and reason", fin(Opcode::close, close_payload(4001, "going away")) + fin(Opcode::text, "x"),
       {"close:4001:going away", "text:x"}},
      {"close without payload", fin(Opcode::close, ""), {"close::"}},
      {"a fragmented message up to the limit", more(Opcode::text, "12345") + fin(Opcode::continuation, "67890"),
       {"text:1234567890"}, 10},

      {"text that is not UTF-8", fin(Opcode::text, "ok") + fin(Opcode::text, "caf\xC3"),
       {"text:ok", "error: text message that is not valid UTF-8"}},
      {"reserved bit", frame(0xC1, "x"), {"error: reserved bits set without an extension"}},
      {"masked server frame", std::string("\x81\x81\x01\x02\x03\x04x", 7), {"error: masked frame from the server"}},
      {"unknown opcode", frame(0x83, "x"), {"error: unknown opcode 3"}},
      {"fragmented ping", more(Opcode::ping, "x"), {"error: fragmented control frame"}},
      {"long ping", fin(Opcode::ping, std::string(126, 'p')), {"error: control frame longer than 125 bytes"}},
      {"continuation first", fin(Opcode::continuation, "x"), {"error: continuation frame outside a message"}},
      {"new message inside one", more(Opcode::text, "a") + fin(Opcode::binary, "b"),
       {"error: new message inside a fragmented message"}},
      {"over the limit", more(Opcode::text, "123456") + fin(Opcode::continuation, "789012"),
       {"error: message larger than 10 bytes"}, 10},
      {"16-bit length for a short frame", frame(0x82, "abc", 2), {"error: frame length not in its shortest form"}},
      {"64-bit length for a 16-bit frame", frame(0x82, std::string(300, 'x'), 8),
       {"error: frame length not in its shortest form"}},
      {"close with one byte", fin(Opcode::close, "\x03"), {"error: close frame with a one-byte payload"}},
      {"close with a reserved code", fin(Opcode::close, close_payload(1005)),
       {"error: close frame with the invalid status code 1005"}},
      {"close reason not UTF-8", fin(Opcode::close, close_payload(1000, "\xff")),
       {"error: close reason that is not valid UTF-8"}},
  };
  // Each case runs three ways: all bytes in one feed, one byte per feed, and every split into two
  // pieces.
  for (const auto& c : cases) {
    EXPECT_EQ(read_all({c.bytes}, c.limit), c.expected) << c.name << ", whole";
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(read_all(bytes, c.limit), c.expected) << c.name << ", byte by byte";
    // Every cut into two pieces (the long cases at a few hundred points).
    const std::size_t step = c.bytes.size() > 600 ? c.bytes.size() / 300 : 1;
    for (std::size_t cut = 1; cut < c.bytes.size(); cut += step) {
      // ASSERT ends the test at the first failing cut, rather than repeating the same failure for
      // hundreds of cuts.
      ASSERT_EQ(read_all({c.bytes.substr(0, cut), c.bytes.substr(cut)}, c.limit), c.expected)
          << c.name << ", cut at " << cut;
    }
  }
}

TEST(WsFrameReader, HalfAFrameIsNoMessageYet) {
  FrameReader reader;
  const std::string bytes = fin(Opcode::text, "hello");
  // The frame is 7 bytes (2 of header, 5 of payload). The first 4 bytes hold the header and "he".
  reader.feed(bytes.substr(0, 4));
  auto first = reader.next();
  ASSERT_TRUE(first);
  // Outer success with an empty inner value means no message yet, not an error.
  EXPECT_FALSE(*first);
  reader.feed(bytes.substr(4));
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, "hello");
}

// ---------------------------------------------------------------- client side

TEST(WsHandshake, KeysAreSixteenFreshBytesAndTheAcceptFollowsTheRfc) {
  // The worked example of RFC 6455 section 1.3.
  EXPECT_EQ(api::ws::accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::set<std::string> keys;
  // Each of 500 keys must decode as standard base64 to exactly 16 bytes, and no two keys may be
  // the same.
  for (int i = 0; i < 500; ++i) {
    const std::string key = api::ws::new_key();
    // The buffer is twice the expected size, so a longer key still decodes and then fails the
    // length check instead of the decode.
    unsigned char raw[32];
    std::size_t n = 0;
    ASSERT_EQ(sodium_base642bin(raw, sizeof raw, key.data(), key.size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0)
        << key;
    EXPECT_EQ(n, 16u) << key;
    keys.insert(key);
  }
  // The set drops duplicates, so a size of 500 shows that no key repeated.
  EXPECT_EQ(keys.size(), 500u);
}

TEST(WsHandshake, TheAcceptCheckFailsClosed) {
  const std::string expected = api::ws::accept_for("dGhlIHNhbXBsZSBub25jZQ==");
  struct Case {
    std::string expected, answered;
    bool matches;
  };
  const std::vector<Case> cases = {
      {expected, expected, true},
      {expected, "", false},
      {expected, expected + " ", false},
      // A digest that could not be computed matches nothing, not even an
      // answer without the header.
      {"", "", false},
      {"", expected, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::ws::accept_matches(c.expected, c.answered), c.matches) << c.expected << " / " << c.answered;
  }
}

TEST(WsClientFrame, MaskedWithTheGivenKeyInEveryLengthForm) {
  const api::ws::Mask mask{0x11, 0x22, 0x33, 0x44};
  struct Case {
    std::size_t length;
    std::string head;  // the bytes before the mask
  };
  // 0x89 is FIN plus ping. The second byte is the mask bit 0x80 plus the length marker: 125 gives
  // 0xFD; 126 gives 0xFE then 0x00 0x7E; 65536 gives 0xFF then eight big-endian bytes.
  const std::vector<Case> cases = {
      {0, std::string("\x89\x80", 2)},
      {125, std::string("\x89\xFD", 2)},
      {126, std::string("\x89\xFE\x00\x7E", 4)},
      {65536, std::string("\x89\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.length, 'z');
    const std::string f = api::ws::client_frame(Opcode::ping, payload, mask);
    // The size is the header plus 4 mask bytes plus the payload, so the frame holds no other
    // bytes.
    ASSERT_EQ(f.size(), c.head.size() + 4 + c.length) << c.length;
    EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.length;
    EXPECT_EQ(f.substr(c.head.size(), 4), "\x11\x22\x33\x44") << c.length;
    std::string unmasked = f.substr(c.head.size() + 4);
    // XOR with `mask[i % 4]` undoes the masking, since applying the same XOR twice gives back the
    // original byte.
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i % 4]);
    EXPECT_EQ(unmasked, payload) << c.length;
  }
}

}  // namespace
}  // namespace ferrows::test
