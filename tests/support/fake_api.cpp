/*
 * An HTTP/1.1 test server that runs on its own io_context thread. accept_loop counts each
 * connection and spawns a session. The session does the TLS handshake when secure, then serve
 * reads exactly one request, records it and writes the routed reply as literal bytes, bent by the
 * reply's fault. WebSocket upgrades skip the routes and go to the FakeEvents handler together with
 * any bytes already read past the request. Routes, recorded requests, the connection count and the
 * handler live in State under one mutex, since the server thread and test threads both touch them.
 */
#include "fake_api.hpp"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "fake_events.hpp"

namespace ferrows::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Compares byte by byte after tolower, so only ASCII letters fold; the cast to unsigned char keeps
// tolower's argument in its defined range for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only the three known codes get their usual phrase; any other, e.g. 500, is written as "500
// Whatever", since clients read the number and not the phrase.
std::string status_line(unsigned status) {
  switch (status) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 404: return "404 Not Found";
    default: return std::to_string(status) + " Whatever";
  }
}

}  // namespace

// Scans in arrival order, so with two "X-A" headers the first one's value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The server thread owns io, ctx and acceptor once the constructor has finished; the mutex guards
// routes, recorded, connections and events, which callers on other threads change or read.
struct FakeApi::State {
  explicit State(bool tls) : ctx(asio::ssl::context::tls_server), acceptor(io), secure(tls) {}
  asio::io_context io;
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  bool secure;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FakeReply> routes;
  std::vector<RecordedRequest> recorded;
  int connections = 0;
  std::shared_ptr<FakeEvents> events;

  // Yields the handler only when an Upgrade header equals "websocket" in any case; with no handler
  // set it yields null too, so the request falls through to the routes and is recorded.
  std::shared_ptr<FakeEvents> events_for(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    auto upgrade = r.header("Upgrade");
    return upgrade && iequals(*upgrade, "websocket") ? events : nullptr;
  }

  // Every routed request is recorded before the lookup, so unrouted ones also show up in
  // requests(); the match is on the exact method and raw target, query included, and the reply is
  // returned as a copy so later route() calls cannot change it mid-write.
  FakeReply reply_for(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    recorded.push_back(r);
    auto it = routes.find({r.method, r.target});
    if (it != routes.end()) return it->second;
    return FakeReply::json(404, R"({"error":"no route"})");
  }
};

namespace {

// A timer that expires at the maximum time point parks the coroutine until io.stop(), keeping the
// caller's frame and with it the open socket alive.
asio::awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Templated so the plain socket and the ssl::stream share one code path; each connection carries
// one request.
template <class Stream>
asio::awaitable<void> serve(FakeApi::State* st, Stream& s) {
  boost::beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  auto [ec, n] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  // A read error, such as the peer closing early or a malformed request, ends the connection
  // without recording anything.
  if (ec) co_return;
  const auto& msg = parser.get();
  RecordedRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  if (auto events = st->events_for(r)) {
    // Bytes the parser buffered beyond the request, e.g. a first WebSocket frame sent right behind
    // the upgrade, are handed on so the handler does not lose them.
    const auto rest = buf.cdata();
    co_return co_await events->serve(s, std::move(r), std::string(static_cast<const char*>(rest.data()), rest.size()));
  }
  FakeReply reply = st->reply_for(r);

  // silent writes nothing at all and holds the connection open until the server stops.
  if (reply.fault == FakeReply::Fault::silent) co_return co_await wait_forever();
  std::string head = "HTTP/1.1 " + status_line(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  head += reply.extra_headers;
  // Content-Length always declares the full body even when a fault sends less, which is what makes
  // the body look short to the client; Connection: close matches the one-request-per-connection
  // rule.
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string_view body = reply.body;
  // silent has already returned, so this halves the body for stall_body and short_body: a 7-byte
  // body sends 3 bytes.
  if (reply.fault != FakeReply::Fault::none) body = body.substr(0, body.size() / 2);
  // Head and body go out in one gathered write; a write error is ignored because the connection
  // ends right after.
  co_await asio::async_write(s, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)},
                             asio::as_tuple(asio::use_awaitable));
  // stall_body keeps the connection open after the half body; short_body returns, and session then
  // shuts the socket down.
  if (reply.fault == FakeReply::Fault::stall_body) co_return co_await wait_forever();
}

