#include "client/data_conn.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/tee.hpp"
#include "conn/cloexec.hpp"
#include "conn/connect.hpp"
#include "conn/happy/resolver.hpp"
#include "conn/timeout.hpp"
#include "protocol/frames.hpp"
#include "rt/loop_pool.hpp"
#include "rt/task.hpp"
#include "text/ascii.hpp"
#include "text/host_port.hpp"

namespace ferrows::client {
namespace {

namespace asio = boost::asio;
namespace tee = ferrows::capture;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "ferows_core::client::model";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum Direction : int { kPublicToLocal = 0, kLocalToPublic = 1 };

// Everything one splice's tasks share. The connection task and both copy
// tasks hold it, so a copy task that is aborted late can still unwind safely
// after the others have gone; the streams close with the last holder.
struct Splice {
  Splice(conn::TlsStream e, tcp::socket l) : edge(std::move(e)), local(std::move(l)) {}
  conn::TlsStream edge;
  tcp::socket local;
  // Bytes each direction's tee has read from its source.
  std::array<std::shared_ptr<tee::ByteCounter>, 2> read{std::make_shared<tee::ByteCounter>(0),
                                                         std::make_shared<tee::ByteCounter>(0)};
  std::shared_ptr<tee::HttpCapture> capture;  // HTTP ferrows only
};

// A copy task's outcome; no count when it failed or was cancelled before it
// could deliver one.
struct CopyResult {
  Direction direction;
  std::optional<std::uint64_t> count;
};
using ResultChannel = rt::Channel<CopyResult>;

// Delivers the copy task's result however the task ends, so the connection
// task never waits for a result that cannot come.
struct Delivery {
  ResultChannel& results;
  Direction direction;
  std::optional<std::uint64_t> count;
  ~Delivery() { results.try_send(CopyResult{direction, count}); }
};

// A copy loop reads at most this much at a time (its tee sees the bytes in
// reads of up to this size) and gathers the reads at hand before it writes:
// towards the edge up to four whole TLS records (16 KiB of plaintext is the
// most a record carries) sealed and sent at once, towards the local service
// one send of up to 64 KiB. Each receive and each send costs a system call
// and wakes the peer, so fewer and larger ones cost both sides less.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kRecordGather = 64 * 1024;
constexpr std::size_t kLocalGather = 64 * 1024;

// A copy loop that has moved this much without waiting lets other work of
// its thread run before it goes on.
constexpr std::uint64_t kBytesPerTurn = 256 * 1024;

// A copy loop's source. Reading is a non-blocking step (the local socket is
// in non-blocking mode once connected), so a busy splice moves its bytes
// without a trip through the scheduler per chunk. When a read comes back
// short the socket has been drained, and the next read is not tried: the
// loop writes what it has and waits. The wait is a read itself, through the
// socket's own asynchronous read, so the reactor never re-arms the descriptor
// (it asks the socket once before it waits, as TlsStream explains). Its bytes
// land in a small room the connection owns (never in the per-thread copy
// buffer: a read that waits may complete on another thread) and are handed to
// the loop with copy_waited().
class LocalSource {
 public:
  explicit LocalSource(tcp::socket& s) : socket_(s) {}

  std::size_t read(asio::mutable_buffer b, error_code& ec) {
    if (drained_) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = socket_.read_some(b, ec);
    drained_ = ec == asio::error::would_block || (!ec && n < b.size());
    return n;
  }
  // Waits for the socket and reads into the room: the byte count, or the
  // error (eof at the end of the stream).
  awaitable<std::tuple<error_code, std::size_t>> wait() {
    if (!room_) room_ = std::make_unique_for_overwrite<char[]>(kRoom);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room_.get(), kRoom), kTuple);
    drained_ = n < kRoom;
    co_return std::tuple{ec, n};
  }
  void copy_waited(char* to, std::size_t n) const { std::memcpy(to, room_.get(), n); }
  void shrink_input() {}
  static constexpr std::string_view kReadStep = "local read";

