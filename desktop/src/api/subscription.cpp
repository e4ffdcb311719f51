#include "api/subscription.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/url.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "conn/happy/happy.hpp"
#include "conn/timeout.hpp"
#include "conn/tls/settings.hpp"
#include "conn/tls/tls_stream.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace ferrows::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "ferows_desktop::commands";

// The byte stream under one WebSocket connection: TCP, or our TLS stream over
// it. Closing it ends the connection at once; the teardown below does just
// that, so a close from the server is answered and the connection dropped
// without waiting for the server's end of the closing handshake.
class WsTransport {
 public:
  using executor_type = asio::any_io_executor;

  explicit WsTransport(tcp::socket s) : plain_(std::move(s)) {}
  explicit WsTransport(conn::TlsStream s) : tls_(std::move(s)) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : executor_type(plain_->get_executor()); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The TLS handshake (TLS transports only).
  asio::awaitable<Result<void>> handshake_tls() { return tls_->handshake(); }

  void close() {
    if (tls_) tls_->close();
    if (plain_) {
      boost::system::error_code ignored;
      plain_->close(ignored);
    }
  }

 private:
  std::optional<tcp::socket> plain_;
  std::optional<conn::TlsStream> tls_;
};

// Beast's customisation points for the transport, found by argument-dependent
// lookup.
void beast_close_socket(WsTransport& t) { t.close(); }

template <class Handler>
void async_teardown(beast::role_type, WsTransport& t, Handler&& handler) {
  t.close();
  asio::post(t.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

using WsStream = websocket::stream<WsTransport>;

// Called after each step that reports errors as values: an aborted task
// ends here rather than reading its own cancellation as a connection error.
asio::awaitable<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// The host of `host` without port and path; empty when the authority holds
// user information (such a URL never forms a request anyway).
std::string_view host_part(std::string_view host) {
  std::string_view authority = host.substr(0, host.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view part) {
  if (text::equals_ignore_ascii_case(part, "localhost")) return true;
  boost::system::error_code ec;
  if (part.starts_with('[') && part.ends_with(']')) {
    auto v6 = asio::ip::make_address_v6(std::string(part.substr(1, part.size() - 2)), ec);
    return !ec && v6.is_loopback();
  }
  auto v4 = asio::ip::make_address_v4(std::string(part), ec);
  return !ec && v4.to_bytes()[0] == 127;
}

std::string close_frame_text(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "no status code";
  if (r.reason.empty()) return fmt::format("code {}", static_cast<unsigned>(r.code));
  return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(r.code),
                     std::string(r.reason.data(), r.reason.size()));
}

std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error connect_error(Error e) { return std::move(e).context("ws connect"); }

// Connect, TLS and the WebSocket handshake. Errors are the bare descriptions;
// the caller adds "ws connect".
asio::awaitable<Result<std::unique_ptr<WsStream>>> open_connection(const Url& url, const std::string& token,
                                                                    const SubscriptionOptions& options,
                                                                    std::chrono::milliseconds connect_limit) {
  conn::ConnectOptions connect;
  connect.resolver = options.resolver;
  auto socket = co_await conn::happy_eyeballs_connect(url.connect_target, connect_limit, connect);
  if (!socket) co_return fail(std::move(socket.error()));

  std::unique_ptr<WsStream> ws;
  if (url.secure) {
    auto tls = client_tls_settings(options.trust_anchors_pem);
    if (!tls) co_return fail(std::move(tls.error()));
    auto stream = conn::TlsStream::client(std::move(*socket), **tls, url.host);
    if (!stream) co_return fail(std::move(stream.error()));
    ws = std::make_unique<WsStream>(std::move(*stream));
    // The TLS stream must not move while its handshake runs: it already sits
    // inside the WebSocket stream.
    auto shaken = co_await ws->next_layer().handshake_tls();
    if (!shaken) co_return fail(std::move(shaken.error()));
  } else {
    ws = std::make_unique<WsStream>(std::move(*socket));
  }

  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::user_agent, ws_user_agent());
    req.set(http::field::sec_websocket_protocol, kWsSubprotocol);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, url.host_header, url.target, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
    co_return fail(fmt::format("the server answered {} instead of switching protocols",
                               status_line_text(res.result_int())));
  }
  if (ec) co_return fail(Error::from_code(ec));
  const auto named = res[http::field::sec_websocket_protocol];
  const std::string selected(named.data(), named.size());
  if (selected != kWsSubprotocol) {
    if (selected.empty()) {
      co_return fail(fmt::format("the server selected no subprotocol ({} was offered)", kWsSubprotocol));
    }
    co_return fail(fmt::format("the server selected the subprotocol \"{}\" instead of {}", selected, kWsSubprotocol));
  }
  co_return ws;
}

}  // namespace

