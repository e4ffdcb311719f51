/*
 * Runs the browser sign-in: a one-shot loopback listener receives the browser's redirect, its code
 * is exchanged for the account token, the token is saved through the hooks, and the profile is
 * fetched. browser_sign_in drives these steps in order and reports each as an "auth-status" event.
 * answer_one_callback serves the single browser request, using parse_callback_request to pull
 * code, state and error from its request line and callback_reply to build the page it answers
 * with. The state from new_sign_in_state is made per flow and must come back unchanged. Both waits
 * go through unless_cancelled, so hooks.cancel can end the flow at either.
 */
#include "api/sign_in.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "api/base_url.hpp"
#include "api/records.hpp"
#include "api/requests.hpp"
#include "api/url.hpp"
#include "base/log.hpp"
#include "conn/cloexec.hpp"
#include "conn/timeout.hpp"
#include "json/json.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ferrows::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ojson = nlohmann::ordered_json;

// Inline stylesheet, so the callback page needs no second request to the listener, which answers
// only one.
constexpr std::string_view kStyle =
    "body{font-family:'Styrene B',system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;background:#fdfcfa;"
    "color:#1b1a18;margin:0}.card{max-width:400px;margin:96px auto;padding:40px 32px;background:#fff;"
    "border:1px solid #e9e7e4;border-radius:16px;text-align:center;box-shadow:0 24px 48px -24px "
    "rgba(27,26,24,.18)}.icon{margin-top:18px}h1{font-size:20px;font-weight:600;margin:14px 0 6px}"
    "p{font-size:14px;color:#73716e;line-height:1.55;margin:0}";

// Placed at the top of every callback page, before the status icon.
constexpr std::string_view kLogo =
    "<svg width='36' height='36' viewBox='0 0 32 32' role='img' aria-label='ferrows' "
    "xmlns='http://www.w3.org/2000/svg'><rect width='32' height='32' rx='7.5' fill='#C7E6D3'/>"
    "<path d='M13 6v15.5a4 4 0 0 0 4 4h7' fill='none' stroke='#1B1A18' stroke-width='2.9' "
    "stroke-linecap='round' stroke-linejoin='round'/><path d='M8 12.5h16' fill='none' stroke='#FF6B6B' "
    "stroke-width='2.9' stroke-linecap='round'/></svg>";

// render_auth_page shows this only for PageIcon::success; any other icon value gets kFailureIcon.
constexpr std::string_view kSuccessIcon =
    "<svg class='icon' width='44' height='44' viewBox='0 0 24 24' aria-hidden='true' fill='none' "
    "stroke='#67c090' stroke-width='1.8'><circle cx='12' cy='12' r='10'/>"
    "<path d='M7.5 12.5l3 3 6-6.5' stroke-linecap='round' stroke-linejoin='round'/></svg>";

constexpr std::string_view kFailureIcon =
    "<svg class='icon' width='44' height='44' viewBox='0 0 24 24' aria-hidden='true' fill='none' "
    "stroke='#ff6b6b' stroke-width='1.8'><circle cx='12' cy='12' r='10'/>"
    "<path d='M9 9l6 6M15 9l-6 6' stroke-linecap='round'/></svg>";

// Status line of every failure page; only the authorized case answers 200.
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request";

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The base of every auth-status event; callers add "reason", "url" or "email" to it.
ojson status_event(std::string_view status) { return ojson{{"status", status}}; }

// What the browser's one request decided: the code, or the failure whose page
// has been written.
struct Callback {
  std::optional<std::string> code;
  std::string error;
};

// Accept, read, or request-line failures return an error without any page; every parsed request
// gets a page and a Callback.
asio::awaitable<Result<Callback>> answer_one_callback(tcp::acceptor& listener, const std::string& state) {
  auto [aec, socket] = co_await conn::accept_cloexec(listener);
  if (aec) co_return fail(fmt::format("accept callback: {}", aec.message()));
  // Only one read is made, so the request line must arrive within the first 8192 bytes; later
  // bytes are never looked at.
  std::array<char, 8192> buf;
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  // End of stream is accepted, so a sender that closes after its request is still parsed from the
  // n bytes it sent.
  if (rec && rec != asio::error::eof) co_return fail(fmt::format("read request: {}", rec.message()));
  auto params = parse_callback_request(std::string_view(buf.data(), n));
  if (!params) co_return fail(std::move(params.error()));

  Callback out;
  std::string reply;
  // A provider "error" wins even when code and state are also present; it is HTML-escaped before
  // going into the page.
  if (params->error) {
    reply = callback_reply(kBadRequest, PageIcon::failure, "Authorization failed",
                           fmt::format("<p>{}</p>", text::escape_html(*params->error)));
    out.error = fmt::format("authorization failed: {}", *params->error);
  } else if (!params->code || !params->state) {
    reply = callback_reply(kBadRequest, PageIcon::failure, "Missing code or state",
                           "<p>The browser callback was malformed. Click <strong>Sign in with browser</strong> in "
                           "Ferrows again.</p>");
    out.error = "callback missing `code` or `state` query parameter";
  } else if (*params->state != state) {
    reply = callback_reply(kBadRequest, PageIcon::failure, "State mismatch",
                           "<p>The login flow was interrupted. Click <strong>Sign in with browser</strong> in "
                           "Ferrows again.</p>");
    out.error = "state mismatch: possible CSRF — aborting";
  } else {
    reply = callback_reply("HTTP/1.1 200 OK", PageIcon::success, "Authorized",
                           "<p>You can close this tab and return to Ferrows.</p>");
    out.code = std::move(params->code);
  }
  // The write result is ignored: the decision in out stands even if the browser never receives its
  // page.
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return out;
}

