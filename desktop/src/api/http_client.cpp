/*
 * Sends one HTTP/1.1 request on a connection of its own. send parses the URL and renders the whole
 * request as text. open_and_send then connects, wraps the socket in TLS for https, writes the
 * request and reads the reply head, all before a deadline. One Exchange holds the connection, read
 * buffer and parser through both phases, so the body read continues the same parse. read_rest
 * reads the body in one call, or piece by piece when pieces are reported or watched, and
 * read_rest_watched races it against idle_watch through a shared stamp of the last progress. Once
 * a connection may exist, every path out of send closes it.
 */
#include "api/http_client.hpp"

#include <array>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "conn/happy/happy.hpp"
#include "conn/timeout.hpp"
#include "conn/tls/settings.hpp"
#include "conn/tls/tls_stream.hpp"
#include "api/url.hpp"
#include "text/ascii.hpp"

namespace ferrows::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string_view method_text(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::patch: return "PATCH";
    case Method::del: return "DELETE";
  }
  // Each of the four enumerators has a case, so this return covers only a value outside them.
  return "GET";
}

// The whole request, head and body, so that it leaves in one write.
std::string request_text(const Request& r, const Url& u) {
  // The request line carries u.target and the Host field u.host_header, as parse_url produced
  // them.
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_text(r.method), u.target, u.host_header);
  // An empty token sends no Authorization field at all, not an empty Bearer value.
  if (!r.token.empty()) {
    out += "Authorization: Bearer ";
    out += r.token;
    out += "\r\n";
  }
  // Content-Length is the body's byte count; without a body the head ends at the blank line and
  // neither field is sent.
  if (r.json_body) {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", r.json_body->size());
    out += *r.json_body;
  } else {
    out += "\r\n";
  }
  return out;
}

Error timed_out() { return Error("operation timed out", ErrorKind::timed_out); }

// The connection of one exchange: plain TCP or TLS over it.
struct Connection {
  // open_and_send sets one of these, tls for https and plain otherwise, before any stream is used;
  // with_stream prefers tls.
  std::optional<tcp::socket> plain;
  std::optional<conn::TlsStream> tls;