 private:
  // A small message arrives whole in one read.
  static constexpr std::size_t kRoom = 2048;
  tcp::socket& socket_;
  // Nothing read yet: the first read is a waiting one (which tries the socket
  // first), as a local service mostly speaks only when spoken to.
  bool drained_ = true;
  std::unique_ptr<char[]> room_;
};

// The edge's TLS stream as a source: it knows itself when its socket was
// drained, and its waiting receive fills the stream's own input, which the
// next read decrypts.
class EdgeSource {
 public:
  explicit EdgeSource(conn::TlsStream& s) : stream_(s) {}

  std::size_t read(asio::mutable_buffer b, error_code& ec) { return stream_.try_read_some(b, ec); }
  awaitable<std::tuple<error_code, std::size_t>> wait() {
    auto [ec] = co_await stream_.async_receive(kTuple);
    co_return std::tuple{ec, std::size_t{0}};
  }
  void copy_waited(char*, std::size_t) const {}  // the bytes stay in the stream
  void shrink_input() { stream_.shrink_input(); }
  static constexpr std::string_view kReadStep = "peer read";

 private:
  conn::TlsStream& stream_;
};

// The copy buffer: one per thread, not one per connection. A copy loop
// fills it, shows it to its tee and hands it to its sink without waiting in
// between (reads and writes are non-blocking steps), and copies out what a
// sink must keep before it waits, so no loop needs its bytes across a wait.
// Thousands of connections that move bytes now and then share a few buffers,
// and none is allocated per read. Looked up afresh after every wait: a loop
// may resume on another thread of the runtime.
constexpr std::size_t kCopyBuffer = std::max(kLocalGather, kRecordGather);
[[gnu::noinline]] char* copy_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  return buffer.get();
}

// Writing to the local service: all of it, at once (TCP_NODELAY is set),
// waiting only while the socket is full. Nothing is buffered, so a flush has
// nothing to do.
//
// The loop reads no more than the socket can take: a write that the socket
// takes only in part leaves the rest to be held until the local service reads
// on, so a service that stops reading would leave the connection holding a
// whole gathered write. Each gathered write is therefore paced by the
// socket's free send room: one record's worth (16 KiB) after a small write
// (a message, or the first of a transfer, so small messages cost no extra
// call), else up to 64 KiB as the room allows, and when the room is under
// one record the loop waits for the socket before it reads on. What the
// connection holds for a local service that stops reading is then at most
// one record's worth of the gathered bytes, and of the edge's input no more
// than the TLS engine has not taken (the rest stays in the kernel, which
// holds the edge back).
constexpr std::size_t kOneRecord = 16 * 1024;

// The socket's free send room, in the kernel's own accounting (what it
// compares before it takes more); the most a gathered write takes when the
// socket cannot tell.
std::size_t send_room(tcp::socket& s) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> mem{};
  socklen_t len = sizeof mem;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_MEMINFO, mem.data(), &len) != 0 ||
      len < (SK_MEMINFO_WMEM_QUEUED + 1) * sizeof(std::uint32_t)) {
    return kLocalGather;
  }
  const std::size_t sndbuf = mem[SK_MEMINFO_SNDBUF];
  const std::size_t queued = mem[SK_MEMINFO_WMEM_QUEUED];
  return sndbuf > queued ? sndbuf - queued : 0;
}

// The most the next gathered write may hold; 0 when the socket should be
// waited for first (never right after a wait).
std::size_t gather_limit(tcp::socket& s, std::size_t last_write, bool waited) {
  if (last_write < kOneRecord && !waited) return kOneRecord;
  const std::size_t room = send_room(s);
  if (room < kOneRecord && !waited) return 0;
  return std::clamp(room, kOneRecord, kLocalGather);
}
awaitable<error_code> wait_writable(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
  co_return ec;
}

