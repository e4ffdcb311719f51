#pragma once
// The HTTP(S) client of one service call. A client is made for one call and
// dropped after it: every request opens its own connection (no pool, no
// default headers, no user agent, no cookies, no proxy) and closes it when the
// reply has been read. Redirects are not followed: a 3xx reply is returned
// like any other status.
//
// TLS always verifies the server: its certificate must chain to the client's
// trust anchors (the public roots compiled into the program unless a test
// passes its own) and name the URL's host.
//
// One total limit (10 s unless a test shrinks it) covers the whole exchange:
// resolving and connecting, TLS, sending, waiting for the reply head and
// reading the body. Where it runs out decides what fails: before the head,
// `send` fails; while the body is read, the reply carries `body_error`.
// A long download sets an idle limit as well: the exchange up to the reply
// head must finish within it, and reading the body fails once no byte has
// arrived for that long, however much of the total limit is left. Either
// limit's failure has the kind ErrorKind::timed_out.
//
// Failure texts are the client's own descriptions; the callers put their
// prefixes ("request failed: {}", ...) before them. Nothing here logs, and no
// text ever holds the token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "conn/options.hpp"

namespace ferrows::conn {
class TlsSettings;
}

namespace ferrows::api {

struct ClientTimings {
  std::chrono::milliseconds total_limit{10'000};
  // None: only the total limit.
  std::optional<std::chrono::milliseconds> idle_limit;
};

struct ClientOptions {
  ClientTimings timings;
  // PEM trust anchors; empty means the compiled-in public roots.
  std::string trust_anchors_pem;
  // Name resolution (the connect limit is whatever is left of total_limit).
  std::shared_ptr<conn::Resolver> resolver;
};

enum class Method { get, post, patch, del };

struct Request {
  Method method = Method::get;
  std::string url;
  // Empty: no Authorization header. Otherwise sent as "Bearer {token}".
  std::string token;
  // Sent with Content-Type "application/json" when given.
  std::optional<std::string> json_body;
  // The body or the query holds a secret (an invitation token, a sign-in
  // code): like a bearer token, it goes over plain http only to this machine.
  bool secret = false;
  // Called while the body of a successful (2xx) reply is read, once for each
  // piece that arrives: the piece's length and the size the reply's
  // Content-Length announced (none without one). Runs on the call's coroutine.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_body_piece;
  // The largest body accepted; none keeps the parser's default (8 MiB).
  std::optional<std::uint64_t> body_limit;
};

// Which reply bodies a call reads: each call chooses. A body that is not
// read is never waited for (the connection is dropped after the head).
enum class ReadBody {
  always,          // every reply's
  unless_success,  // only a non-2xx reply's (for its error text)
  only_success,    // only a 2xx reply's (a refusal is answered from its status line)
};

// The largest reply head accepted (status line and header fields together).
// Services and the proxies in front of them send long header sections.
inline constexpr std::uint32_t kReplyHeaderLimit = 64 * 1024;

struct Reply {
  unsigned status = 0;
  // The body's bytes, complete; empty when not read or when reading failed.
  std::string body;
  // Why the body could not be read whole (the limit, a cut-off body, ...).
  std::optional<Error> body_error;
  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Fails with the TLS library's description when the trust anchors cannot
  // be loaded.
  static Result<HttpClient> make(const ClientOptions& options = {});

  // Sends one request on a new connection and reads the reply head, then the
  // body as `read_body` says. Errors (the request's URL is named, the token
  // never): "builder error for url ({url}): {why}" when the URL does not
  // parse; "token is not a valid HTTP header value" (a control character in it);
  // "error sending request for url ({url}): {why}" when it cannot be sent or
  // no reply head arrives in time.
  boost::asio::awaitable<Result<Reply>> send(Request request, ReadBody read_body) const;

 private:
  HttpClient(std::shared_ptr<const conn::TlsSettings> tls, ClientOptions options)
      : tls_(std::move(tls)), options_(std::move(options)) {}
  std::shared_ptr<const conn::TlsSettings> tls_;
  ClientOptions options_;
};

// The TLS settings of the program's service connections: the compiled-in
// public roots when `trust_anchors_pem` is empty (loaded once per process),
// else those anchors. Fails with the TLS library's description when the
// anchors cannot be loaded.
Result<std::shared_ptr<const conn::TlsSettings>> client_tls_settings(const std::string& trust_anchors_pem);

// "404 Not Found"; a code without a standard reason phrase gives
// "599 <unknown status code>".
std::string status_line_text(unsigned status);

}  // namespace ferrows::api
