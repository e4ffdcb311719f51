#include "api/subscription.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/url.hpp"
#include "api/websocket.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "conn/happy/happy.hpp"
#include "conn/timeout.hpp"
#include "conn/tls/settings.hpp"
#include "conn/tls/tls_stream.hpp"
#include "rt/notifier.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace ferrows::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "ferows_desktop::commands";

// The byte stream under one WebSocket connection: TCP, or our TLS stream over
// it. Closing it ends the connection at once: a close from the server is
// answered and the connection dropped without waiting for the server's end of
// the closing handshake.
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

// Called after each step that reports errors as values: an aborted task
// ends here rather than reading its own cancellation as a connection error.
asio::awaitable<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// The host of `host` without port, path and IPv6 brackets; empty when the
// authority holds user information (such a URL never forms a request anyway).
std::string_view host_part(std::string_view host) {
  std::string_view authority = host.substr(0, host.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The reason is the server's own text: its control characters are escaped
// so that it stays within its log line.
std::string close_frame_text(const ws::Message& close) {
  if (!close.close_code) return "no status code";
  if (close.payload.empty()) return fmt::format("code {}", *close.close_code);
  return fmt::format("code {}, reason \"{}\"", *close.close_code, text::escape_control_chars(close.payload));
}

std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A relayed message's event: the message's text as a JSON string, written
// straight into a buffer of its final size (a message may be 16 MiB, so no
// JSON value and no growing output are made on the way). The escapes are
// those of the JSON writer: \" \\ \b \f \n \r \t, \u00xx for the other
// control characters; every other byte (the reader has checked the UTF-8) as
// it is. The message goes as soon as its event is made, so only one of the
// two waits for room toward the page.
std::string json_string(std::string message) {
  const std::string_view text = message;
  static constexpr char kHex[] = "0123456789abcdef";
  auto short_escape = [](char c) -> char {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '\b': return 'b';
      case '\f': return 'f';
      case '\n': return 'n';
      case '\r': return 'r';
      case '\t': return 't';
      default: return 0;
    }
  };
  std::size_t size = 2;
  for (char c : text) {
    size += short_escape(c) ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
  }
  std::string out;
  out.reserve(size);
  out += '"';
  // Runs of plain bytes go in whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char e = short_escape(c);
    if (!e && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (e) {
      out += '\\';
      out += e;
    } else {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0x0f];
    }
  }
  out.append(text.substr(plain));
  out += '"';
  return out;
}

Error connect_error(Error e) { return std::move(e).context("ws connect"); }

// An open WebSocket connection: the transport and the reader of the server's
// frames, which holds whatever arrived after the handshake's answer.
struct WsConnection {
  std::unique_ptr<WsTransport> transport;
  ws::FrameReader reader;
};

// The opening handshake's request (RFC 6455 section 4.1), whole, so that it
// leaves in one write.
std::string handshake_request(const Url& url, const std::string& key, const std::string& token) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {}\r\n"
      "User-Agent: {}\r\nAuthorization: Bearer {}\r\n\r\n",
      url.target, url.host_header, key, kWsSubprotocol, ws_user_agent(), token);
}

// The server's answer must switch to this WebSocket connection: 101, the
// upgrade headers, the accept value of our key and our subprotocol.
Result<void> check_handshake_answer(const http::response<http::empty_body>& res, const std::string& key) {
  if (res.result_int() != 101) {
    return fail(fmt::format("the server answered {} instead of switching protocols", status_line_text(res.result_int())));
  }
  const auto upgrade = res[http::field::upgrade];
  if (!text::equals_ignore_ascii_case(std::string_view(upgrade.data(), upgrade.size()), "websocket")) {
    return fail("the server's answer does not upgrade to websocket");
  }
  if (!http::token_list(res[http::field::connection]).exists("upgrade")) {
    return fail("the server's answer does not name Upgrade in its Connection header");
  }
  // Exactly one accept field: a second one, whatever it holds, is an answer
  // that was not made for this request alone.
  const std::size_t accepts = res.count(http::field::sec_websocket_accept);
  if (accepts == 0) return fail("the server's answer has no Sec-WebSocket-Accept");
  if (accepts > 1) return fail(fmt::format("the server's answer has {} Sec-WebSocket-Accept fields", accepts));
  const auto accept = res[http::field::sec_websocket_accept];
  if (!ws::accept_matches(ws::accept_for(key), std::string_view(accept.data(), accept.size()))) {
    return fail("the server's Sec-WebSocket-Accept does not match the key sent");
  }
  // No extension was offered, so the server may not use one (RFC 6455
  // section 4.1): its frames would set bits this reader refuses.
  if (auto ext = res.find(http::field::sec_websocket_extensions); ext != res.end()) {
    return fail(fmt::format("the server's answer names the extension \"{}\", which was not offered",
                            std::string_view(ext->value().data(), ext->value().size())));
  }
  const auto named = res[http::field::sec_websocket_protocol];
  const std::string selected(named.data(), named.size());
  if (selected != kWsSubprotocol) {
    if (selected.empty()) return fail(fmt::format("the server selected no subprotocol ({} was offered)", kWsSubprotocol));
    return fail(fmt::format("the server selected the subprotocol \"{}\" instead of {}", selected, kWsSubprotocol));
  }
  return {};
}