template <class Source>
awaitable<error_code> write_chunk(tcp::socket& s, const char* data, std::size_t size, Source& source) {
  asio::const_buffer b(data, size);
  while (b.size() > 0) {
    error_code ec;
    b += s.write_some(b, ec);
    if (ec == asio::error::would_block) {
      auto rest = std::make_unique_for_overwrite<char[]>(b.size());
      std::memcpy(rest.get(), b.data(), b.size());
      source.shrink_input();
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(rest.get(), b.size()), kTuple);
      co_return wec;
    }
    if (ec) co_return ec;
  }
  co_return error_code{};
}
awaitable<error_code> flush(tcp::socket&) { co_return error_code{}; }
constexpr std::string_view write_step(tcp::socket&) { return "write"; }
bool flush_due(tcp::socket&) { return false; }
void release_output(tcp::socket&) {}

// Writing to the edge: each write is sealed into TLS records and kept, and
// the copy loop flushes whenever its source has nothing ready or the records
// reach kMaxBufferedCiphertext (four full records), so a busy splice sends
// 64 KiB at a time instead of one send per record.
constexpr std::size_t kMaxBufferedCiphertext = 64 * 1024;

std::size_t gather_limit(conn::TlsStream&, std::size_t, bool) { return kRecordGather; }
awaitable<error_code> wait_writable(conn::TlsStream&) { co_return error_code{}; }  // never needed

template <class Source>
awaitable<error_code> write_chunk(conn::TlsStream& s, const char* data, std::size_t size, Source&) {
  error_code ec;
  s.write_buffered(asio::buffer(data, size), ec);
  co_return ec;
}
bool flush_due(conn::TlsStream& s) { return s.pending_bytes() >= kMaxBufferedCiphertext; }
constexpr std::string_view write_step(conn::TlsStream&) { return "seal"; }
void release_output(conn::TlsStream& s) { s.release_output(); }

// Sends the records kept. When the peer is slower than the source and the
// socket is full, the connection holds only what is still to go while it
// waits: the ciphertext left, kept at its own size.
awaitable<error_code> flush(conn::TlsStream& s) {
  error_code ec;
  s.try_flush(ec);
  if (!ec && s.output_pending()) {
    s.shrink_output();
    std::tie(ec) = co_await s.async_flush(kTuple);
  }
  co_return ec;
}

// A copy loop that ends on an error says so at debug level: its direction,
// the step that failed and the error. Nothing is formatted (or allocated)
// while the target's debug records are off.
void copy_failed(spdlog::logger& log, Direction direction, std::string_view step, const error_code& ec) {
  if (!log.should_log(spdlog::level::debug)) return;
  log.debug("copy {} ended at {}: {}", direction == kPublicToLocal ? "public to local" : "local to public", step,
            ec.message());
}

