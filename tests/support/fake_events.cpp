/*
 * Serves the client side of WebSocket tests from hand-built bytes. serve() takes the next script
 * from the shared State (recording the upgrade), writes the upgrade answer, registers a Session,
 * then runs read_client and write_server in parallel until either ends. read_client unmasks and
 * logs every client frame into State; write_server plays the script's steps and then relays text
 * that push_text() posts to each open Session. State is shared with the test thread under one
 * mutex, and its condition variable wakes wait_until() on every recorded change.
 */
#include "fake_events.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ferrows::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// SHA-1 gives 20 bytes; base64 turns them into 28 characters, the value the client must find in
// Sec-WebSocket-Accept.
std::string websocket_accept_for(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 4 * ((20 + 2) / 3) + 1 = 29: the 28 base64 characters plus the NUL EVP_EncodeBlock writes.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  // n counts the characters without the NUL, so the returned string is exactly 28 long.
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

namespace {

// One open connection as push_text() reaches it: an outbox and a timer that
// wakes its writer, both touched only on the connection's executor.
struct Session {
  // Lives as long as its serve() coroutine and the push_text() handlers posted to it, through
  // shared ownership.
  explicit Session(asio::any_io_executor ex) : executor(ex), wake(ex) {}
  asio::any_io_executor executor;
  std::deque<std::string> outbox;
  asio::steady_timer wake;
};

// A server frame: FIN set, never masked.
std::string frame(unsigned opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // Length under 126 fits the 7-bit field: a 5-byte payload gives the bytes 0x81 0x05 for text.
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    // 126 announces a 2-byte big-endian length: 300 bytes gives 126, 0x01, 0x2C.
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    // 127 announces an 8-byte big-endian length, used from 65536 bytes up.
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  f += payload;
  return f;
}

// Only the status line of a refused upgrade uses this; any unlisted status still gets a phrase so
// the line stays well formed.
std::string reason_phrase(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Whatever";
  }
}

}  // namespace

// Shared by the test thread and the serving thread; the mutex guards every member but flooded, and
// each recorded change notifies changed.
struct FakeEvents::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<EventsScript> queued;
  EventsScript fallback;
  std::vector<RecordedRequest> handshakes;
  std::vector<std::string> received;
  std::vector<std::string> masks;
  std::list<std::shared_ptr<Session>> open;
  // Atomic because write_server counts on the serving thread without taking the mutex.
  std::atomic<std::size_t> flooded{0};

  // The handshake is recorded before a script is picked, so refused and unanswered upgrades appear
  // too; a queued script plays once, while the fallback is copied and plays again for every later
  // connection.
  EventsScript next_script(const RecordedRequest& upgrade) {
    std::lock_guard lock(mutex);
    handshakes.push_back(upgrade);
    changed.notify_all();
    if (queued.empty()) return fallback;
    EventsScript s = std::move(queued.front());
    queued.pop_front();
    return s;
  }
  // received and masks grow together, so entry i of masks() belongs to entry i of received().
  void note(std::string what, std::string mask) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(what));
    masks.push_back(std::move(mask));
    changed.notify_all();
  }
};

FakeEvents::FakeEvents() : state_(std::make_shared<State>()) {}
FakeEvents::~FakeEvents() = default;

void FakeEvents::queue(EventsScript script) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(script));
}

void FakeEvents::set_fallback(EventsScript script) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(script);
}

// Each Session's outbox and timer are touched only on its executor, so the text is posted there;
// cancelling the timer wakes a writer parked in write_server. Connections opened later never get
// this text.
void FakeEvents::push_text(std::string text) {
  std::lock_guard lock(state_->mutex);
  for (const auto& s : state_->open) {
    asio::post(s->executor, [s, text] {
      s->outbox.push_back(text);
      s->wake.cancel();
    });
  }
}

std::vector<RecordedRequest> FakeEvents::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<std::string> FakeEvents::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> FakeEvents::masks() const {
  std::lock_guard lock(state_->mutex);
  return state_->masks;
}

std::size_t FakeEvents::flooded() const { return state_->flooded.load(); }

