#include "inspect/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.hpp"
#include "conn/cloexec.hpp"
#include "conn/happy/happy.hpp"
#include "http/framer.hpp"
#include "inspect/feed.hpp"
#include "inspect/guards.hpp"
#include "rt/select.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ferrows::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// The largest request body read; larger ones are answered 413.
constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;

using HttpResponse = http::response<http::string_body>;

struct Shared {
  std::shared_ptr<state::ClientState> state;
  InspectorOptions options;
};

enum class Route { none, root, page, requests, self, close, body, ws, static_file };

struct Routed {
  Route route = Route::none;
  std::string_view param;  // ":id" or "*path", still percent-encoded
};

Routed route_of(std::string_view path) {
  if (path == "/") return {Route::root};
  if (path == "/http/in") return {Route::page};
  if (path == "/api/requests") return {Route::requests};
  if (path == "/api/self") return {Route::self};
  if (path == "/api/ferrows/close") return {Route::close};
  if (path == "/_ws") return {Route::ws};
  constexpr std::string_view kReq = "/api/requests/", kBody = "/body", kStatic = "/static/";
  if (path.starts_with(kReq) && path.ends_with(kBody) && path.size() > kReq.size() + kBody.size()) {
    const auto id = path.substr(kReq.size(), path.size() - kReq.size() - kBody.size());
    if (id.find('/') == std::string_view::npos) return {Route::body, id};
  }
  if (path.starts_with(kStatic) && path.size() > kStatic.size()) return {Route::static_file, path.substr(kStatic.size())};
  return {};
}

// What a request target names: its path without the query, and, for the
// absolute form ("http://127.0.0.1:4040/api/self?x"), its authority. An
// absolute-form target routes by the path after its authority ("/" when that
// is empty), as HTTP/1.1 servers must accept it.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

bool is_scheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

Target parse_target(std::string_view target) {
  Target out{target, std::nullopt};
  if (const auto sep = target.find("://"); !target.starts_with('/') && sep != std::string_view::npos &&
                                           is_scheme(target.substr(0, sep))) {
    const auto rest = target.substr(sep + 3);
    const auto end = rest.find_first_of("/?");
    out.authority = rest.substr(0, end);
    out.path = end == std::string_view::npos || rest[end] == '?' ? std::string_view("/") : rest.substr(end);
  }
  out.path = out.path.substr(0, out.path.find('?'));
  return out;
}