  template <class F>
  auto with_stream(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
  void close() {
    boost::system::error_code ignored;
    if (tls) tls->close();
    if (plain) plain->close(ignored);
  }
};

// Lives across both phases: the buffer may already hold body bytes read past the head, and the
// parser holds the head and the body so far.
struct Exchange {
  Connection conn;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
};

template <class Stream>
asio::awaitable<Result<void>> write_and_read_head(Stream& s, const std::string& message, Exchange& x) {
  // The request leaves in one write, and only then is the head read, into the exchange's buffer
  // and parser.
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(Error::from_code(wec));
  auto [rec, rn] = co_await http::async_read_header(s, x.buffer, x.parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(Error::from_code(rec));
  co_return Result<void>{};
}

// When the body last made progress (the reader and the idle watch may run
// on different threads).
using LastProgress = std::atomic<Clock::rep>;

template <class Stream>
asio::awaitable<Result<void>> read_rest(Stream& s, Exchange& x, const Request& r, LastProgress* last) {
  // Only a successful reply's body is reported (an error page is no download).
  const bool report = r.on_body_piece && x.parser.get().result_int() / 100 == 2;
  // With nothing to report and no idle watch, the body is read in one call.
  if (!report && !last) {
    auto [ec, n] = co_await http::async_read(s, x.buffer, x.parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return Result<void>{};
  }
  std::optional<std::uint64_t> total;
  if (auto length = x.parser.content_length()) total = *length;
  // Only growth past what the parser already holds is reported or stamped.
  std::size_t seen = x.parser.get().body().size();
  while (!x.parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(s, x.buffer, x.parser, asio::as_tuple(asio::use_awaitable));
    const std::size_t now = x.parser.get().body().size();
    // Progress is stamped and reported before the error check, so bytes that came with a failing
    // read still count; e.g. seen 4096 and now 6144 reports a piece of 2048.
    if (now > seen && last) *last = Clock::now().time_since_epoch().count();
    if (report && now > seen) r.on_body_piece(now - seen, total);
    seen = now;
    if (ec) co_return fail(Error::from_code(ec));
  }
  co_return Result<void>{};
}

// Ends once no progress has been made for `idle`.
asio::awaitable<void> idle_watch(const LastProgress& last, std::chrono::milliseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The due time is the last progress plus idle, not the start of the watch; if progress came
    // while waiting, the loop waits again for the new due time.
    const auto due = Clock::time_point(Clock::duration(last.load())) + idle;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the read ended first
  }
}

// The body within the idle limit, or a time-out.
template <class Stream>
asio::awaitable<Result<void>> read_rest_watched(Stream& s, Exchange& x, const Request& r,
                                                std::chrono::milliseconds idle) {
  using namespace asio::experimental::awaitable_operators;
  // Stamping now gives the body the whole idle span before its first byte.
  LastProgress last{Clock::now().time_since_epoch().count()};
  // The || operator runs both and cancels the other once one finishes; index 1 means the watch
  // ended first, so the body stalled.
  auto got = co_await (read_rest(s, x, r, &last) || idle_watch(last, idle));
  if (got.index() == 1) co_return fail(timed_out());
  co_return std::move(std::get<0>(got));
}

asio::awaitable<Result<void>> open_and_send(const Url& u, const std::string& message, Exchange& x,
                                            const conn::TlsSettings& tls, const ClientOptions& options,
                                            Clock::time_point deadline) {
  conn::ConnectOptions connect;
  connect.resolver = options.resolver;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The connect gets what remains of the deadline, but at least 1 ms, so a spent deadline still
  // passes a positive limit.
  auto socket = co_await conn::happy_eyeballs_connect(u.connect_target, std::max(left, std::chrono::milliseconds(1)), connect);
  if (!socket) co_return fail(std::move(socket.error()));
  boost::system::error_code ignored;
  // Sends small writes without delay; a failure to set the option is ignored.
  socket->set_option(tcp::no_delay(true), ignored);
  if (u.secure) {
    auto stream = conn::TlsStream::client(std::move(*socket), tls, u.host);
    if (!stream) co_return fail(std::move(stream.error()));
    // Stored in the exchange before the handshake, so a failed handshake still leaves a stream for
    // send to close.
    x.conn.tls.emplace(std::move(*stream));
    auto shaken = co_await x.conn.tls->handshake();
    if (!shaken) co_return fail(std::move(shaken.error()));
  } else {
    x.conn.plain.emplace(std::move(*socket));
  }
  co_return co_await x.conn.with_stream([&](auto& s) { return write_and_read_head(s, message, x); });
}

std::shared_ptr<const conn::TlsSettings> public_roots() {
  // A function-local static: the roots load once per process, and a failed load is never retried.
  static const Result<conn::TlsSettings> roots = conn::TlsSettings::with_public_roots();
  // Each call copies the loaded settings into a new shared object.
  return roots ? std::make_shared<const conn::TlsSettings>(*roots) : nullptr;
}

}  // namespace

std::string status_line_text(unsigned status) {
  // Searched one entry at a time, so the order of entries does not matter.
  static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {425, "Too Early"},
      {306, "Switch Proxy"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

Result<std::shared_ptr<const conn::TlsSettings>> client_tls_settings(const std::string& trust_anchors_pem) {
  // An empty PEM selects the compiled-in roots; any other text is loaded as the only anchors for
  // this client.
  if (trust_anchors_pem.empty()) {
    auto tls = public_roots();
    if (!tls) return fail("could not load the built-in root certificates");
    return tls;
  }
  auto own = conn::TlsSettings::with_anchors(trust_anchors_pem);
  if (!own) return fail(std::move(own.error()));
  return std::make_shared<const conn::TlsSettings>(std::move(*own));
}

Result<HttpClient> HttpClient::make(const ClientOptions& options) {
  auto tls = client_tls_settings(options.trust_anchors_pem);
  if (!tls) return fail(std::move(tls.error()));
  return HttpClient(std::move(*tls), options);
}

asio::awaitable<Result<Reply>> HttpClient::send(Request request, ReadBody read_body) const {
  // The total limit becomes one deadline here, and every later wait is what remains of it.
  const Clock::time_point deadline = conn::saturating_deadline(Clock::now(), options_.timings.total_limit);
  auto url = parse_url(request.url);
  if (!url) co_return fail(std::move(url.error()).context(fmt::format("builder error for url ({})", request.url)));
  // Checked before anything is sent; the error text leaves the token out.
  if (text::has_control_chars(request.token)) {
    co_return fail("token is not a valid HTTP header value");
  }
  const std::string message = request_text(request, *url);
  auto x = std::make_unique<Exchange>();
  // Set before the head is read: the parser checks Content-Length against it.
  if (request.body_limit) x->parser.body_limit(*request.body_limit);
  x->parser.header_limit(kReplyHeaderLimit);

  // With an idle limit, the reply head too must come within it.
  Clock::time_point head_deadline = deadline;
  // E.g. a 10 s total and a 3 s idle limit give the head 3 s, while a 20 s idle limit leaves the
  // 10 s total in force.
  if (const auto idle = options_.timings.idle_limit)
    head_deadline = std::min(deadline, conn::saturating_deadline(Clock::now(), *idle));
  auto sent = co_await conn::with_timeout(head_deadline - Clock::now(),
                                          open_and_send(*url, message, *x, *tls_, options_, head_deadline));
  // (No ?: between results here: GCC 12 destroys such temporaries twice in
  // a coroutine.)
  std::optional<Error> send_error;
  // An empty outer result means with_timeout ran out; a failed inner result is the connection's
  // own error.
  if (!sent) {
    send_error = timed_out();
  } else if (!*sent) {
    send_error = std::move(sent->error());
  }
  if (send_error) {
    // Drops whatever TCP or TLS connection the failed step left open.
    x->conn.close();
    co_return fail(std::move(*send_error).context(fmt::format("error sending request for url ({})", request.url)));
  }

  Reply reply;
  reply.status = x->parser.get().result_int();
  // E.g. with only_success a 404 leaves body empty, while unless_success reads the 404's body for
  // its error text.
  const bool wanted = read_body == ReadBody::always ||
                      (read_body == ReadBody::unless_success && !reply.success()) ||
                      (read_body == ReadBody::only_success && reply.success());
  if (wanted) {
    // A reply that needs no body, such as one with Content-Length 0, is already complete after the
    // head, and nothing more is read.
    if (!x->parser.is_done()) {
      auto got = co_await conn::with_timeout(
          deadline - Clock::now(),
          x->conn.with_stream([&](auto& s) {
            // Watched for idleness only when the options set an idle limit; a stall then fails the
            // read inside the total limit's wait.
            if (const auto idle = options_.timings.idle_limit) return read_rest_watched(s, *x, request, *idle);
            return read_rest(s, *x, request, nullptr);
          }));
      // Same split as for sending: the total limit ran out, or the read failed on its own, for
      // example at the body limit.
      if (!got) {
        reply.body_error = timed_out();
      } else if (!*got) {
        reply.body_error = std::move(got->error());
      }
    }
    // On failure the partial body is dropped, so body is empty whenever body_error is set.
    if (reply.body_error) {
      reply.body_error = reply.body_error->context("error reading response body");
    } else {
      reply.body = std::move(x->parser.get().body());
    }
  }
  // Closed whether or not the body was read; a body that was not read is abandoned with the
  // connection.
  x->conn.close();
  co_return reply;
}

}  // namespace ferrows::api