// i = 12, size = 8 gives "12:fffff"; when size is shorter than the number and colon, the prefix is
// kept whole and the message is longer than size.
std::string flood_message(std::size_t i, std::size_t size) {
  std::string m = std::to_string(i) + ":";
  if (m.size() < size) m.append(size - m.size(), 'f');
  return m;
}

int FakeEvents::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

// The lock is released around ready() because ready calls accessors that lock the same
// non-recursive mutex. Spurious wakeups just loop back to another check; at the deadline ready()
// decides once more.
bool FakeEvents::wait_until(const std::function<bool(const FakeEvents&)>& ready,
                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    lock.unlock();
    if (ready(*this)) return true;
    lock.lock();
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return ready(*this);
    }
  }
}

namespace {

// Reads exactly `n` bytes, taking them from `pending` first.
template <class Stream>
asio::awaitable<bool> read_exact(Stream& s, std::string& pending, std::size_t n, std::string& out) {
  // pending carries bytes read past earlier frames, and the HTTP leftover at the start; any read
  // error, including end of stream, gives false.
  char buf[4096];
  while (pending.size() < n) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    pending.append(buf, got);
  }
  out = pending.substr(0, n);
  pending.erase(0, n);
  co_return true;
}

// The client's frames until its connection ends. Client frames are masked.
template <class Stream>
asio::awaitable<void> read_client(Stream& s, std::string pending, FakeEvents::State& st) {
  for (;;) {
    std::string head, ext, mask, payload;
    if (!co_await read_exact(s, pending, 2, head)) co_return;
    const unsigned opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    // 126 means a 2-byte extended length follows, 127 an 8-byte one, both big-endian: ext bytes
    // 0x01 0x00 give 256.
    std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    if (len >= 126) {
      const std::size_t width = len == 126 ? 2 : 8;
      if (!co_await read_exact(s, pending, width, ext)) co_return;
      len = 0;
      for (unsigned char c : ext) len = len << 8 | c;
    }
    // An unmasked frame leaves mask empty, which is what masks() records for it.
    if (masked && !co_await read_exact(s, pending, 4, mask)) co_return;
    if (!co_await read_exact(s, pending, static_cast<std::size_t>(len), payload)) co_return;
    if (masked) {
      // Each payload byte i is XORed with mask byte i % 4.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    // The FIN bit is not checked, so fragments are logged one by one; a continuation frame logs as
    // "opcode:0".
    switch (opcode) {
      case 0x1: st.note("text:" + payload, mask); break;
      case 0x2: st.note("binary:" + payload, mask); break;
      case 0x9: st.note("ping:" + payload, mask); break;
      case 0xA: st.note("pong:" + payload, mask); break;
      case 0x8: {
        std::string code;
        if (payload.size() >= 2) {
          // The close code is the payload's first two bytes, big-endian; any reason after them is
          // not recorded.
          code = std::to_string(static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]));
        }
        st.note("close:" + code, mask);
        break;
      }
      default: st.note("opcode:" + std::to_string(opcode), mask); break;
    }
  }
}