// Reads from `source` in reads of at most kReadSize, shows every read to
// `tee` as it is, gathers the reads at hand into one write of up to
// gather_limit(sink), and flushes the sink whenever the source has nothing
// ready and at the end of input. The count of bytes written when the input
// ended, 0 when a read, wait, write or flush failed (logged, see
// copy_failed). The bytes read are written before the loop waits for
// anything (see copy_buffer); a waiting read's bytes come from the source's
// own room.
template <class Source, class Sink>
awaitable<std::uint64_t> copy_through(Source& source, tee::Tee& tee, Sink& sink, spdlog::logger& log,
                                      Direction direction) {
  const auto failed = [&](std::string_view step, const error_code& ec) -> std::uint64_t {
    copy_failed(log, direction, step, ec);
    return 0;
  };
  std::size_t held = 0;        // read and shown to the tee, not yet written
  std::size_t gather = 0;      // the most the write being gathered may hold
  std::size_t last_write = 0;  // the size of the last write
  std::uint64_t written = 0;
  std::uint64_t this_turn = 0;
  error_code ec;
  for (;;) {
    if (held == 0) {
      gather = gather_limit(sink, last_write, false);
      if (gather == 0) {
        // The sink has no room: the bytes wait in the source until it has.
        source.shrink_input();
        if ((ec = co_await wait_writable(sink))) co_return failed("wait for room", ec);
        gather = gather_limit(sink, last_write, true);
      }
    }
    char* const buffer = copy_buffer();
    error_code rec;
    const std::size_t n = source.read(asio::buffer(buffer + held, std::min(kReadSize, gather - held)), rec);
    if (n > 0) {
      tee.on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer + held), n));
      held += n;
    }
    if (held > 0 && (held == gather || rec)) {
      if ((ec = co_await write_chunk(sink, buffer, held, source))) co_return failed(write_step(sink), ec);
      last_write = held;
      written += held;
      this_turn += held;
      held = 0;
      if (flush_due(sink)) {
        if ((ec = co_await flush(sink))) co_return failed("flush", ec);
      }
    }
    if (rec == asio::error::would_block) {
      // Nothing ready: what the sink holds goes out now.
      if ((ec = co_await flush(sink))) co_return failed("flush", ec);
      release_output(sink);
      this_turn = 0;
      const auto [wec, got] = co_await source.wait();
      if (got > 0) {
        char* const resumed = copy_buffer();
        source.copy_waited(resumed, got);
        tee.on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(resumed), got));
        held = got;
        gather = std::max(gather_limit(sink, last_write, false), held);
      }
      if (wec == asio::error::eof) {
        if ((ec = co_await flush(sink))) co_return failed("flush", ec);
        co_return written;
      }
      if (wec) co_return failed("wait", wec);
      continue;
    }
    if (rec == asio::error::eof) {
      if ((ec = co_await flush(sink))) co_return failed("flush", ec);
      co_return written;
    }
    if (rec) co_return failed(Source::kReadStep, rec);
    if (held == 0 && this_turn >= kBytesPerTurn) {
      this_turn = 0;
      if ((ec = co_await flush(sink))) co_return failed("flush", ec);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

awaitable<void> copy_public_to_local(std::shared_ptr<Splice> splice, std::unique_ptr<tee::Tee> tee,
                                     std::shared_ptr<ResultChannel> results, std::shared_ptr<spdlog::logger> log) {
  Delivery delivery{*results, kPublicToLocal, std::nullopt};
  EdgeSource source(splice->edge);
  const std::uint64_t count = co_await copy_through(source, *tee, splice->local, *log, kPublicToLocal);
  error_code ignored;
  splice->local.shutdown(tcp::socket::shutdown_send, ignored);
  delivery.count = count;
}

awaitable<void> copy_local_to_public(std::shared_ptr<Splice> splice, std::unique_ptr<tee::Tee> tee,
                                     std::shared_ptr<ResultChannel> results, std::shared_ptr<spdlog::logger> log) {
  Delivery delivery{*results, kLocalToPublic, std::nullopt};
  LocalSource source(splice->local);
  const std::uint64_t count = co_await copy_through(source, *tee, splice->edge, *log, kLocalToPublic);
  // close_notify, then TCP shutdown(send); the other direction reads on.
  co_await splice->edge.async_shutdown_send(kTuple);
  delivery.count = count;
}

// A time-out that raced a cancellation of this task ends the task.
awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A port as the address rules write it: an optional "+", then decimal digits.
std::optional<unsigned short> numeric_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Resolves the local address (a literal IP address and port needs no lookup)
// and tries its addresses one after the other; the first that accepts wins,
// else the last attempt's error is the result. No time limit of its own: the
// system's connect limit applies.
awaitable<Result<void>> connect_local(tcp::socket& socket, const std::string& local_addr,
                                      const conn::ConnectOptions& options) {
  const auto parts = text::split_host_port(local_addr);
  if (!parts.port) co_return fail("invalid socket address");
  const std::string host(parts.host);
  const std::string port(*parts.port);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  const auto literal_port = numeric_port(port);
  if (!ec && literal_port) {
    endpoints.emplace_back(ip, *literal_port);
  } else {
    auto resolver = options.resolver ? options.resolver : conn::system_resolver();
    // Named, not a temporary: g++ 12 mishandles temporaries inside co_await
    // expressions.
    std::string service = literal_port ? std::to_string(*literal_port) : port;
    auto resolved = co_await resolver->resolve(host, std::move(service));
    if (!resolved) co_return fail(resolved.error().short_text());
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return fail("could not resolve to any address");
  error_code last;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    socket.close(ignored);
    auto cec = co_await conn::connect_cloexec(socket, endpoint);
    if (!cec) co_return Result<void>{};
    if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
    last = cec;
  }
  co_return fail(last.message());
}

bool is_http(const std::string& protocol) { return protocol == "http" || protocol == "https"; }

}  // namespace

