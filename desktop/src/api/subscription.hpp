#pragma once
// Live subscriptions: a WebSocket connection to one of the service's event
// streams, relayed to the page, connected again after every end until the
// task that runs it is aborted.
//
// The pieces, lowest first:
//   - the address rules (ws_host, ws_scheme, ws_url): pure, any thread;
//   - SubscriptionBackoff: what to wait after a connection ended, no I/O;
//   - ws_subscription_client: one connection from handshake to end;
//   - run_ws_subscription: the reconnect driver, which never returns.
//
// Nothing here takes a lock or reads the configuration: the URL and the token
// are fixed when a subscription is made and copied into its task. Messages
// are not parsed: each text message reaches the sink as a JSON string, exactly
// as it arrived. No log record or error text holds the token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace ferrows::conn {
class Resolver;
}

namespace ferrows::api {

// The subprotocol offered in every handshake; the server must select it.
inline constexpr std::string_view kWsSubprotocol = "ferows-v1";

// The service's API host (the host of the built-in base URL).
inline constexpr std::string_view kApiHost = "api.ferrows.io";

// Host names of the service itself: an edge server address naming one of
// them (in any letter case) subscribes on the API host.
inline constexpr std::string_view kServiceHostNames[] = {
    "edge.ferrows.io",
    "tunnel.ferrows.io",
    "api.ferrows.io",
    "ferrows.io",
};

// FEROWS_API_BASE_URL when it is set to valid UTF-8 (an empty value counts as
// set), read afresh at every call.
std::optional<std::string> api_base_url_override();

// The host (with any port and path prefix) a subscription connects to. With
// the base URL override: its value without every leading "https://", then
// every leading "http://", then every trailing "/". Otherwise from the edge
// server address: the text before its first ":", trimmed; the API host when
// that is empty or names the service itself, else the text as written (the
// address's port is never used).
std::string ws_host(const std::optional<std::string>& base_url_override, std::string_view server_addr);

// "ws" only where the bearer token cannot leave the machine: the host part of
// `host` (before any port or path) is "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 loopback "[::1]". Anything else, look-alike names
// such as "localhost.example.com" and plain development servers elsewhere
// included, is "wss".
std::string_view ws_scheme(std::string_view host);

// "{scheme}://{host}{path}" by the two rules above.
std::string ws_url(const std::optional<std::string>& base_url_override, std::string_view server_addr,
                   std::string_view path);

// The user agent of every handshake: "ferows-desktop/{version}".
std::string ws_user_agent();

// A new subscription id: a random version-4 UUID, 36 characters, lowercase.
std::string new_subscription_id();

// Time limits of a subscription; tests shrink them.
struct SubscriptionTimings {
  // Connecting, TLS and the WebSocket handshake together.
  std::chrono::milliseconds handshake_limit{30'000};
  // A clean end sooner than this after the handshake counts like a failure
  // for the back-off: a server that closes every connection at once is not
  // reconnected in a tight loop.
  std::chrono::milliseconds short_connection{5'000};
  // One step of the back-off: the delays are 1, 2, 4, ... 60 of these.
  std::chrono::milliseconds delay_unit{1'000};
  // No byte from the server for this long: a ping goes out, so that a
  // connection that died without a word (a NAT that forgot it, a laptop
  // that slept) is found out.
  std::chrono::milliseconds idle_ping{60'000};
  // No byte within this long after that ping: the connection is taken as
  // dead, ends with an error and is connected again after the back-off.
  std::chrono::milliseconds ping_answer{30'000};
};

// How much of one subscription may be on its way to the page at once: events
// handed to the sink whose receipt has not come back yet. While that much is
// out the subscription reads nothing more from its socket, so a server that
// sends faster than the page takes is slowed down by TCP instead of filling
// the program's memory. Nothing is dropped or reordered. A single event
// larger than `bytes` still goes, alone.
struct DeliveryLimits {
  std::size_t events = 256;
  std::size_t bytes = 1024 * 1024;
};

struct SubscriptionOptions {
  SubscriptionTimings timings;
  // PEM trust anchors for "wss"; empty means the compiled-in public roots
  // (the same rule as the API client's).
  std::string trust_anchors_pem;
  // Name resolution; null means the system resolver.
  std::shared_ptr<conn::Resolver> resolver;
  DeliveryLimits delivery;
};

// The receipt of one event: call it once, from any thread, when the page has
// taken the event or when it never will (no page, page gone). Dropping every
// copy of it uncalled counts as the call, so a shell that loses an event
// cannot hold its subscription up for good.
using Delivered = std::function<void()>;

// Receives each event payload (JSON text) of a subscription, the connection
// marker and then the relayed messages, with its receipt. Called on the
// subscription's strand; it must not block. Its outcome is not looked at.
using EventSink = std::function<void(std::string payload_json, Delivered delivered)>;

// The events of one subscription on their way to the page, bounded by
// DeliveryLimits. Shared by the subscription's connections, so a reconnect
// does not open a second allowance while the first one's events are still
// out. Receipts may come back on any thread.
class DeliveryWindow {
 public:
  explicit DeliveryWindow(DeliveryLimits limits = {});
  ~DeliveryWindow();
  DeliveryWindow(const DeliveryWindow&) = delete;
  DeliveryWindow& operator=(const DeliveryWindow&) = delete;

  // Waits until an event of `bytes` fits, takes its room and returns the
  // receipt that gives the room back. Await it on one strand; cancelling it
  // (the task's abort) takes nothing.
  boost::asio::awaitable<Delivered> reserve(std::size_t bytes);
  // Events and bytes out now.
  std::size_t events_out() const;
  std::size_t bytes_out() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};


// How one connection ended.
struct ConnectionEnd {
  // None: a clean end (the server closed). Otherwise the error, whose full
  // text starts "build ws request: ", "ws connect: " or "ws recv: ".
  std::optional<Error> error;
  // From the completed handshake to the end; zero when it never opened.
  std::chrono::steady_clock::duration open_for{};
  bool clean() const { return !error; }
};

// The reconnect delay of one subscription, in steps of the delay unit: starts
// at 1, doubles after every failure and every short clean end, never above
// 60. A completed handshake alone does not reset it; a clean end after a
// connection of at least `short_connection` does, and is followed by a new
// connection at once.
class SubscriptionBackoff {
 public:
  static constexpr unsigned kFirst = 1;
  static constexpr unsigned kCap = 60;

  // The steps to wait before the next connection (0: at once); moves the
  // delay on.
  unsigned after(const ConnectionEnd& end, std::chrono::steady_clock::duration short_connection);
  unsigned delay() const { return delay_; }

 private:
  unsigned delay_ = kFirst;
};

// One connection: handshake (a fresh Sec-WebSocket-Key, Authorization
// "Bearer {token}", User-Agent,
// Sec-WebSocket-Protocol "ferows-v1", which the server must select, with the
// matching Sec-WebSocket-Accept and no extension, since none is offered; a
// reply head of up to 64 KiB), the connection marker
// {"__meta__":"connected","url":url} to the sink, then each text message as a
// JSON string until the stream ends. Each event first waits for room in
// `window` (none: one of its own), so while the page is behind the socket is
// not read. Pings are answered with the same payload; binary messages and
// pongs are dropped. After `idle_ping` without a byte from the server a ping
// goes out; no byte within `ping_answer` after it ends the connection with
// "ws recv: ..." (TCP keep-alive is on as well). A close from the server is
// logged ("{event}: server closed: {frame}", control characters of its
// reason escaped) and ends the connection cleanly at once, without waiting
// for the closing handshake.
// Connects directly (no proxy); "wss" verifies the server against the trust
// anchors and the URL's host; a plain "ws" URL of another machine is refused
// before connecting ("build ws request: Refusing to send the account token
// over plain http to {host}; ..."). Cancelling the awaiting coroutine drops the
// connection without a closing handshake.
boost::asio::awaitable<ConnectionEnd> ws_subscription_client(std::string url, std::string token,
                                                             std::string event_name, EventSink sink,
                                                             SubscriptionOptions options,
                                                             std::shared_ptr<DeliveryWindow> window = nullptr);

// The reconnect driver: ws_subscription_client over and over, waiting as
// SubscriptionBackoff says, all its connections sharing one DeliveryWindow. A
// failure writes the warn record "{event}: stream error, reconnecting in
// {n}s: {error}" (control characters of the error escaped: it may quote the
// server) before its wait. Returns only by
// cancellation (the task's abort), which may come at any point.
boost::asio::awaitable<void> run_ws_subscription(std::string url, std::string token, std::string event_name,
                                                 EventSink sink, SubscriptionOptions options);

}  // namespace ferrows::api