std::optional<std::string> api_base_url_override() {
  const char* v = std::getenv("FEROWS_API_BASE_URL");
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string ws_host(const std::optional<std::string>& base_url_override, std::string_view server_addr) {
  if (base_url_override) {
    std::string_view h = *base_url_override;
    while (h.starts_with("https://")) h.remove_prefix(8);
    while (h.starts_with("http://")) h.remove_prefix(7);
    while (h.ends_with('/')) h.remove_suffix(1);
    return std::string(h);
  }
  std::string_view h = text::trim_white_space(server_addr.substr(0, server_addr.find(':')));
  if (h.empty()) return std::string(kApiHost);
  for (std::string_view known : kServiceHostNames) {
    if (text::equals_ignore_ascii_case(h, known)) return std::string(kApiHost);
  }
  return std::string(h);
}

std::string_view ws_scheme(std::string_view host, const std::optional<std::string>& base_url_override) {
  if (is_loopback_host(host_part(host))) return "ws";
  if (base_url_override && base_url_override->starts_with("http://") &&
      base_url_override->find(":8080") != std::string::npos) {
    return "ws";
  }
  return "wss";
}

std::string ws_url(const std::optional<std::string>& base_url_override, std::string_view server_addr,
                   std::string_view path) {
  const std::string host = ws_host(base_url_override, server_addr);
  return fmt::format("{}://{}{}", ws_scheme(host, base_url_override), host, path);
}

std::string ws_user_agent() { return fmt::format("ferows-desktop/{}", kVersion); }

std::string new_subscription_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no secure random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

unsigned SubscriptionBackoff::after(const ConnectionEnd& end, Clock::duration short_connection) {
  if (end.clean() && end.open_for >= short_connection) {
    delay_ = kFirst;
    return 0;
  }
  const unsigned wait = delay_;
  delay_ = delay_ >= kCap / 2 ? kCap : delay_ * 2;
  return wait;
}

asio::awaitable<ConnectionEnd> ws_subscription_client(std::string url, std::string token, std::string event_name,
                                                      EventSink sink, SubscriptionOptions options) {
  auto parsed = parse_url(url, UrlKind::websocket);
  if (!parsed) co_return ConnectionEnd{std::move(parsed.error()).context("build ws request")};
  if (text::has_control_chars(token)) {
    co_return ConnectionEnd{
        Error("the token holds a control character").context("bad token").context("build ws request")};
  }

  // The connect step gets a little more than the whole limit, so that the
  // limit's own text is the one that shows when time runs out.
  const auto limit = options.timings.handshake_limit;
  auto opened =
      co_await conn::with_timeout(limit, open_connection(*parsed, token, options, limit + std::chrono::seconds(1)));
  co_await throw_if_aborted();
  if (!opened) co_return ConnectionEnd{connect_error(Error("handshake timed out", ErrorKind::timed_out))};
  if (!*opened) co_return ConnectionEnd{connect_error(std::move(opened->error()))};
  std::unique_ptr<WsStream> ws = std::move(**opened);
  const Clock::time_point open_at = Clock::now();
  auto log = log::get(std::string(kLogTarget));

  nlohmann::ordered_json marker;
  marker["__meta__"] = "connected";
  marker["url"] = url;
  sink(json_text(marker));

  bool server_closed = false;
  ws->control_callback([&server_closed](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) server_closed = true;
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_await throw_if_aborted();
    if (server_closed || ec == websocket::error::closed) {
      log->info("{}: server closed: {}", event_name, close_frame_text(ws->reason()));
      co_return ConnectionEnd{std::nullopt, Clock::now() - open_at};
    }
    if (ec) co_return ConnectionEnd{Error::from_code(ec).context("ws recv"), Clock::now() - open_at};
    if (ws->got_text()) {
      const auto data = buffer.cdata();
      sink(json_text(std::string(static_cast<const char*>(data.data()), data.size())));
    }
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> run_ws_subscription(std::string url, std::string token, std::string event_name,
                                          EventSink sink, SubscriptionOptions options) {
  auto log = log::get(std::string(kLogTarget));
  SubscriptionBackoff backoff;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ConnectionEnd end = co_await ws_subscription_client(url, token, event_name, sink, options);
    co_await throw_if_aborted();
    const unsigned wait = backoff.after(end, options.timings.short_connection);
    if (end.error) {
      log->warn("{}: stream error, reconnecting in {}s: {}", event_name, wait, end.error->full_text());
    } else if (wait != 0) {
      log->info("{}: connection ended {} ms after it opened, reconnecting in {}s", event_name,
                std::chrono::duration_cast<std::chrono::milliseconds>(end.open_for).count(), wait);
    }
    if (wait == 0) continue;
    timer.expires_after(wait * options.timings.delay_unit);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ferrows::api