std::string local_failure_response(std::string_view ferrow_url, std::string_view local_addr) {
  const std::string addr = text::escape_html(local_addr, false);
  const std::string page = fmt::format(
      "<html><body style=\"background-color: #97a8b9\"><div style=\"margin:auto; width:400px;padding: 20px 60px; "
      "background-color: #D3D3D3; border: 5px solid maroon;\"><h2>Ferrow {} unavailable</h2><p>Unable to initiate "
      "connection to <strong>{}</strong>. A web server must be running on port <strong>{}</strong> to complete the "
      "ferrow.</p></div></body></html>",
      text::escape_html(ferrow_url, false), addr, addr);
  return fmt::format("HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                     page.size(), page);
}

namespace {

void proxy_error(spdlog::logger& log, std::string_view text) { log.debug("proxy error: {}", text); }

// What the server asked this connection to carry: the ferrow its StartProxy
// names, as this run knows it, and the public client's address.
struct Assignment {
  state::EstablishedFerrow ferrow;
  std::string client_addr;
  bool http = false;
};

// Register and wait: RegProxy out, then exactly one frame in, which must be a
// StartProxy for a ferrow of this run and must come within the wait limit (an
// idle registration recycles itself). The frame is taken alone, so whatever
// follows it (the public client's first bytes, usually in the same TLS record)
// stays in the stream for the splice. Empty when the connection ends here; the
// reason is logged. Cancellation throws.
awaitable<std::optional<Assignment>> register_and_wait(conn::TlsStream& edge, const DataConnectionInputs& in,
                                                        const DataConnTimings& timings, spdlog::logger& log) {
  // Named, not a temporary: g++ 12 mishandles temporaries inside co_await
  // expressions in conditions.
  const protocol::ControlMessage registration = protocol::RegProxy{in.client_id, in.control_uuid};
  const auto sent = co_await protocol::write_frame(edge, registration);
  if (!sent) {
    proxy_error(log, sent.error().short_text());
    co_return std::nullopt;
  }

  auto message = co_await conn::with_timeout(timings.start_proxy_wait, protocol::read_message(edge));
  if (!message) {
    co_await throw_if_cancelled();
    proxy_error(log, fmt::format("proxy connection idle for {}s with no StartProxy; recycling it",
                                 conn::whole_seconds(timings.start_proxy_wait)));
    co_return std::nullopt;
  }
  if (!*message) {
    proxy_error(log, message->error().short_text());
    co_return std::nullopt;
  }
  auto* start = std::get_if<protocol::StartProxy>(&**message);
  if (!start) {
    proxy_error(log, fmt::format("expected StartProxy, got: {}", protocol::debug_text(**message)));
    co_return std::nullopt;
  }
  auto ferrow = in.state->find_ferrow(start->url);
  if (!ferrow) {
    proxy_error(log, fmt::format("no ferrow for URL: {}", start->url));
    co_return std::nullopt;
  }
  const bool http = is_http(ferrow->protocol);
  co_return Assignment{std::move(*ferrow), std::move(start->client_addr), http};
}

// Open the local side: connect to the ferrow's local address and make the
// socket ready for the copy loop (TCP_NODELAY, non-blocking). When the local
// service refuses, the public client is not left waiting: an HTTP client gets
// the 502 page, then every client sees its stream end. False when the
// connection ends here; the reason is logged.
awaitable<bool> open_local(Splice& splice, const Assignment& assignment, const DataConnectionInputs& in,
                           spdlog::logger& log) {
  const auto& ferrow = assignment.ferrow;
  const auto connected = co_await connect_local(splice.local, ferrow.local_addr, in.connect);
  if (!connected) {
    log.warn("failed to connect to {}: {}", ferrow.local_addr, connected.error().short_text());
    if (assignment.http) {
      const std::string response = local_failure_response(ferrow.url, ferrow.local_addr);
      auto [wec, wn] = co_await asio::async_write(splice.edge, asio::buffer(response), kTuple);
      if (!wec) co_await splice.edge.async_shutdown_send(kTuple);
    } else {
      co_await splice.edge.async_shutdown_send(kTuple);
    }
    co_return false;
  }
  {
    error_code ignored;
    splice.local.set_option(tcp::no_delay(true), ignored);
  }
  if (error_code ec; splice.local.non_blocking(true, ec), ec) {
    proxy_error(log, ec.message());
    co_return false;
  }
  co_return true;
}

// The tees the splice's bytes pass: an HTTP ferrow's capture (kept on the
// splice for the close-out) sees each exchange; any other ferrow's bytes are
// only counted. Indexed by Direction.
std::array<std::unique_ptr<tee::Tee>, 2> make_tees(Splice& splice, const Assignment& assignment,
                                                   const DataConnectionInputs& in,
                                                   steady_clock::time_point splice_start) {
  std::array<std::unique_ptr<tee::Tee>, 2> tees;
  if (assignment.http) {
    splice.capture = std::make_shared<tee::HttpCapture>(assignment.ferrow.url, assignment.client_addr, splice_start,
                                                        in.state, in.report_tx);
    tees[kPublicToLocal] = std::make_unique<tee::RequestTee>(splice.capture, splice.read[kPublicToLocal]);
    tees[kLocalToPublic] = std::make_unique<tee::ResponseTee>(splice.capture, splice.read[kLocalToPublic]);
  } else {
    using Counting = tee::CountingTee;
    tees[kPublicToLocal] =
        std::make_unique<Counting>(in.state, Counting::Direction::public_to_local, splice.read[kPublicToLocal]);
    tees[kLocalToPublic] =
        std::make_unique<Counting>(in.state, Counting::Direction::local_to_public, splice.read[kLocalToPublic]);
  }
  return tees;
}

// Splice: both directions copy at once on the runtime, each through its tee,
// each half-closing its sink when its source ends. Once one direction is done
// the other gets its grace period; whatever still runs then is aborted. When
// the run ends mid-splice the splice is closed the same way. Either way the
// close-out follows: the capture (or the latency record) and the counts are
// settled before the connection's last log line.
awaitable<void> splice_both_ways(asio::any_io_executor ex, std::shared_ptr<Splice> splice,
                                 const Assignment& assignment, const DataConnectionInputs& in,
                                 const DataConnTimings& timings, const std::shared_ptr<spdlog::logger>& log) {
  in.state->notify_changed();
  const auto splice_start = steady_clock::now();

  auto tees = make_tees(*splice, assignment, in, splice_start);
  auto results = std::make_shared<ResultChannel>(2);
  std::array<rt::Task, 2> tasks;
  tasks[kPublicToLocal] =
      rt::Task::spawn(ex, copy_public_to_local(splice, std::move(tees[kPublicToLocal]), results, log));
  tasks[kLocalToPublic] =
      rt::Task::spawn(ex, copy_local_to_public(splice, std::move(tees[kLocalToPublic]), results, log));

  // A direction that ends by itself counts what it delivered; one cut short
  // (grace over, failed without a count, or the run ended) what its tee read.
  std::array<std::optional<std::uint64_t>, 2> counts;
  auto take = [&](const CopyResult& r) {
    counts[r.direction] = r.count.value_or(splice->read[r.direction]->load());
    tasks[r.direction].detach();
  };
  try {
    if (auto first = co_await results->receive()) {
      take(*first);
      const auto grace =
          first->direction == kPublicToLocal ? timings.after_public_done : timings.after_local_done;
      auto second = co_await conn::with_timeout(grace, results->receive());
      if (second && *second) take(**second);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    // The run is ending: close the splice, then still settle its records.
  }
  for (int d : {kPublicToLocal, kLocalToPublic}) {
    if (!counts[d]) {
      tasks[d].abort();  // it stops at its next step
      counts[d] = splice->read[d]->load();
    }
  }

  if (splice->capture) {
    splice->capture->close_out();
  } else {
    tee::record_latency(*in.state);
  }
  in.state->notify_changed();
  log->debug("proxy done: in={}, out={}", *counts[kPublicToLocal], *counts[kLocalToPublic]);
}

}  // namespace

awaitable<void> run_data_connection(asio::any_io_executor ex, DataConnectionInputs in, DataConnTimings timings) {
  ex = rt::runtime_executor(ex);  // the copy tasks run beside each other, not in turn
  auto log = log::get(kLogTarget);

  auto edge = co_await conn::connect_server(in.http_proxy, in.server_addr, in.server_name, *in.tls, in.connect);
  if (!edge) {
    proxy_error(*log, edge.error().short_text());
    co_return;
  }
  auto splice = std::make_shared<Splice>(std::move(*edge), tcp::socket(ex));

  const auto assignment = co_await register_and_wait(splice->edge, in, timings, *log);
  if (!assignment) co_return;
  if (!co_await open_local(*splice, *assignment, in, *log)) co_return;
  co_await splice_both_ways(ex, splice, *assignment, in, timings, log);
}

// The live data connections of one run. A task removes its own entry when it
// ends; close_all aborts every entry and refuses later ones.
struct DataConnections::Registry {
  std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, rt::Task> tasks;  // empty handle: spawn in progress

  void leave(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto node = tasks.extract(id);
    lock.unlock();
    if (!node.empty()) node.mapped().detach();  // ending by itself: nothing to abort
  }
};

namespace {
awaitable<void> registered_connection(asio::any_io_executor ex, DataConnectionInputs inputs, DataConnTimings timings,
                                      std::weak_ptr<DataConnections::Registry> registry, std::uint64_t id) {
  struct Leave {
    std::weak_ptr<DataConnections::Registry> registry;
    std::uint64_t id;
    ~Leave() {
      if (auto r = registry.lock()) r->leave(id);
    }
  } leave{std::move(registry), id};
  co_await run_data_connection(std::move(ex), std::move(inputs), timings);
}
}  // namespace

DataConnections::DataConnections(DataConnTimings timings, std::shared_ptr<rt::LoopPool> loops)
    : timings_(timings), loops_(std::move(loops)), registry_(std::make_shared<Registry>()) {}

DataConnections::~DataConnections() { close_all(); }

void DataConnections::spawn(asio::any_io_executor ex, DataConnectionInputs inputs) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registry_->mutex);
    if (registry_->closed) return;
    id = registry_->next_id++;
    registry_->tasks.emplace(id, rt::Task{});
  }
  // Each connection gets a strand of its own: on one pinned loop, or on the
  // runtime itself.
  ex = loops_ ? loops_->next() : rt::runtime_executor(ex);
  auto task = rt::Task::spawn(ex, registered_connection(ex, std::move(inputs), timings_, registry_, id));
  std::lock_guard lock(registry_->mutex);
  if (registry_->closed) {
    task.abort();  // close_all ran while this one was starting
    task.detach();
    return;
  }
  auto it = registry_->tasks.find(id);
  if (it == registry_->tasks.end()) {
    task.detach();  // already ended
    return;
  }
  it->second = std::move(task);
}

void DataConnections::close_all() {
  std::unordered_map<std::uint64_t, rt::Task> tasks;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->closed = true;
    tasks.swap(registry_->tasks);
  }
  for (auto& [id, task] : tasks) {
    task.abort();
    task.detach();
  }
}

std::size_t DataConnections::active() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->tasks.size();
}

}  // namespace ferrows::client