// drop closes the TCP socket itself, under the TLS layer, so no close_notify is sent.
template <class Stream>
tcp::socket& socket_of(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// The script's steps, then whatever push_text() sends, until cancelled.
template <class Stream>
asio::awaitable<void> write_server(Stream& s, const EventsScript& script, Session& session, FakeEvents::State& st) {
  for (const EventsStep& step : script.steps) {
    std::string bytes;
    switch (step.kind) {
      case EventsStep::Kind::flood: {
        // Each frame is its own write and is counted only after it completes, so flooded() counts
        // frames the socket took.
        for (std::size_t i = 0; i < step.count; ++i) {
          const std::string f = frame(0x1, flood_message(i, step.size));
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(f), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++st.flooded;
        }
        // Skips the single write below, since the flood wrote its frames already.
        continue;
      }
      case EventsStep::Kind::text: bytes = frame(0x1, step.data); break;
      case EventsStep::Kind::binary: bytes = frame(0x2, step.data); break;
      case EventsStep::Kind::ping: bytes = frame(0x9, step.data); break;
      case EventsStep::Kind::close: {
        std::string payload;
        // The code goes first, big-endian (1000 gives 0x03 0xE8), then the reason bytes.
        payload += static_cast<char>(step.code >> 8);
        payload += static_cast<char>(step.code & 0xff);
        payload += step.data;
        bytes = frame(0x8, payload);
        break;
      }
      case EventsStep::Kind::drop: {
        boost::system::error_code ignored;
        // Returning ends the parallel group, which cancels read_client.
        socket_of(s).close(ignored);
        co_return;
      }
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // After a close the server sends nothing more.
    if (step.kind == EventsStep::Kind::close) {
      // Parks until the timer is cancelled, by push_text() or by the group when read_client ends,
      // then returns without writing.
      session.wake.expires_at(asio::steady_timer::time_point::max());
      co_await session.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
  // Drains the outbox, then sleeps on a timer that never expires on its own.
  for (;;) {
    while (!session.outbox.empty()) {
      std::string bytes = frame(0x1, session.outbox.front());
      session.outbox.pop_front();
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    session.wake.expires_at(asio::steady_timer::time_point::max());
    co_await session.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait's result cannot tell a push_text() wake from the group's cancellation, so the
    // coroutine's cancellation state decides whether to stop.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Keeps an unanswered connection open, discarding whatever the client sends, until it goes.
template <class Stream>
asio::awaitable<void> drain(Stream& s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> FakeEvents::serve(Stream& s, RecordedRequest upgrade, std::string leftover) {
  const std::string key = upgrade.header("Sec-WebSocket-Key").value_or("");
  EventsScript script = state_->next_script(upgrade);
  // The upgrade request was still recorded by next_script.
  if (!script.answer) co_return co_await drain(s);
  // A refusal carries a small JSON body and Connection: close, and the connection gets nothing
  // after it.
  if (script.status != 101) {
    const std::string body = R"({"error":"refused"})";
    const std::string reply = "HTTP/1.1 " + std::to_string(script.status) + " " + reason_phrase(script.status) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // With accept_fields = 2 and wrong_accept false, the first field is correct and the second is
  // made from key + "x"; 0 sends no field.
  for (int i = 0; i < script.accept_fields; ++i) {
    const bool wrong = i == 0 ? script.wrong_accept : true;
    reply += "Sec-WebSocket-Accept: " + websocket_accept_for(wrong ? key + "x" : key) + "\r\n";
  }
  if (script.subprotocol) reply += "Sec-WebSocket-Protocol: " + *script.subprotocol + "\r\n";
  reply += script.extra_headers;
  reply += "\r\n";

  // Made on this coroutine's executor, so push_text() posts land on the thread that runs
  // write_server.
  auto session = std::make_shared<Session>(co_await asio::this_coro::executor);
  // The session leaves the open list however this coroutine ends, also when
  // the fake API's io_context is destroyed with it still suspended: a session
  // left behind would keep a timer of that dead io_context.
  struct Registration {
    std::shared_ptr<State> state;
    std::shared_ptr<Session> session;
    Registration(std::shared_ptr<State> st, std::shared_ptr<Session> se) : state(std::move(st)), session(std::move(se)) {
      std::lock_guard lock(state->mutex);
      state->open.push_back(session);
      state->changed.notify_all();
    }
    ~Registration() {
      std::lock_guard lock(state->mutex);
      state->open.remove(session);
      state->changed.notify_all();
    }
  } registration(state_, session);
  // Registration comes before the 101 goes out, so text pushed after the client sees 101 already
  // finds this session.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  // Whichever side finishes first cancels the other: read_client on end of stream or a read error,
  // write_server on drop, a write error or after a close.
  if (!ec) co_await (read_client(s, std::move(leftover), *state_) || write_server(s, script, *session, *state_));
}

// The template is defined only in this file, so the two stream types the fake API uses are
// instantiated here.
template asio::awaitable<void> FakeEvents::serve(tcp::socket&, RecordedRequest, std::string);
template asio::awaitable<void> FakeEvents::serve(asio::ssl::stream<tcp::socket>&, RecordedRequest, std::string);

}  // namespace ferrows::test
