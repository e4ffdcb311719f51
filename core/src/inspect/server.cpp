#include "inspect/server.hpp"

#include <sys/socket.h>

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.hpp"
#include "conn/happy/happy.hpp"
#include "http/framer.hpp"
#include "inspect/feed.hpp"
#include "inspect/guards.hpp"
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
  std::shared_ptr<client::ClientState> state;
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

// Waits for room in the command channel for the close. Nothing when the
// client went away meanwhile: the request is dropped and nothing is sent.
asio::awaitable<std::optional<Reply>> queue_close(CloseSend send, tcp::socket& socket) {
  const auto ex = co_await asio::this_coro::executor;
  if (send.channel->try_send(send.message)) co_return close_sent_reply(true);
  if (!send.channel->is_open()) co_return close_sent_reply(false);
  auto [order, failure, queued, ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send.channel->send(send.message), asio::deferred),
          socket.async_wait(tcp::socket::wait_read, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!failure) co_return close_sent_reply(queued);
  // The socket became readable first: either the client left or it sent its
  // next request early. Only in the second case does the close go on.
  char byte;
  boost::system::error_code peek_ec;
  const auto n = socket.receive(asio::buffer(&byte, 1), MSG_PEEK | MSG_DONTWAIT, peek_ec);
  if (ec || peek_ec || n == 0) co_return std::nullopt;
  co_return close_sent_reply(co_await send.channel->send(std::move(send.message)));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A malformed or oversized request ends this connection alone, with the
      // HTTP layer's answer when there is one to give.
      std::optional<Reply> answer;
      if (ec == http::error::body_limit) {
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
    const RequestHeaders headers{first_header(req, http::field::host), first_header(req, http::field::origin)};

    std::string_view path(req.target().data(), req.target().size());
    path = path.substr(0, path.find('?'));
    const Routed routed = route_of(path);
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
              reply = co_await queue_close(std::get<CloseSend>(std::move(decided)), stream.socket());
              if (!reply) co_return;  // the client left while the close waited
            }
            break;
          }
          case Route::ws: {
            reply = ws_refusal(req);
            if (reply) break;
            WsStream ws(FeedStream(std::move(stream)));
            ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& res) {
              res.erase(http::field::server);
              set_common_headers(res);
            }));
            auto [accept_ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
            if (accept_ec) co_return;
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
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + conn::candidate_text(endpoint) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<Result<void>> serve_inspector(tcp::acceptor listener, std::shared_ptr<client::ClientState> state,
                                              InspectorOptions options) {
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return fail("cannot read the Inspector's listening address: " + ec.message());
  log::get("ferows_core::inspect")->info("web interface on {}", conn::candidate_text(local));

  auto shared = std::make_shared<Shared>(Shared{std::move(state), std::move(options)});
  const auto ex = listener.get_executor();
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto [accept_ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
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
                         std::shared_ptr<client::ClientState> state, InspectorOptions options) {
  return rt::Task::spawn(ex, [listener = std::move(listener), state = std::move(state),
                              options = std::move(options)]() mutable -> asio::awaitable<void> {
    auto result = co_await serve_inspector(std::move(listener), std::move(state), std::move(options));
    if (!result) log::get("ferows_desktop::commands")->error("inspector error: {}", result.error().full_text());
  });
}

}  // namespace ferrows::inspect