// After serve returns, both directions are shut down so the client sees end of stream; on TLS this
// happens on the TCP layer, with no TLS shutdown exchange.
asio::awaitable<void> session(FakeApi::State* st, tcp::socket sock) {
  if (!st->secure) {
    co_await serve(st, sock);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(sock), st->ctx);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  // A failed handshake drops the connection without reading any request.
  if (ec) co_return;
  co_await serve(st, tls);
  boost::system::error_code ignored;
  tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(FakeApi::State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Accepting fails once io is stopped or the acceptor is closed, which ends the loop.
    if (ec) co_return;
    {
      std::lock_guard lock(st->mutex);
      // Counted before any byte is read, so a connection that never sends a request still counts.
      ++st->connections;
    }
    asio::co_spawn(st->io, session(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose a free port; binding and listening finish before the thread
// starts, so port() and base_url() are valid as soon as the constructor returns.
FakeApi::FakeApi(Scheme scheme, const TestCert* cert) : state_(std::make_shared<State>(scheme == Scheme::https)) {
  if (state_->secure) {
    const TestCert& c = cert != nullptr ? *cert : TestPki::shared().server;
    state_->ctx.use_certificate_chain(asio::buffer(c.cert_pem));
    state_->ctx.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  // The raw pointer stays valid because the destructor joins the thread before state_ is released.
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

// stop() abandons coroutines still parked in wait_forever or in reads, and join waits for the
// thread to leave run() before State goes away.
FakeApi::~FakeApi() {
  state_->io.stop();
  state_->thread.join();
}

unsigned short FakeApi::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeApi::base_url() const {
  return std::string(state_->secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeApi::route(std::string method, std::string target, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  // operator[] replaces the reply of an existing method and target pair.
  state_->routes[{std::move(method), std::move(target)}] = std::move(reply);
}

void FakeApi::events(std::shared_ptr<FakeEvents> events) {
  std::lock_guard lock(state_->mutex);
  state_->events = std::move(events);
}

std::vector<RecordedRequest> FakeApi::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so the caller can read it while the server keeps
  // appending.
  return state_->recorded;
}

int FakeApi::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace ferrows::test

// ---------------------------------------------------------------------------
// Sample replies of the account, team and domain endpoints, written by hand.
// Some use the snake_case spellings the service may send.

namespace ferrows::test {

// "Bearer " is 7 characters and its case must match: "Bearer abc" gives "abc", while "bearer abc"
// or a bare "Bearer" give nullopt.
std::optional<std::string> RecordedRequest::bearer() const {
  auto h = header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

std::vector<FakeRoute> account_routes() {
  using nlohmann::json;
  const json team = {{"id", "t1"}, {"name", "Ops"}, {"slug", "ops"}, {"billing_plan_code", "team"},
                     {"seatCount", 3}, {"status", "active"}};
  const json invitation = {{"id", "i1"}, {"email", "b@example.com"}, {"role", "viewer"}, {"status", "pending"},
                           {"token_prefix", "inv_"}};
  const json created = {{"id", "k2"}, {"prefix", "fk_2"}, {"name", "ci"}, {"scopes", {"read"}}, {"token", "fk_2.secret"}};
  const json domain = {{"id", "d1"}, {"domain", "api.example.com"}, {"verification_status", "pending"},
                       {"cnameTarget", "edge.ferrows.dev"}};
  const json pdomain = {{"id", "pd1"}, {"domain", "me.example.com"}, {"ssl_status", nullptr}};
  // ok answers 200 with the dumped JSON; none answers 204 with an empty body, so Content-Length is
  // 0.
  auto ok = [](const json& body) { return FakeReply::json(200, body.dump()); };
  auto none = [] { return FakeReply::json(204, ""); };
  const std::string t = "/api/v1/teams/t1";
  return {
      {"GET", "/api/v1/teams/mine", ok({{"teams", {{{"id", "t1"}, {"name", "Ops"}, {"role", "owner"}, {"member_count", 2}}}}})},
      {"POST", "/api/v1/teams", ok(team)},
      {"GET", t, ok(team)},
      {"DELETE", t, none()},
      {"POST", t + "/leave", none()},
      {"POST", "/api/v1/teams/accept-invitation", ok(team)},
      {"GET", t + "/members", ok({{"members", {{{"user_id", "u1"}, {"email", "a@example.com"}, {"role", "owner"}}}}})},
      {"DELETE", t + "/members/u1", none()},
      {"PATCH", t + "/members/u1", ok({{"status", "ok"}, {"role", "admin"}})},
      {"POST", t + "/members/u1/sessions/revoke", none()},
      {"GET", t + "/invitations", ok({{"invitations", {invitation}}})},
      {"POST", t + "/invitations", ok(invitation)},
      {"DELETE", t + "/invitations/i1", none()},
      {"GET", t + "/tokens", ok({{"tokens", {{{"id", "k1"}, {"prefix", "fk_1"}, {"name", "deploy"}, {"last_used_at", "2024-05-01"}}}}})},
      {"POST", t + "/tokens", ok(created)},
      {"DELETE", t + "/tokens/fk_1", none()},
      {"POST", t + "/tokens/fk_1/rotate", ok(created)},
      {"GET", t + "/audit", ok({{"events", {{{"id", 7}, {"action", "team.update"}, {"actor_type", "user"}}}}})},
      {"GET", t + "/billing", ok({{"plan_code", "team"}, {"status", "active"}, {"seatCount", 3}, {"seats_used", 2}})},
      {"POST", t + "/billing/seats", ok({{"previous_count", 3}, {"seatCount", 5}})},
      {"GET", t + "/subdomains", ok({{"subdomains", {{{"subdomain", "blue"}, {"reserved_by", "u1"}}}}})},
      {"POST", t + "/subdomains", ok({{"subdomain", "blue"}})},
      {"DELETE", t + "/subdomains/blue", none()},
      {"GET", t + "/custom-domains", ok(json::array({domain}))},
      {"POST", t + "/custom-domains", ok(domain)},
      {"POST", t + "/custom-domains/d1/verify", ok(domain)},
      {"DELETE", t + "/custom-domains/d1", none()},
      {"GET", t + "/ferrows", ok({{"ferrows", {{{"id", "f1"}, {"url", "https://blue.ferrows.dev"}, {"protocol", "https"}}}}})},
      {"GET", "/api/v1/auth/me", ok({{"id", "u1"}, {"email", "a@example.com"}, {"current_plan", "pro"}})},
      {"GET", "/api/v1/usage/summary", ok({{"data", {{"bandwidth_used_gb", 1.5}, {"bandwidthLimitGb", 50}, {"planCode", "pro"}}}})},
      {"GET", "/api/v1/tokens", ok(json::array({{{"id", "pt1"}, {"name", "laptop"}, {"prefix", "fp_1"}}}))},
      {"POST", "/api/v1/tokens", ok({{"id", "pt2"}, {"name", "ci"}, {"token", "fp_2.secret"}, {"prefix", "fp_2"}})},
      {"DELETE", "/api/v1/tokens/pt1", none()},
      {"GET", "/api/v1/domains/mine", ok({{"data", {{{"id", "ps1"}, {"subdomain", "me"}, {"is_primary", true}}}}})},
      {"DELETE", "/api/v1/domains/ps1", none()},
      {"GET", "/api/v1/custom-domains", ok(json::array({pdomain}))},
      {"POST", "/api/v1/custom-domains", ok({{"data", pdomain}})},
      {"POST", "/api/v1/custom-domains/pd1/verify", ok(pdomain)},
      {"DELETE", "/api/v1/custom-domains/pd1", none()},
      {"GET", "/api/v1/me/active-ferrows", ok({{"ferrows", {{{"id", "f2"}, {"url", "https://me.ferrows.dev"}, {"started_at", "s"}}}}})},
  };
}

// Added in list order through route(), so each one replaces any earlier route with the same method
// and target.
void FakeApi::add_account_routes() {
  for (auto& r : account_routes()) route(std::move(r.method), std::move(r.target), std::move(r.reply));
}

}  // namespace ferrows::test