// Connect, TLS and the WebSocket handshake. Errors are the bare descriptions;
// the caller adds "ws connect".
asio::awaitable<Result<WsConnection>> open_connection(const Url& url, const std::string& token,
                                                      const SubscriptionOptions& options,
                                                      std::chrono::milliseconds connect_limit) {
  conn::ConnectOptions connect;
  connect.resolver = options.resolver;
  auto socket = co_await conn::happy_eyeballs_connect(url.connect_target, connect_limit, connect);
  if (!socket) co_return fail(std::move(socket.error()));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // A subscription mostly waits: the system's keep-alive notices a peer that
  // vanished even where no ping of ours would be answered for a while.
  socket->set_option(asio::socket_base::keep_alive(true), ignored);

  WsConnection c;
  if (url.secure) {
    auto tls = client_tls_settings(options.trust_anchors_pem);
    if (!tls) co_return fail(std::move(tls.error()));
    auto stream = conn::TlsStream::client(std::move(*socket), **tls, url.host);
    if (!stream) co_return fail(std::move(stream.error()));
    // The TLS stream must not move while its handshake runs: it already sits
    // where the connection keeps it.
    c.transport = std::make_unique<WsTransport>(std::move(*stream));
    auto shaken = co_await c.transport->handshake_tls();
    if (!shaken) co_return fail(std::move(shaken.error()));
  } else {
    c.transport = std::make_unique<WsTransport>(std::move(*socket));
  }

  const std::string key = ws::new_key();
  const std::string request = handshake_request(url, key, token);
  auto [wec, wn] = co_await asio::async_write(*c.transport, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(Error::from_code(wec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kReplyHeaderLimit);
  auto [rec, rn] = co_await http::async_read_header(*c.transport, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(Error::from_code(rec));
  if (auto checked = check_handshake_answer(parser.get(), key); !checked) co_return fail(std::move(checked.error()));
  // Frames the server sent right behind its answer.
  const auto rest = buffer.cdata();
  c.reader.feed(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  co_return std::move(c);
}

// Sends one control frame; its failure is the caller's to ignore.
asio::awaitable<void> send_control(WsTransport& t, ws::Opcode opcode, std::string_view payload) {
  const std::string frame = ws::client_frame(opcode, payload, ws::new_mask());
  co_await asio::async_write(t, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The window's counts behind a mutex (receipts come back on the shell's
// thread) and a notifier that wakes the subscription waiting for room.
struct DeliveryWindow::State {
  explicit State(DeliveryLimits l) : limits(l) {}
  const DeliveryLimits limits;
  mutable std::mutex mutex;
  std::size_t events = 0;
  std::size_t bytes = 0;
  rt::ChangeNotifier freed;

  bool try_take(std::size_t n) {
    std::lock_guard lock(mutex);
    if (events != 0 && (events >= limits.events || bytes + n > limits.bytes)) return false;
    ++events;
    bytes += n;
    return true;
  }
  void give_back(std::size_t n) {
    {
      std::lock_guard lock(mutex);
      --events;
      bytes -= n;
    }
    freed.notify();
  }
};

namespace {

// Gives its room back once: when called, or when its last copy goes.
struct Receipt {
  std::shared_ptr<DeliveryWindow::State> state;
  std::size_t bytes;
  std::atomic<bool> done = false;
  Receipt(std::shared_ptr<DeliveryWindow::State> s, std::size_t n) : state(std::move(s)), bytes(n) {}
  ~Receipt() { give(); }
  void give() {
    if (!done.exchange(true)) state->give_back(bytes);
  }
};

}  // namespace

DeliveryWindow::DeliveryWindow(DeliveryLimits limits) : state_(std::make_shared<State>(limits)) {}
DeliveryWindow::~DeliveryWindow() = default;

asio::awaitable<Delivered> DeliveryWindow::reserve(std::size_t bytes) {
  // The listener is taken before the first look, so a receipt that comes
  // back between the look and the wait still wakes it.
  auto listener = state_->freed.listener_from_now();
  while (!state_->try_take(bytes)) co_await listener.changed();
  auto receipt = std::make_shared<Receipt>(state_, bytes);
  co_return Delivered([receipt] { receipt->give(); });
}

std::size_t DeliveryWindow::events_out() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::size_t DeliveryWindow::bytes_out() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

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

std::string_view ws_scheme(std::string_view host) { return is_loopback_host(host_part(host)) ? "ws" : "wss"; }

std::string ws_url(const std::optional<std::string>& base_url_override, std::string_view server_addr,
                   std::string_view path) {
  const std::string host = ws_host(base_url_override, server_addr);
  return fmt::format("{}://{}{}", ws_scheme(host), host, path);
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
                                                      EventSink sink, SubscriptionOptions options,
                                                      std::shared_ptr<DeliveryWindow> window) {
  if (!window) window = std::make_shared<DeliveryWindow>(options.delivery);
  auto parsed = parse_url(url, UrlKind::websocket);
  if (!parsed) co_return ConnectionEnd{std::move(parsed.error()).context("build ws request")};
  std::optional<Error> refusal = plain_token_refusal(url, UrlKind::websocket);
  if (refusal) co_return ConnectionEnd{std::move(*refusal).context("build ws request")};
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
  WsConnection c = std::move(**opened);
  WsTransport& transport = *c.transport;
  const Clock::time_point open_at = Clock::now();
  auto log = log::get(std::string(kLogTarget));
  auto ended = [&](std::optional<Error> error) {
    transport.close();
    return ConnectionEnd{std::move(error), Clock::now() - open_at};
  };

  // Each event waits for room among those still on their way to the page;
  // meanwhile nothing more is read from the socket.
  std::string event;
  {
    nlohmann::ordered_json marker;
    marker["__meta__"] = "connected";
    marker["url"] = url;
    event = json_text(marker);
  }
  Delivered delivered = co_await window->reserve(event.size());
  sink(std::move(event), std::move(delivered));

  std::array<char, 16 * 1024> chunk;
  asio::steady_timer silence(co_await asio::this_coro::executor);
  // A ping went out after a silence and nothing has come since.
  bool pinged = false;
  for (;;) {
    auto next = c.reader.next();
    if (!next) co_return ended(std::move(next.error()).context("ws recv"));
    if (!*next) {
      // The read races the silence limit. Both results are looked at: a read
      // that completed with bytes as the limit passed keeps them.
      silence.expires_after(pinged ? options.timings.ping_answer : options.timings.idle_ping);
      auto [order, ec, n, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              transport.async_read_some(asio::buffer(chunk), asio::deferred), silence.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      co_await throw_if_aborted();
      if (ec == asio::error::operation_aborted && n == 0) {
        if (pinged) {
          co_return ended(Error("the server answered nothing to a ping", ErrorKind::timed_out).context("ws recv"));
        }
        pinged = true;
        co_await send_control(transport, ws::Opcode::ping, {});
        co_await throw_if_aborted();
        continue;
      }
      if (ec) co_return ended(Error::from_code(ec).context("ws recv"));
      pinged = false;
      c.reader.feed(std::string_view(chunk.data(), n));
      continue;
    }
    ws::Message& m = **next;
    switch (m.kind) {
      case ws::Opcode::text:
        event = json_string(std::move(m.payload));
        delivered = co_await window->reserve(event.size());
        co_await throw_if_aborted();
        sink(std::move(event), std::move(delivered));
        break;
      case ws::Opcode::ping:
        co_await send_control(transport, ws::Opcode::pong, m.payload);
        co_await throw_if_aborted();
        break;
      case ws::Opcode::close: {
        log->info("{}: server closed: {}", event_name, close_frame_text(m));
        // Answer with the server's code and end at once: the server's end of
        // the closing handshake is not waited for.
        std::string answer;
        if (m.close_code) {
          answer += static_cast<char>(*m.close_code >> 8);
          answer += static_cast<char>(*m.close_code & 0xff);
        }
        co_await send_control(transport, ws::Opcode::close, answer);
        co_await throw_if_aborted();
        co_return ended(std::nullopt);
      }
      default: break;  // binary messages and pongs do not reach the page
    }
  }
}

asio::awaitable<void> run_ws_subscription(std::string url, std::string token, std::string event_name,
                                          EventSink sink, SubscriptionOptions options) {
  auto log = log::get(std::string(kLogTarget));
  SubscriptionBackoff backoff;
  auto window = std::make_shared<DeliveryWindow>(options.delivery);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ConnectionEnd end = co_await ws_subscription_client(url, token, event_name, sink, options, window);
    co_await throw_if_aborted();
    const unsigned wait = backoff.after(end, options.timings.short_connection);
    if (end.error) {
      log->warn("{}: stream error, reconnecting in {}s: {}", event_name, wait,
                text::escape_control_chars(end.error->full_text()));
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
