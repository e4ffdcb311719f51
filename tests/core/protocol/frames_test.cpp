/*
 * Tests control-channel framing over real loopback TCP: a frame is an 8-byte little-endian signed
 * length then a JSON body; read_message reads and decodes one frame, write_frame encodes and sends
 * one, and control_reader_task loops read_message into a bounded MessageChannel. Loopback puts
 * both socket ends in one io_context, a helper thread writes the peer side while coroutines read
 * the client side, and run_until_idle stops tests where the task is blocked. Cases cover size
 * limits, end-of-stream kinds, segmentation, transport errors, back-pressure, cancellation and a
 * seeded fuzz run.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "protocol/frames.hpp"

namespace ferrows::protocol {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The length field as the peer writes it, by hand.
std::string length_bytes(std::int64_t n) {
  std::string out(8, '\0');
  // Byte i holds bits 8i to 8i+7, lowest first, and the cast to unsigned gives two's complement
  // for negatives: -1 becomes eight 0xff bytes, which the reader reports as size -1.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  return out;
}
std::string frame_of(const std::string& body) { return length_bytes(static_cast<std::int64_t>(body.size())) + body; }

const std::string kPing = R"({"Type":"Ping","Payload":{"TimestampNs":7}})";

// A connected pair of loopback sockets; `peer` plays the server.
struct Loopback {
  asio::io_context ioc;
  tcp::socket client{ioc};
  tcp::socket peer{ioc};

  // Port 0 lets the system choose a free port; the blocking connect returns before accept because
  // the handshake completes into the listen queue.
  Loopback() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    peer.set_option(tcp::no_delay(true));
  }

  // Runs `work` on the io_context until it completes.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    // The completion handler rethrows into ioc.run, so a coroutine exception fails the test at the
    // run call rather than being lost.
    asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ioc.restart();
    ioc.run();
    return std::move(*out);
  }

  // The peer writes `bytes` (in the given pieces) and then, if asked, ends its side.
  std::thread send(std::vector<std::string> pieces, bool end = true) {
    return std::thread([this, pieces = std::move(pieces), end] {
      for (const auto& p : pieces) {
        asio::write(peer, asio::buffer(p));
        // The pause gives each piece a chance to arrive as its own segment; it is skipped when
        // there is only one piece.
        if (pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate segments
      }
      // shutdown_send gives the reader an orderly end of stream rather than a reset.
      if (end) peer.shutdown(tcp::socket::shutdown_send);
    });
  }

  ReaderResult read_after(std::vector<std::string> pieces, bool end = true) {
    std::thread writer = send(std::move(pieces), end);
    ReaderResult r = run(read_message(client));
    writer.join();
    return r;
  }
};

std::string outcome(const ReaderResult& r) {
  if (!r) return r.error().full_text();
  return "message " + debug_text(*r);
}

// A length of exactly 10485760 is accepted and one more is refused from the length alone, with
// only "{}" after it; zero and negatives are invalid sizes. Ending inside the length gives
// "unexpected end of file", ending inside the body "early eof", both of kind unexpected_eof; the
// other failures here are kind other.
TEST(ControlFrames, LengthFieldAndEndOfStreamCases) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string expected;
    ErrorKind kind = ErrorKind::other;
  };
  // Spaces after the JSON pad the body to exactly the maximum and are accepted by the decoder.
  std::string biggest = kPing + std::string(10485760 - kPing.size(), ' ');
  const std::vector<Case> cases = {
      {"largest body", {frame_of(biggest)}, "message Ping(Ping { timestamp_ns: 7 })"},
      {"one above the maximum", {length_bytes(10485761) + "{}"}, "message size 10485761 exceeds maximum 10485760"},
      {"zero", {length_bytes(0)}, "invalid message size: 0"},
      {"all ones", {std::string(8, '\xff')}, "invalid message size: -1"},
      {"negative", {length_bytes(-10485760)}, "invalid message size: -10485760"},
      {"five length bytes", {length_bytes(5).substr(0, 5)}, "unexpected end of file", ErrorKind::unexpected_eof},
      {"nothing", {}, "unexpected end of file", ErrorKind::unexpected_eof},
      {"one byte short", {frame_of(kPing).substr(0, 8 + kPing.size() - 1)}, "early eof", ErrorKind::unexpected_eof},
      {"body not a message", {frame_of(R"({"Type":"Ping"})")}, "missing field `Payload` at line 1 column 15"},
      {"split into many segments",
       {frame_of(kPing).substr(0, 3), frame_of(kPing).substr(3, 6), frame_of(kPing).substr(9, 10),
        frame_of(kPing).substr(19)},
       "message Ping(Ping { timestamp_ns: 7 })"},
  };
  for (const auto& c : cases) {
    Loopback net;
    ReaderResult r = net.read_after(c.pieces);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
  }
}

asio::awaitable<std::vector<std::string>> read_three(tcp::socket& s) {
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) out.push_back(outcome(co_await read_message(s)));
  co_return out;
}

// Bytes past the first frame are kept for the next message, not dropped.
TEST(ControlFrames, TwoFramesInOneWriteAreTwoMessages) {
  Loopback net;
  std::thread writer = net.send({frame_of(kPing) + frame_of(R"({"Type":"Pong","Payload":{"TimestampNs":8}})")});
  std::vector<std::string> results = net.run(read_three(net.client));
  writer.join();
  EXPECT_EQ(results, (std::vector<std::string>{"message Ping(Ping { timestamp_ns: 7 })",
                                               "message Pong(Pong { timestamp_ns: 8 })", "unexpected end of file"}));
}

TEST(ControlFrames, TransportErrorIsReturnedUnchanged) {
  Loopback net;
  // Linger on with a zero timeout makes close send a reset instead of an orderly end, so the read
  // fails with kind io and text that is exactly the system's connection-reset message.
  net.peer.set_option(asio::socket_base::linger(true, 0));
  net.peer.close();  // a reset, not an orderly end
  ReaderResult r = net.run(read_message(net.client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_EQ(r.error().full_text(), asio::error::make_error_code(asio::error::connection_reset).message());
}

// The length counts bytes of the UTF-8 body, not characters, and encode_message yields exactly the
// bytes write_frame sends after the length.
TEST(ControlFrames, WrittenLengthCountsBytesAndTheFrameReadsBack) {
  Loopback net;
  const StopFerrow message{"https://\xc3\xa9t\xc3\xa9.example", "r\xe2\x82\xac"};
  Result<void> written = net.run(write_frame(net.peer, message));
  ASSERT_TRUE(written) << written.error().full_text();

  std::string head(8, '\0');
  asio::read(net.client, asio::buffer(head));
  const std::string body = *encode_message(message);
  EXPECT_EQ(head, length_bytes(static_cast<std::int64_t>(body.size())));
  const auto characters = std::count_if(body.begin(), body.end(), [](char c) { return (c & 0xC0) != 0x80; });
  EXPECT_EQ(body.size(), static_cast<std::size_t>(characters) + 4);  // é, é and € take 2, 2 and 3 bytes
  std::string rest(body.size(), '\0');
  asio::read(net.client, asio::buffer(rest));
  EXPECT_EQ(rest, body);

  // And the reading side takes the frame back whole.
  ASSERT_TRUE(net.run(write_frame(net.peer, message)));
  ReaderResult back = net.run(read_message(net.client));
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, ControlMessage(message));
}

TEST(ControlFrames, EncodingFailureWritesNothing) {
  Loopback net;
  // A text field that is not valid UTF-8 makes encoding fail; since the next read yields the later
  // Ping cleanly, the failed write put no length bytes on the wire.
  Result<void> written = net.run(write_frame(net.peer, StopFerrow{"\xff", "r"}));
  ASSERT_FALSE(written);
  ASSERT_TRUE(net.run(write_frame(net.peer, Ping{7})));
  EXPECT_EQ(outcome(net.run(read_message(net.client))), "message Ping(Ping { timestamp_ns: 7 })");
}

// Unread bytes waiting in a socket's receive buffer.
int unread_bytes(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// poll runs ready handlers without blocking; looping until a pass runs none returns once every
// task waits on I/O or channel space.
void run_until_idle(asio::io_context& ioc) {
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

TEST(ControlReaderTask, HoldsAtMost32ResultsAndStopsWhenTheChannelCloses) {
  Loopback net;
  std::string frames;
  for (int i = 0; i < 40; ++i) frames += frame_of(kPing);
  asio::write(net.peer, asio::buffer(frames));
  const int fd = net.client.native_handle();

  auto channel = std::make_shared<MessageChannel>(kMessageChannelSize);
  bool ended = false;
  asio::co_spawn(net.ioc, control_reader_task(std::move(net.client), channel), [&](std::exception_ptr) { ended = true; });
  run_until_idle(net.ioc);

  // 32 results wait in the channel and one more in the task; the rest is still unread.
  const int frame_size = static_cast<int>(frame_of(kPing).size());
  // 40 frames less the 33 read leaves 7 frames in the socket.
  EXPECT_EQ(unread_bytes(fd), 7 * frame_size);
  EXPECT_FALSE(ended);

  // Taking one result lets exactly one more frame in.
  {
    auto taken = channel->try_receive();
    ASSERT_TRUE(taken && taken->item);
    EXPECT_TRUE(*taken->item);
  }
  run_until_idle(net.ioc);
  // The held result moves into the freed slot and the task reads exactly one more frame before
  // blocking again, leaving 6.
  EXPECT_EQ(unread_bytes(fd), 6 * frame_size);

  // The session going away ends the task at its send.
  channel->close();
  run_until_idle(net.ioc);
  EXPECT_TRUE(ended);
}

// The task is parked in a read; terminal cancellation ends it with an exception in the completion
// handler, and the channel is closed on the way out so receivers see the end.
TEST(ControlReaderTask, AbortEndsTheTaskWithCancellationAndClosesTheChannel) {
  Loopback net;
  auto channel = std::make_shared<MessageChannel>(kMessageChannelSize);
  asio::cancellation_signal abort;
  bool ended = false;
  std::exception_ptr failure;
  asio::co_spawn(net.ioc, control_reader_task(std::move(net.client), channel),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   failure = e;
                 }));
  run_until_idle(net.ioc);  // waiting for a frame that never comes
  EXPECT_FALSE(ended);

  abort.emit(asio::cancellation_type::terminal);
  run_until_idle(net.ioc);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(failure);  // cancellation ends the task as an exception, not as a delivered error
  EXPECT_FALSE(channel->is_open());
}

// Each ending, a decode error, a clean end of stream or a zero size, goes into the channel as one
// last item after the good messages, and only then is the channel closed.
TEST(ControlReaderTask, DeliversTheEndingErrorBeforeTheChannelCloses) {
  struct Case {
    std::string tail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {frame_of(R"({"Type":"Nope","Payload":{}})"), "unsupported message type: Nope"},
      {"", "unexpected end of file"},
      {length_bytes(0), "invalid message size: 0"},
  };
  for (const auto& c : cases) {
    Loopback net;
    asio::write(net.peer, asio::buffer(frame_of(kPing) + frame_of(kPing) + c.tail));
    // Everything is written and the peer's side ended before the task starts, so one idle run
    // reads to the end.
    net.peer.shutdown(tcp::socket::shutdown_send);

    auto channel = std::make_shared<MessageChannel>(kMessageChannelSize);
    bool ended = false;
    asio::co_spawn(net.ioc, control_reader_task(std::move(net.client), channel),
                   [&](std::exception_ptr) { ended = true; });
    // The task reads to the error, delivers it and closes the channel.
    run_until_idle(net.ioc);

    std::vector<std::string> received;
    while (auto taken = channel->try_receive()) {
      if (!taken->item) break;  // closed and drained
      received.push_back(outcome(*taken->item));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"message Ping(Ping { timestamp_ns: 7 })",
                                                  "message Ping(Ping { timestamp_ns: 7 })", c.error}))
        << c.error;

    EXPECT_TRUE(ended);
    EXPECT_FALSE(channel->is_open());
  }
}

// A fixed seed makes failures repeatable; the property checked is that each input ends in a
// message or an error with non-empty text.
TEST(ControlFramesFuzz, RandomAndTruncatedFramesGiveAMessageOrAnError) {
  std::mt19937 rng(20261214);
  // Uniform over 0 to n-1; n must be positive, which the callers keep by checking s.empty() or
  // adding 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> bodies = {
      kPing,
      R"({"Type":"ReqFerrow","Payload":{"ReqId":"r","Protocol":"p","Hostname":"h","Subdomain":"s","HttpAuth":"","RemotePort":80}})",
      R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3","ClientId":"c","Error":"","Features":["a"]}})",
      R"({"Type":"WorkspaceEvent","Payload":{"Kind":"k","Payload":{"a":[1,2.5,null,{"b":"\u00e9"}]},"TeamID":"t","TsMs":1}})",
  };
  // JSON punctuation, digits and letters from keywords and field names, plus one control byte and
  // two non-ASCII bytes.
  const std::string alphabet = "{}[]\",:\\ 0123456789.eE-+tfnulrsaPyTpe\x01\xff\xc3";

  auto mutate = [&](std::string s) {
    // One to four edits, each a byte replaced, one to three bytes erased (erase stops at the end),
    // or a byte inserted anywhere including the end.
    for (std::size_t k = 1 + pick(4); k > 0 && !s.empty(); --k) {
      switch (pick(3)) {
        case 0: s[pick(s.size())] = alphabet[pick(alphabet.size())]; break;
        case 1: s.erase(pick(s.size()), 1 + pick(3)); break;
        default: s.insert(pick(s.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
      }
    }
    return s;
  };

  // The decoder alone, many times.
  for (int i = 0; i < 20000; ++i) {
    std::string body = mutate(bodies[pick(bodies.size())]);
    auto m = decode_message(body);
    if (!m) {
      EXPECT_FALSE(m.error().full_text().empty()) << body;
    }
  }

  // Whole frames through real sockets: random bytes, truncated and corrupted frames.
  for (int i = 0; i < 1500; ++i) {
    std::string bytes;
    // Four shapes: up to 39 random bytes, a valid frame cut to a random length from 0 to full, a
    // frame with a mutated body, and a length from -20 to 279 that rarely matches the mutated body
    // after it.
    switch (pick(4)) {
      case 0:
        for (std::size_t k = pick(40); k > 0; --k) bytes += static_cast<char>(pick(256));
        break;
      case 1: bytes = frame_of(bodies[pick(bodies.size())]); bytes.resize(pick(bytes.size() + 1)); break;
      case 2: bytes = frame_of(mutate(bodies[pick(bodies.size())])); break;
      default: bytes = length_bytes(static_cast<std::int64_t>(pick(300)) - 20) + mutate(bodies[pick(bodies.size())]);
    }
    Loopback net;
    asio::write(net.peer, asio::buffer(bytes));
    net.peer.shutdown(tcp::socket::shutdown_send);
    ReaderResult r = net.run(read_message(net.client));
    if (!r) {
      EXPECT_FALSE(r.error().full_text().empty());
    }
  }
}

}  // namespace
}  // namespace ferrows::protocol