// The host the guards check. Normally the first Host header. An absolute-form
// target names its host in its authority too (and HTTP/1.1 gives that one
// precedence), so a request whose target authority is not local is refused
// as a non-local Host would be, whatever its Host header says; a local
// authority never excuses a non-local Host header.
std::optional<std::string_view> guarded_host(std::optional<std::string_view> host_header, const Target& target) {
  if (target.authority && !host_is_local(target.authority)) return target.authority;
  return host_header;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path parameters reach handlers percent-decoded; a "%" not followed by two hex
// digits stays as it is. Nothing when the result is not UTF-8.
std::optional<std::string> decode_param(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

template <class Fields>
void set_common_headers(Fields& fields) {
  fields.set("Content-Security-Policy", "frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
}

// The WebSocket layer's handshake answer as it wrote it, less its Server
// header (the Inspector names no server software in any answer).
std::string without_server_header(std::string answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::string out;
  out.reserve(answer.size());
  std::size_t at = 0;
  while (at < head_end + 2) {
    const auto eol = answer.find("\r\n", at) + 2;
    const std::string_view line(answer.data() + at, eol - at);
    if (!(line.size() > 7 && text::equals_ignore_ascii_case(line.substr(0, 7), "server:"))) out += line;
    at = eol;
  }
  out.append(answer, at);
  return out;
}

HttpResponse to_response(Reply reply, unsigned version, bool keep_alive, bool head) {
  HttpResponse res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  if (head) {
    // HEAD: the GET answer's headers, Content-Length included, and no body.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  set_common_headers(res);
  res.keep_alive(keep_alive);
  return res;
}

// The largest request head (request line and fields) read.
constexpr std::uint32_t kHeadLimit = 8 * 1024;

// The read buffer of a connection, recording what arrives while a request
// head is read: the HTTP layer unfolds obsolete line folding and joins
// repeated fields before anyone can look, so the framing checks below read
// the head's own bytes. Holds at most what the head's reads bring in.
class TappedBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  // Starts the record with what `inner` holds already (pipelined bytes).
  TappedBuffer(beast::flat_buffer& inner, std::string& tap) : inner_(inner), tap_(tap) {
    tap_.assign(static_cast<const char*>(inner_.data().data()), inner_.size());
  }
  std::size_t size() const { return inner_.size(); }
  std::size_t max_size() const { return inner_.max_size(); }
  std::size_t capacity() const { return inner_.capacity(); }
  const_buffers_type data() const { return inner_.data(); }
  mutable_buffers_type prepare(std::size_t n) { return inner_.prepare(n); }
  void commit(std::size_t n) {
    inner_.commit(n);
    const std::size_t added = std::min(n, inner_.size());
    tap_.append(static_cast<const char*>(inner_.data().data()) + inner_.size() - added, added);
  }
  void consume(std::size_t n) { inner_.consume(n); }

 private:
  beast::flat_buffer& inner_;
  std::string& tap_;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Where a request's body ends must be certain (RFC 9112 section 6), and the
// only transfer coding decoded here is chunked. So a request head (its own
// bytes, `raw`) with a Transfer-Encoding is served only when there is one
// such field, unfolded, whose value is "chunked" alone (any letter case,
// blanks around it). Anything else would leave the server and the client
// disagreeing on where the body ends, and the rest taken as a request:
//   501  a well-formed list naming a coding other than chunked ("gzip",
//        "gzip, chunked", "chunked, gzip", "xchunked");
//   400  two fields, a folded value, an empty or malformed list (a trailing
//        comma), chunked named twice.
// A chunked body with a Content-Length as well is refused after this (400).
std::optional<Reply> transfer_coding_refusal(std::string_view raw) {
  std::optional<std::string_view> value;
  bool malformed = false;
  bool in_field = false;  // the line before was a Transfer-Encoding field
  std::size_t at = raw.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const auto eol = raw.find("\r\n", at);
    const std::string_view line = raw.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.empty()) break;
    if (is_blank(line.front())) {
      malformed = malformed || in_field;  // obsolete line folding
    } else {
      const auto colon = line.find(':');
      in_field = text::equals_ignore_ascii_case(line.substr(0, colon), "transfer-encoding");
      if (in_field) {
        malformed = malformed || value.has_value();
        value = line.substr(colon + 1);
      }
    }
    at = eol;
  }
  if (!value) return std::nullopt;
  if (malformed) return Reply::text(400, "bad request");
  bool unknown = false;
  std::size_t codings = 0;
  for (std::string_view rest = *value;;) {
    const auto comma = rest.find(',');
    const std::string_view coding = trim_blanks(rest.substr(0, comma));
    if (!is_token(coding)) return Reply::text(400, "bad request");
    unknown = unknown || !text::equals_ignore_ascii_case(coding, "chunked");
    ++codings;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (unknown) return Reply::text(501, "unsupported transfer coding");
  if (codings > 1) return Reply::text(400, "bad request");
  return std::nullopt;
}

// What the parser decided must agree: chunks, and no Content-Length beside
// them.
bool body_framing_ok(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  if (head.count(http::field::transfer_encoding) == 0) return true;
  return parser.chunked() && head.count(http::field::content_length) == 0;
}

// At most this much of what a client sends while its close waits (its next
// pipelined requests) is held in the connection's buffer; past that the close
// waits for room without watching the client.
constexpr std::size_t kHeldWhileWaiting = 64 * 1024;

// rt::select sources for a close waiting for room in the command channel.
struct ClientGone {};

// The client's end of the connection. Whatever it sends meanwhile is moved
// into the connection's read buffer (kept for the next request), so the socket
// can signal again; an end of stream or a failure means the client has gone.
struct WatchClient {
  using result_type = ClientGone;
  tcp::socket* socket;
  beast::flat_buffer* buffer;

  std::optional<ClientGone> try_take() {
    for (;;) {
      const std::size_t room = kHeldWhileWaiting - std::min(kHeldWhileWaiting, buffer->size());
      if (room == 0) return std::nullopt;
      auto space = buffer->prepare(room);
      const auto n = ::recv(socket->native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer->commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
      return ClientGone{};  // end of stream, or the connection failed
    }
  }
  bool enabled() const { return buffer->size() < kHeldWhileWaiting; }
  asio::awaitable<void> take(std::optional<ClientGone>& out) {
    auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    out = ec ? std::optional<ClientGone>(ClientGone{}) : try_take();
  }
};

// Room in the command channel: true once the close is queued, false when the
// channel closed first.
struct QueueInChannel {
  using result_type = bool;
  state::CommandChannel* channel;
  const protocol::ControlMessage* message;

  std::optional<bool> try_take() {
    if (channel->try_send(*message)) return true;
    if (!channel->is_open()) return false;
    return std::nullopt;
  }
  bool enabled() const { return true; }
  asio::awaitable<void> take(std::optional<bool>& out) { out = co_await channel->send(*message); }
};

// Queues the close. With room in the command channel it goes at once,
// whatever the client's socket shows (a client that half-closed after its
// request still gets its answer). Otherwise it waits for room, watching the
// client all the while. Nothing when the client went away during that wait:
// the request is dropped and nothing is sent.
asio::awaitable<std::optional<Reply>> queue_close(CloseSend send, tcp::socket& socket, beast::flat_buffer& buffer) {
  const protocol::ControlMessage message = std::move(send.message);
  if (send.channel->try_send(message)) co_return close_sent_reply(true);
  if (!send.channel->is_open()) co_return close_sent_reply(false);
  // The client is looked at first, so a close whose client has gone is not
  // sent even when room comes at the same moment.
  auto [gone, queued] =
      co_await rt::select(0, WatchClient{&socket, &buffer}, QueueInChannel{send.channel.get(), &message});
  if (queued) co_return close_sent_reply(*queued);  // already queued: too late to take back
  co_return std::nullopt;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string head_bytes;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    // A client that trickles its head (a byte now and then) must not hold a
    // connection for good: the whole head arrives within the limit.
    stream.expires_after(shared->options.timings.head_limit);
    TappedBuffer tapped(buffer, head_bytes);
    auto [ec, n] = co_await http::async_read_header(stream, tapped, parser, asio::as_tuple(asio::use_awaitable));
    stream.expires_never();
    std::optional<Reply> refusal;
    if (!ec) {
      refusal = transfer_coding_refusal(std::string_view(head_bytes).substr(0, n));
      if (!refusal && parser.get().count(http::field::host) > 1) refusal = Reply::text(400, "bad request");
      if (!refusal && !body_framing_ok(parser)) refusal = Reply::text(400, "bad request");
      if (!refusal) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    }
    if (ec || refusal) {
      // A malformed or oversized request ends this connection alone, with the
      // HTTP layer's answer when there is one to give. A request whose body
      // length cannot be known for sure ends it too: whatever follows its head
      // could be read as another request. A head that did not arrive in time
      // ends it without a word.
      std::optional<Reply> answer;
      if (refusal) {
        answer = std::move(refusal);
      } else if (ec == http::error::body_limit) {
        answer = Reply::text(413, "length limit exceeded");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer = Reply::text(400, "bad request");
      }
      if (answer) {
        auto res = to_response(std::move(*answer), 11, false, false);
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    HttpRequest req = parser.release();
    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    const Target target = parse_target(std::string_view(req.target().data(), req.target().size()));
    const RequestHeaders headers{guarded_host(first_header(req, http::field::host), target),
                                 first_header(req, http::field::origin)};
    const Routed routed = route_of(target.path);
    const auto& state = *shared->state;

    std::optional<Reply> reply;
    if (routed.route == Route::none) {
      reply = Reply::empty(404);
    } else if (routed.route == Route::close ? req.method() != http::verb::post
                                            : req.method() != http::verb::get && !head) {
      reply = Reply::empty(405);
    } else {
      std::optional<std::string> param;
      if (!routed.param.empty() && !(param = decode_param(routed.param))) {
        reply = Reply::text(400, "invalid percent-encoding in the path");
      } else {
        switch (routed.route) {
          case Route::root: reply = root_redirect(); break;
          case Route::page: reply = shared->options.pages.page(state, headers); break;
          case Route::static_file: reply = shared->options.pages.static_file(headers, *param); break;
          case Route::requests: reply = requests_handler(state, headers); break;
          case Route::self: reply = self_handler(state, headers); break;
          case Route::body: reply = body_handler(state, headers, *param); break;
          case Route::close: {
            if (!text::is_valid_utf8(req.body())) {
              reply = Reply::text(400, "request body is not valid UTF-8");
              break;
            }
            auto decided = close_handler(state, headers, req.body());
            if (auto* refusal = std::get_if<Reply>(&decided)) {
              reply = std::move(*refusal);
            } else {
              reply = co_await queue_close(std::get<CloseSend>(std::move(decided)), stream.socket(), buffer);
              if (!reply) co_return;  // the client left while the close waited
            }
            break;
          }
          case Route::ws: {
            reply = ws_refusal(req, headers);
            if (reply) break;
            WsStream ws(FeedStream(std::move(stream)));
            ws.set_option(beast::websocket::stream_base::decorator(
                [](beast::websocket::response_type& res) { set_common_headers(res); }));
            std::string answer;
            ws.next_layer().capture_writes(&answer);
            auto [accept_ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
            ws.next_layer().capture_writes(nullptr);
            auto [write_ec, written] = co_await asio::async_write(
                ws.next_layer(), asio::buffer(without_server_header(std::move(answer))),
                asio::as_tuple(asio::use_awaitable));
            if (accept_ec || write_ec) co_return;
            co_await ws_session(std::move(ws), shared->state, shared->options.timings);
            co_return;
          }
          case Route::none: break;
        }
      }
    }

    auto res = to_response(std::move(*reply), req.version(), keep_alive, head);
    auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
  if (!endpoint.address().is_loopback()) {
    return fail("the Inspector listens on loopback addresses only, not " + endpoint.address().to_string());
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  conn::open_cloexec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + conn::candidate_text(endpoint) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<Result<void>> serve_inspector(tcp::acceptor listener, std::shared_ptr<state::ClientState> state,
                                              InspectorOptions options) {
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return fail("cannot read the Inspector's listening address: " + ec.message());
  log::get("ferows_core::inspect")->info("web interface on {}", conn::candidate_text(local));

  auto shared = std::make_shared<Shared>(Shared{std::move(state), std::move(options)});
  const auto ex = listener.get_executor();
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto [accept_ec, socket] = co_await conn::accept_cloexec(listener);
    if (accept_ec) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      // Out of descriptors and the like: wait a moment rather than spin.
      log::get("ferows_core::inspect")->warn("accepting a connection failed: {}", accept_ec.message());
      backoff.expires_after(shared->options.timings.accept_backoff);
      co_await backoff.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    rt::spawn_detached(ex, serve_connection(std::move(socket), shared));
  }
}

rt::Task spawn_inspector(const asio::any_io_executor& ex, tcp::acceptor listener,
                         std::shared_ptr<state::ClientState> state, InspectorOptions options) {
  return rt::Task::spawn(ex, [listener = std::move(listener), state = std::move(state),
                              options = std::move(options)]() mutable -> asio::awaitable<void> {
    auto result = co_await serve_inspector(std::move(listener), std::move(state), std::move(options));
    if (!result) log::get("ferows_desktop::commands")->error("inspector error: {}", result.error().full_text());
  });
}

}  // namespace ferrows::inspect
