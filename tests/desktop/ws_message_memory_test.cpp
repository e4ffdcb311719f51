// How many copies of one large message a live subscription holds at once.
// This program counts its own heap: every operator new and delete goes
// through the counters below, which keep the bytes in use and their peak.
// A 16 MiB message (the largest the reader takes) is fed to the frame reader
// alone, and sent by a loopback server to a whole subscription connection
// whose sink drops each event once it has it.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "api/subscription.hpp"
#include "api/websocket.hpp"
#include "async_test.hpp"
#include "fake_events.hpp"

namespace {

std::atomic<std::int64_t> heap_in_use{0};
std::atomic<std::int64_t> heap_peak{0};

void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = heap_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using api::ws::FrameReader;

constexpr std::size_t kMessage = FrameReader::kDefaultMessageLimit;

// The most heap in use above what was in use when it was made.
class PeakHeap {
 public:
  PeakHeap() : base_(heap_in_use.load()) { heap_peak = base_; }
  double in_messages() const { return static_cast<double>(heap_peak.load() - base_) / kMessage; }

 private:
  std::int64_t base_;
};

// A text message of `size` bytes as the server sends it: `frames` frames
// (FIN on the last), unmasked, lengths in their shortest form. The payload is
// a JSON object, so its event escapes a few quotes.
std::string server_frames(std::size_t size, std::size_t frames) {
  std::string payload = R"({"id":"big","pad":")";
  payload.append(size - payload.size() - 2, 'x');
  payload += "\"}";
  std::string out;
  const std::size_t part = size / frames;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = i + 1 == frames ? size - part * i : part;
    out += static_cast<char>((i + 1 == frames ? 0x80 : 0x00) | (i == 0 ? 0x1 : 0x0));
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t(n) >> shift) & 0xff);
    out.append(payload, part * i, n);
  }
  return out;
}

TEST(WsMessageMemory, TheReaderHoldsAMessageOnceWhileItArrives) {
  struct Case {
    const char* name;
    std::size_t frames;
    double bound;  // in message sizes
  };
  // Fragments grow the message by doubling, so one old and one new buffer
  // may live at once for a moment.
  const std::vector<Case> cases = {{"one frame", 1, 1.1}, {"four fragments", 4, 2.0}};
  for (const auto& c : cases) {
    const std::string bytes = server_frames(kMessage, c.frames);
    std::size_t got = 0;
    PeakHeap peak;
    {
      FrameReader reader;
      // As a socket brings them: 16 KiB at a time.
      for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) {
        reader.feed(std::string_view(bytes).substr(at, 16 * 1024));
        for (;;) {
          auto next = reader.next();
          ASSERT_TRUE(next) << c.name << ": " << next.error().full_text();
          if (!*next) break;
          got = (*next)->payload.size();
        }
      }
    }
    EXPECT_EQ(got, kMessage) << c.name;
    EXPECT_LE(peak.in_messages(), c.bound) << c.name;
  }
}

// Answers one WebSocket upgrade by hand (RFC 6455) and sends frames made
// before the count starts, then a close; its thread ends when the client goes.
class OneMessageServer {
 public:
  explicit OneMessageServer(std::string frames) : frames_(std::move(frames)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OneMessageServer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/v1/teams/t/events";
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n", ec);
    if (ec) return;
    std::istringstream lines(std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data())));
    std::string key;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Sec-WebSocket-Key: ")) key = line.substr(19, line.find('\r') - 19);
    }
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + websocket_accept_for(key) + "\r\nSec-WebSocket-Protocol: ferows-v1\r\n\r\n";
    asio::write(s, asio::buffer(answer), ec);
    asio::write(s, asio::buffer(frames_), ec);
    asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);  // close 1000
    char sink[4096];
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }

  std::string frames_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

TEST(WsMessageMemory, ASubscriptionHoldsAtMostThreeCopiesOfAMessage) {
  OneMessageServer server(server_frames(kMessage, 1));
  std::vector<std::size_t> sizes;
  const std::string url = server.url();
  const api::EventSink sink = [&](std::string payload, api::Delivered delivered) {
    sizes.push_back(payload.size());
    delivered();
  };
  const api::SubscriptionOptions options;
  api::ConnectionEnd end;
  PeakHeap peak;
  run_async([&]() -> asio::awaitable<void> {
    end = co_await api::ws_subscription_client(url, "tok", "inspector-event", sink, options);
  });
  const double held = peak.in_messages();
  ASSERT_TRUE(end.clean()) << end.error->full_text();
  // The marker, then the message as a JSON string: two quotes around it and
  // a backslash before each of its eight quotes.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], kMessage + 2 + 8);
  EXPECT_LE(held, 3.0);
}

}  // namespace
}  // namespace ferrows::test