// Runs `step` unless `cancel` is notified first (at once when it already
// was); nullopt when cancelled. Without a canceller the step just runs.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(const std::optional<rt::ChangeNotifier::Listener>& cancel,
                                                   asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  // Without a canceller the step runs to its end, which here is still bounded by its own timeout.
  if (!cancel) co_return co_await std::move(step);
  if (cancel->has_changed()) co_return std::nullopt;
  // The || operator runs both and cancels the loser; index 0 means the step finished first.
  auto r = co_await (std::move(step) || cancel->wait_ready());
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

}  // namespace

// 'B' gives 11, '7' gives 7, and 'g' gives nullopt.
std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string new_sign_in_state() {
  // Sixteen random bytes, hex-encoded two digits per byte in order, give a 32-digit lowercase
  // state.
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no secure random bytes");
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10, so the 13th hex
  // digit is always 4 and the 17th one of 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// "a%20b+c" gives "a b c"; a '%' not followed by two hex digits, as in "%zz", is kept as is.
std::string decode_query_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) && hex_digit_value(raw[i + 2])) {
      out += static_cast<char>(*hex_digit_value(raw[i + 1]) << 4 | *hex_digit_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  // If decoding produced invalid UTF-8, such as "%ff", the whole raw value is returned undecoded,
  // not a partly decoded one.
  return text::is_valid_utf8(out) ? out : std::string(raw);
}

// Only the request line matters: "GET /?code=abc&state=xyz HTTP/1.1" gives code "abc" and state
// "xyz"; headers and body are ignored.
Result<CallbackParams> parse_callback_request(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  // A line with fewer than two whitespace-separated pieces has no target and is an error.
  if (pieces.size() < 2) return fail(fmt::format("malformed request line: {}", json::quoted(line)));
  std::string_view target = pieces[1];
  CallbackParams p;
  auto q = target.find('?');
  // A target without '?' yields all three fields empty, which the caller answers as missing code
  // or state.
  if (q == std::string_view::npos) return p;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  // The <= keeps a trailing empty piece; pieces without '=' and unknown keys are skipped, and a
  // repeated key keeps its last value.
  for (std::size_t start = 0; start <= query.size();) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string value = decode_query_value(piece.substr(eq + 1));
      if (key == "code") p.code = std::move(value);
      else if (key == "state") p.state = std::move(value);
      else if (key == "error") p.error = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return p;
}

// title and message_html go in unescaped, so callers must escape any text taken from the request.
std::string render_auth_page(PageIcon icon, std::string_view title, std::string_view message_html) {
  return fmt::format(
      "<!doctype html><meta charset='utf-8'><title>Ferrows</title><style>{}</style><div class='card'>{}{}<h1>{}</h1>{}</div>",
      kStyle, kLogo, icon == PageIcon::success ? kSuccessIcon : kFailureIcon, title, message_html);
}

std::string callback_reply(std::string_view status_line, PageIcon icon, std::string_view title,
                           std::string_view message_html) {
  std::string page = render_auth_page(icon, title, message_html);
  // Content-Length is the page's size in bytes, and Connection: close matches the socket being
  // closed after this one reply.
  return fmt::format("{}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status_line, page.size(), page);
}

asio::awaitable<Result<UserProfile>> browser_sign_in(SignInHooks hooks, SignInOptions options) {
  // The exchange returns the account token: over plain http only to this
  // machine. Refused before anything opens, the browser included.
  const std::string base = trim_trailing_slashes(api_base_url());
  std::optional<Error> refusal = plain_token_refusal(base + "/api/v1/auth/cli-token-exchange");
  if (refusal) {
    ojson failed = status_event("failed");
    failed["reason"] = refusal->short_text();
    hooks.emit("auth-status", failed);
    co_return std::unexpected(std::move(*refusal));
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  conn::open_cloexec(listener, loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(fmt::format("bind callback listener: {}", ec.message()));
  auto local = listener.local_endpoint(ec);
  if (ec) co_return fail(fmt::format("local_addr: {}", ec.message()));

  const std::string state = new_sign_in_state();
  const std::string url =
      fmt::format("{}/cli/authorize?callback=http://127.0.0.1:{}&state={}", base, local.port(), state);
  ojson opening = status_event("opening_browser");
  opening["url"] = url;
  hooks.emit("auth-status", opening);

  // A browser that cannot be opened does not end the flow: the page shows the
  // URL so the user can open it by hand, and the wait below still bounds it.
  if (auto open_error = hooks.open_browser(url)) {
    log::get("ferows_desktop::commands")
        ->warn("could not auto-open browser: {}. Open this URL manually: {}", *open_error, url);
    ojson failed_open = status_event("browser_open_failed");
    failed_open["url"] = url;
    hooks.emit("auth-status", failed_open);
  } else {
    hooks.emit("auth-status", status_event("waiting"));
  }

  auto fail_with = [&](std::string text) {
    ojson failed = status_event("failed");
    failed["reason"] = text;
    hooks.emit("auth-status", failed);
    return std::unexpected(Error(std::move(text)));
  };

  // The timeout wraps only the callback wait, and cancel wraps both; the listener is closed right
  // after, whatever the outcome.
  auto waited = co_await unless_cancelled(
      hooks.cancel, conn::with_timeout(options.timings.callback_wait, answer_one_callback(listener, state)));
  listener.close(ec);
  if (!waited) co_return fail_with(std::string(kSignInCancelled));
  auto& answered = *waited;
  // An empty inner result means the callback wait ran out of time before any request was answered.
  if (!answered) {
    co_return fail_with(fmt::format("timed out waiting for authorization ({} seconds). Try Sign in again.",
                                    std::chrono::duration_cast<std::chrono::seconds>(options.timings.callback_wait).count()));
  }
  // First an accept or read failure, then a request answered with a failure page; either ends the
  // flow with a failed event.
  if (!*answered) co_return fail_with(answered->error().short_text());
  if (!(*answered)->code) co_return fail_with((*answered)->error);
  const std::string code = *(*answered)->code;

  hooks.emit("auth-status", status_event("exchanging"));
  auto client = HttpClient::make(options.client);
  if (!client) co_return fail_with(fmt::format("failed to build http client: {}", client.error().full_text()));
  // The token field stays empty because the code travels in the body; the plain-http check was
  // done on this same URL at the start.
  Request exchange{Method::post, base + "/api/v1/auth/cli-token-exchange", "",
                   nlohmann::json{{"code", code}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto sent = co_await unless_cancelled(hooks.cancel, client->send(std::move(exchange), ReadBody::always));
  if (!sent) co_return fail_with(std::string(kSignInCancelled));
  auto& reply = *sent;
  if (!reply) co_return fail_with(fmt::format("token exchange request failed: {}", reply.error().full_text()));
  if (!reply->success()) {
    std::string body = text::utf8_lossy(reply->body);
    // The first 200 characters (code points), not bytes.
    std::size_t cut = 0;
    // Counts a lead byte and skips its continuation bytes, so a 300-character body of two-byte
    // letters is cut at 400 bytes.
    for (int chars = 0; cut < body.size() && chars < 200; ++chars) {
      ++cut;
      while (cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) ++cut;
    }
    co_return fail_with(fmt::format("token exchange returned {} — {}", reply->status, body.substr(0, cut)));
  }
  if (reply->body_error) {
    co_return fail_with(fmt::format("decode exchange response: {}", reply->body_error->full_text()));
  }
  auto exchanged = read_reply<OAuthExchangeResponse>(reply->body);
  if (!exchanged) co_return fail_with("decode exchange response: error decoding response body");

  // Saving comes before the success events, so "auth-changed" is only sent once the token is
  // stored.
  if (auto saved = co_await hooks.save_token(exchanged->token); !saved) {
    // Refused because a sign-out came first: said like any other cancel.
    if (hooks.cancel && hooks.cancel->has_changed()) co_return fail_with(std::string(kSignInCancelled));
    co_return std::unexpected(std::move(saved.error()));
  }
  ojson success = status_event("success");
  success["email"] = exchanged->email.value_or("");
  hooks.emit("auth-status", success);
  hooks.emit("auth-changed", ojson::object());

  // A failed profile fetch does not undo the sign-in: the saved token stands and a profile holding
  // only the exchanged email is returned.
  std::string me = api_base_url() + "/api/v1/me";
  auto profile = co_await api_get<UserProfile>(std::move(me), exchanged->token, options.client);
  if (profile) co_return std::move(*profile);
  UserProfile fallback;
  fallback.email = exchanged->email.value_or("");
  co_return fallback;
}

}  // namespace ferrows::api
