/*
 * A fake tunnel edge for tests. It frames JSON envelopes with an 8-byte little-endian length,
 * builds the edge's message envelopes, and serves TLS connections on an executor the caller
 * supplies. Each accepted connection becomes an EdgeConn, whose writer coroutine drains a send
 * queue. The first frame decides the connection's role: Auth is recorded and runs the control
 * script, RegProxy is queued for next_data_conn, and anything else is released. Timers set to the
 * maximum time point act as signals, with cancel waking their waiters; no state is locked, because
 * every coroutine runs on that one executor.
 */
#include "fake_edge.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ferrows::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The length goes least significant byte first: a 300-byte body is prefixed 2C 01 00 00 00 00 00
// 00.
std::string edge_frame(const json& envelope) {
  const std::string body = envelope.dump();
  std::string out(8, '\0');
  std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + body;
}

json edge_msg(const std::string& type, json payload) { return json{{"Type", type}, {"Payload", std::move(payload)}}; }

namespace edge {
json auth_resp(const std::string& client_id, const std::string& error, const std::string& control_uuid,
               const std::string& mm_version) {
  return edge_msg("AuthResp", {{"Version", "2"},
                               {"MmVersion", mm_version},
                               {"ClientId", client_id},
                               {"Error", error},
                               {"ControlUUID", control_uuid},
                               {"Features", json::array({"inspect"})}});
}
json new_ferrow(const std::string& req_id, const std::string& url, const std::string& protocol,
                const std::string& error) {
  return edge_msg("NewFerrow", {{"ReqId", req_id}, {"Url", url}, {"Protocol", protocol}, {"Error", error}});
}
// A zero timestamp leaves the payload an empty object, so TimestampNs is left out.
json ping(long long ts) { return edge_msg("Ping", ts ? json{{"TimestampNs", ts}} : json::object()); }
json pong(long long ts) { return edge_msg("Pong", ts ? json{{"TimestampNs", ts}} : json::object()); }
json server_shutdown(long long s, const std::string& reason) {
  return edge_msg("ServerShutdown", {{"ReconnectInSeconds", s}, {"Reason", reason}});
}
json stop_ferrow(const std::string& url, const std::string& reason) {
  return edge_msg("StopFerrow", {{"Url", url}, {"Reason", reason}});
}
json req_proxy() { return edge_msg("ReqProxy"); }
json start_proxy(const std::string& url, const std::string& client_addr) {
  return edge_msg("StartProxy", {{"Url", url}, {"ClientAddr", client_addr}});
}
}  // namespace edge

// ---- EdgeConn ----

EdgeConn::EdgeConn(tcp::socket socket, asio::ssl::context& ctx)
    : stream_(std::move(socket), ctx),
      wake_(stream_.get_executor(), Clock::time_point::max()),
      drained_(stream_.get_executor(), Clock::time_point::max()),
      closed_(stream_.get_executor(), Clock::time_point::max()) {}

EdgeConn::~EdgeConn() = default;

// Reports a failed handshake as false instead of throwing.
asio::awaitable<bool> EdgeConn::handshake() {
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The captured shared_ptr keeps the connection alive for as long as the writer runs.
void EdgeConn::start_writer() { asio::co_spawn(stream_.get_executor(), [self = shared_from_this()] { return self->writer(); }, asio::detached); }

// Sends queued frames one at a time in order; after a write error the rest of the queue is
// dropped. Each pass cancels drained_ so flush rechecks the queue, exits on abort or release (a
// release still lets the queue drain first), and otherwise sleeps on wake_ until send cancels it.
asio::awaitable<void> EdgeConn::writer() {
  for (;;) {
    while (!queue_.empty() && !aborted_) {
      writing_ = true;
      // The frame stays at the front of the queue while it is written, so its buffer stays valid
      // and flush still sees work pending.
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(queue_.front()), asio::as_tuple(asio::use_awaitable));
      writing_ = false;
      queue_.pop_front();
      if (ec) {
        queue_.clear();
        break;
      }
    }
    drained_.cancel();
    if (aborted_ || released_) co_return;
    wake_.expires_at(Clock::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void EdgeConn::send(const json& envelope) { send_raw(edge_frame(envelope)); }

// Frames are dropped after abort; cancelling wake_ wakes an idle writer, and a busy writer picks
// the frame up when it loops.
void EdgeConn::send_raw(std::string bytes) {
  if (aborted_) return;
  queue_.push_back(std::move(bytes));
  wake_.cancel();
}

// Returns at once when the queue is empty or the connection is aborted; otherwise it rechecks
// after each drained_ cancel from the writer.
asio::awaitable<void> EdgeConn::flush() {
  while (!queue_.empty() && !aborted_) {
    drained_.expires_at(Clock::time_point::max());
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Closing the socket fails any pending read or write; cancelling all three timers wakes the
// writer, flush and wait_closed so they can see aborted_.
void EdgeConn::abort() {
  aborted_ = true;
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
  wake_.cancel();
  drained_.cancel();
  closed_.cancel();
}

// Leaves the socket open, lets the writer finish its queue and exit, and ends wait_closed.
void EdgeConn::release() {
  released_ = true;
  wake_.cancel();
  closed_.cancel();
}

asio::awaitable<void> EdgeConn::wait_closed() {
  while (!aborted_ && !released_) {
    co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Zero or anything above 1 << 24 (16777216 bytes) is refused as nullopt, the same as a read error,
// so a wrong prefix cannot request a huge allocation.
asio::awaitable<std::optional<std::string>> read_edge_frame(EdgeConn::Stream& stream) {
  std::array<unsigned char, 8> len{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | len[i];
  if (size == 0 || size > (1u << 24)) co_return std::nullopt;
  std::string body(size, '\0');
  std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return body;
}

asio::awaitable<std::optional<json>> EdgeConn::read() {
  auto body = co_await read_edge_frame(stream_);
  if (!body) co_return std::nullopt;
  // Parsed without exceptions; text that is not JSON ends the read as nullopt, just like a closed
  // stream.
  auto parsed = json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) co_return std::nullopt;
  co_return parsed;
}

// Skips every other message, answering Ping with a Pong that has no timestamp when answer_pings is
// set; nullopt means the stream ended first.
asio::awaitable<std::optional<json>> EdgeConn::read_until(const std::string& type, bool answer_pings) {
  for (;;) {
    auto m = co_await read();
    if (!m) co_return std::nullopt;
    if ((*m)["Type"] == type) co_return m;
    if (answer_pings && (*m)["Type"] == "Ping") send(edge::pong());
  }
}

// Returns whatever one read delivers, at most 16 KiB; an error or end of stream gives an empty
// string.
asio::awaitable<std::string> EdgeConn::read_some() {
  std::array<char, 16384> buf;
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  co_return std::string(buf.data(), n);
}

// ---- FakeEdge ----

struct FakeEdge::State {
  // The acceptor constructor opens, binds and listens at once, so port() is valid when FakeEdge's
  // constructor returns.
  State(asio::any_io_executor ex, const TestCert& cert, ControlScript s, unsigned short port)
      : ctx(asio::ssl::context::tls_server),
        acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        data_ready(ex, Clock::time_point::max()),
        script(std::move(s)) {
    ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  asio::steady_timer data_ready;
  ControlScript script;
  // Each Auth payload in arrival order; a control connection's index into this list is what the
  // script receives.
  std::vector<json> auths;
  // The latest control connection, held weakly so this reference does not keep it open.
  std::weak_ptr<EdgeConn> current;
  std::deque<std::shared_ptr<EdgeConn>> data_queue;
  // The count of RegProxy connections ever seen, while data_queue holds only those not yet taken.
  int data_count = 0;
  // Weak references to every accepted connection, which the destructor aborts.
  std::vector<std::weak_ptr<EdgeConn>> all;
};

namespace {

// Holds State by shared_ptr, so coroutines that are still unwinding keep it alive after FakeEdge
// is destroyed.
asio::awaitable<void> serve(std::shared_ptr<FakeEdge::State> st, tcp::socket sock) {
  auto conn = std::make_shared<EdgeConn>(std::move(sock), st->ctx);
  // Registered before the handshake, so the destructor also aborts a connection stuck in it.
  st->all.push_back(conn);
  if (!co_await conn->handshake()) co_return;
  conn->start_writer();
  auto first = co_await conn->read();
  if (!first) {
    conn->release();
    co_return;
  }
  conn->first_ = *first;
  // A missing or non-string Type becomes the empty string and lands in the final else branch.
  const std::string type = (*first)["Type"].is_string() ? (*first)["Type"].get<std::string>() : "";
  if (type == "Auth") {
    // The size before the push, so the first control connection gets index 0.
    const int index = static_cast<int>(st->auths.size());
    st->auths.push_back((*first)["Payload"]);
    st->current = conn;
    try {
      // Exceptions from the script are swallowed, and the frames it queued are still flushed
      // before release.
      co_await st->script(conn, index);
    } catch (const std::exception&) {
      // A client that went away mid-script is not the server's failure.
    }
    co_await conn->flush();
    conn->release();
  } else if (type == "RegProxy") {
    ++st->data_count;
    st->data_queue.push_back(conn);
    // Wakes next_data_conn if it is waiting on an empty queue.
    st->data_ready.cancel();
    // Keeps this connection's serve coroutine waiting until the test aborts or releases it.
    co_await conn->wait_closed();
  } else {
    conn->release();
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeEdge::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

FakeEdge::FakeEdge(asio::any_io_executor ex, ControlScript script, const TestCert& cert, unsigned short port)
    : state_(std::make_shared<State>(ex, cert, std::move(script), port)) {
  asio::co_spawn(ex, accept_loop(state_), asio::detached);
}

// Closing the acceptor ends accept_loop; aborting every connection still alive wakes all the
// waiters it has.
FakeEdge::~FakeEdge() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& w : state_->all) {
    if (auto c = w.lock()) c->abort();
  }
}

unsigned short FakeEdge::port() const { return state_->acceptor.local_endpoint().port(); }
std::string FakeEdge::address() const { return "127.0.0.1:" + std::to_string(port()); }
const std::vector<json>& FakeEdge::auths() const { return state_->auths; }
int FakeEdge::control_connections() const { return static_cast<int>(state_->auths.size()); }
// Null before any control connection arrives, or once the latest one is gone.
std::shared_ptr<EdgeConn> FakeEdge::current_control() const { return state_->current.lock(); }
int FakeEdge::data_connections() const { return state_->data_count; }

SSL_CTX* FakeEdge::native_context() { return state_->ctx.native_handle(); }

asio::awaitable<std::shared_ptr<EdgeConn>> FakeEdge::next_data_conn() {
  // The local copy keeps State alive across the wait even if FakeEdge is destroyed meanwhile.
  auto st = state_;
  while (st->data_queue.empty()) {
    st->data_ready.expires_at(Clock::time_point::max());
    co_await st->data_ready.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Connections come out in arrival order.
  auto c = st->data_queue.front();
  st->data_queue.pop_front();
  co_return c;
}

// Captures a copy of this object, so the script does not depend on the StandardScript's lifetime.
// It sends AuthResp first. When answer is set, each ReqFerrow is answered through it with a
// counter that starts at 0; otherwise the protocol is cut at '+' ("https+x" gives "https", and
// empty gives "https"), and the URL is built from Subdomain. Ping gets a Pong, and every other
// message is appended through seen.
ControlScript StandardScript::script() const {
  StandardScript self = *this;
  return [self](std::shared_ptr<EdgeConn> conn, int) -> asio::awaitable<void> {
    conn->send(edge::auth_resp(self.client_id));
    int n = 0;
    for (;;) {
      auto m = co_await conn->read();
      if (!m) co_return;
      // A Type that is not a string throws here, and serve's catch absorbs it.
      const std::string type = (*m)["Type"];
      const json& p = (*m)["Payload"];
      if (type == "ReqFerrow") {
        if (self.answer) {
          conn->send(self.answer(p, n++));
        } else {
          std::string proto = p["Protocol"];
          proto = proto.substr(0, proto.find('+'));
          conn->send(edge::new_ferrow(p["ReqId"], "https://" + p["Subdomain"].get<std::string>() + ".edge.test",
                                      proto.empty() ? "https" : proto));
        }
      } else if (type == "Ping") {
        conn->send(edge::pong());
      } else {
        self.seen->push_back(*m);
      }
    }
  };
}

// Checks ready before the deadline on every pass, so a condition that is already true returns true
// even with a zero limit; between checks it polls every 5 ms on the current executor.
asio::awaitable<bool> eventually(std::function<bool()> ready, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace ferrows::test
