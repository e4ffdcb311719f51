/*
 * Serves the page's files and the page API over one loopback listener. accept_loop starts an
 * http_session per connection on the main io_context; the session checks the Host header and the
 * secret prefix, then serves files or hands an upgraded socket to a WsSession. WsSession reads
 * each text message with read_page_message, passes invocations to the handler, and counts listens
 * both for itself and in the Handle, whose counts wake when_page_listens waiters and
 * on_page_listens callbacks. emit_with_receipt posts an event to the main loop, which queues it in
 * each listening session's outbox with one SharedReceipt shared among them. create must bind
 * before run, and run serves until stopper's posted stop.
 */
#include "bridge_shell.hpp"

#include <sys/random.h>

#include <csignal>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "manifest/frontend_assets.hpp"
#include "manifest/manifest.hpp"
#include "messages.hpp"
#include "shell/runtime.hpp"
#include "shell/webkit/page_rules.hpp"

namespace ferrows::test::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kScriptFile = "ferrows-bridge.js";

// Reads 16 bytes from getrandom, looping because a call may return fewer bytes than asked or fail.
// A short or failed read is simply retried until all 16 are filled. The bytes are then hex
// encoded, high nibble first, into 32 lowercase characters.
std::string random_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

auto logger() { return log::get("ferows_desktop::shell"); }

}  // namespace

struct WsSession;

// An event's receipt, given when the last session holding the event has
// written it to its page's socket or dropped it (or at once when none takes
// it). The page's socket is what the host sends into, so the events the
// program waits on are bounded by what the sockets have taken.
struct SharedReceipt {
  // Left empty by emit, so the destructor then calls nothing.
  std::function<void()> fn;
  SharedReceipt() = default;
  // Not copyable, so fn runs at most once: sessions share one instance through shared_ptr.
  SharedReceipt(const SharedReceipt&) = delete;
  SharedReceipt& operator=(const SharedReceipt&) = delete;
  // Runs when the last shared_ptr drops. That happens when a write_loop pops or clears the entry,
  // when send refuses a closed session, or when emit's posted task ends with no session holding
  // it.
  ~SharedReceipt() {
    if (fn) fn();
  }
};

struct BridgeShell::Handle : shell::AppHandle, std::enable_shared_from_this<BridgeShell::Handle> {
  shell::Runtime runtime;
  // The main loop of the header. Every container below marked main-only is touched only from tasks
  // running here.
  asio::io_context main;
  // Keeps main.run() from returning while no socket work is pending; stopper resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{main.get_executor()};
  // Opened, bound and listening in create, before run starts accepting.
  tcp::acceptor acceptor{main};
  std::uint16_t port = 0;
  std::string secret;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string script;  // the page API script
  BridgeOptions options;
  shell::InvokeHandler handler;

  // Main thread only.
  std::set<std::shared_ptr<WsSession>> sessions;
  // A name is present only while its count is above zero, so contains() means at least one page
  // listens.
  std::map<std::string, int> listened;  // listeners per event over every page
  // One-shot callbacks of when_page_listens, waiting for the first listen of their event.
  std::multimap<std::string, std::function<void()>> waiting;
  std::multimap<std::string, std::function<void()>> each_page;  // on_page_listens, kept
  // Atomic because emit_with_receipt reads it from any thread while http_session changes it on
  // main.
  std::atomic<int> pages{0};

  std::mutex mutex;  // native listeners
  // Starts at 1 and only grows, so ids are not reused and 0 is never handed out.
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string)>>> listeners;

  boost::asio::any_io_executor executor() const override { return runtime.executor(); }
  bool emit(std::string_view event, std::string payload_json) override;
  bool emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> delivered) override;
  void emit_native(std::string_view event, std::string payload_json) override;
  std::uint64_t listen(std::string event, std::function<void(std::string payload_json)> fn) override {
    std::lock_guard lock(mutex);
    const auto id = next_listener++;
    listeners.emplace(id, std::pair{std::move(event), std::move(fn)});
    return id;
  }
  // An unknown or already removed id is ignored.
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    listeners.erase(id);
  }
  // Posted so that listened and waiting are read only on main. If some page already listens, ready
  // runs at once; otherwise it waits for listened_more. The shared_from_this capture keeps the
  // Handle alive until the task runs.
  void when_page_listens(std::string event, std::function<void()> ready) override {
    asio::post(main, [self = shared_from_this(), event = std::move(event), ready = std::move(ready)]() mutable {
      if (self->listened.contains(event)) ready();
      else self->waiting.emplace(std::move(event), std::move(ready));
    });
  }
  // Stored only: pages already listening do not trigger fn, only later first listens of a page.
  void on_page_listens(std::string event, std::function<void()> fn) override {
    asio::post(main, [self = shared_from_this(), event = std::move(event), fn = std::move(fn)]() mutable {
      self->each_page.emplace(std::move(event), std::move(fn));
    });
  }
  // The window's rules: the program's own addresses by their scheme, the
  // page's by the page's open rule (open_for_page). An allowed address is
  // reported, never launched.
  bool open_url(std::string_view url, std::string* error) override {
    // Refused unless shell::openable_url accepts it, and then only reported.
    if (!shell::openable_url(url)) {
      if (error) *error = "Not allowed to open url " + std::string(url);
      return false;
    }
    report("open " + std::string(url));
    return true;
  }
  // A page's address must pass both the page's open rule and open_url's own check.
  bool open_for_page(std::string_view url, std::string* error) {
    if (!shell::webkit::matches_open_rule(url)) {
      if (error) *error = "Not allowed to open url " + std::string(url);
      return false;
    }
    return open_url(url, error);
  }
  // The host never restarts: it answers as a failed exec would.
  std::expected<void, std::string> restart() override {
    // Reported first, so a test sees the request even though it fails.
    report("restart");
    logger()->error("restart failed: the bridge host does not restart");
    return std::unexpected(std::string("the bridge host does not restart"));
  }

  // options.report runs on whatever thread called report, which may be any thread open_url is
  // called from.
  void report(const std::string& line) {
    logger()->info("bridge: {}", line);
    if (options.report) options.report(line);
  }

  // A page listens once more to `event`; `first_of_page` when it is that
  // page's first listener for it.
  void listened_more(const std::string& event, bool first_of_page) {
    // The waiting callbacks are moved out and erased before any of them runs, so each fires
    // exactly once. The each_page callbacks are copied instead, because they must stay for later
    // pages.
    ++listened[event];
    auto [first, last] = waiting.equal_range(event);
    std::vector<std::function<void()>> ready;
    for (auto it = first; it != last; ++it) ready.push_back(std::move(it->second));
    waiting.erase(first, last);
    for (auto& fn : ready) fn();
    if (!first_of_page) return;
    auto [each_first, each_last] = each_page.equal_range(event);
    std::vector<std::function<void()>> each;
    for (auto it = each_first; it != each_last; ++it) each.push_back(it->second);
    for (auto& fn : each) fn();
  }
  // Subtracts n, erasing the entry once it reaches zero or below. An event that is not counted is
  // ignored.
  void listened_less(const std::string& event, int n) {
    auto it = listened.find(event);
    if (it != listened.end() && (it->second -= n) <= 0) listened.erase(it);
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> http_session(tcp::socket socket);
};

// One page's WebSocket. Lives on the main thread; answers from other threads
// are posted there.
struct WsSession : std::enable_shared_from_this<WsSession> {
  explicit WsSession(beast::tcp_stream stream, std::shared_ptr<BridgeShell::Handle> h)
      : ws(std::move(stream)), host(std::move(h)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Holds the Handle alive for as long as any session or pending write lives.
  std::shared_ptr<BridgeShell::Handle> host;
  // What waits to be written, each with the receipt of the event it carries
  // (null for answers).
  std::deque<std::pair<std::string, std::shared_ptr<SharedReceipt>>> outbox;
  // True while a write_loop runs; at most one runs per session at a time.
  bool writing = false;
  // Set on a write error or when reading ends; later sends are then dropped.
  bool closed = false;
  // This page's listen counts per event. They are taken back from the host's totals when the page
  // goes.
  std::map<std::string, int> listened;

  // On a closed session the receipt is dropped on return, so delivered fires at once. A new
  // write_loop starts only when none is running; otherwise the running one finds the entry.
  void send(std::string text, std::shared_ptr<SharedReceipt> receipt = nullptr) {
    if (closed) return;
    outbox.emplace_back(std::move(text), std::move(receipt));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  // The front is popped only after its write completes, so an event's receipt lives until the
  // socket has taken it. The self copy keeps the session alive while writes are pending.
  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->outbox.empty() && !self->closed) {
      self->ws.text(true);
      auto [ec, n] =
          co_await self->ws.async_write(asio::buffer(self->outbox.front().first), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->closed = true;
        break;
      }
      self->outbox.pop_front();
    }
    // On an error or a close, what is left is dropped, releasing receipts so delivered still
    // fires.
    self->outbox.clear();
    self->writing = false;
  }

  // An answer from any thread, sent on the main thread if the page is still there.
  std::function<void(bool, std::string)> answer_sink(std::string id_json) {
    // The weak_ptr keeps a pending answer from holding a gone page open. The answer is posted to
    // the socket's executor so that send runs on main. If the page has closed by then, the answer
    // is dropped.
    return [weak = weak_from_this(), ex = ws.get_executor(), id = std::move(id_json)](bool ok, std::string text) {
      asio::post(ex, [weak, id, ok, text = std::move(text)] {
        if (auto self = weak.lock()) self->send(ok ? result_message(id, text) : error_message(id, text));
      });
    };
  }

  void handle(std::string_view text) {
    auto msg = read_page_message(text);
    // A malformed message still gets an answer, with whatever id the reader recovered or null.
    if (!msg) {
      send(error_message(msg.error().id_json, msg.error().text));
      return;
    }
    switch (msg->kind) {
      case PageMessage::Kind::invoke: {
        shell::InvokeCall call{msg->name, std::move(msg->args_json), false, shell::Resolver(answer_sink(msg->id_json))};
        // Rejected with the command-not-found text when there is no handler, or when the handler
        // returns false.
        if (!host->handler || !host->handler(call)) call.resolver.reject(shell::command_not_found_text(call.command));
        break;
      }
      case PageMessage::Kind::listen: {
        // first is true only when this page's count for the name goes from 0 to 1.
        const bool first = ++listened[msg->name] == 1;
        send(result_message(msg->id_json, "null"));
        host->listened_more(msg->name, first);
        break;
      }
      case PageMessage::Kind::unlisten: {
        // Only names this page listens to lower the host's count, so a stray unlisten cannot drop
        // another page's listen. Either way the page gets a null result.
        auto it = listened.find(msg->name);
        if (it != listened.end()) {
          host->listened_less(msg->name, 1);
          if (--it->second <= 0) listened.erase(it);
        }
        send(result_message(msg->id_json, "null"));
        break;
      }
      case PageMessage::Kind::open: {
        std::string error;
        if (host->open_for_page(msg->name, &error)) send(result_message(msg->id_json, "null"));
        else send(error_message(msg->id_json, error));
        break;
      }
    }
  }

  // Reads until the socket fails or closes. Binary messages are read and discarded, and the buffer
  // is emptied after every message.
  static asio::awaitable<void> run(std::shared_ptr<WsSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (self->ws.got_text()) {
        const auto data = buffer.cdata();
        self->handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    self->closed = true;
  }
};

// Matching listeners are copied under the lock, then posted after it is released. A listener may
// therefore call listen or unlisten without blocking on the mutex. Each post carries its own copy
// of the payload.
void BridgeShell::Handle::emit_native(std::string_view event, std::string payload_json) {
  std::vector<std::function<void(std::string)>> native;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, l] : listeners)
      if (l.first == event) native.push_back(l.second);
  }
  for (auto& fn : native) asio::post(main, [fn = std::move(fn), payload_json] { fn(payload_json); });
}

bool BridgeShell::Handle::emit(std::string_view event, std::string payload_json) {
  return emit_with_receipt(event, std::move(payload_json), {});
}

// Native listeners are always told, whether or not a page is connected. The receipt is made before
// the page check, so returning false destroys it and delivered fires at once. When sessions are
// present but none listens, it fires as the posted task ends. A page closing between the check and
// the task behaves the same way.
bool BridgeShell::Handle::emit_with_receipt(std::string_view event, std::string payload_json,
                                            std::function<void()> delivered) {
  emit_native(event, payload_json);
  auto receipt = std::make_shared<SharedReceipt>();
  receipt->fn = std::move(delivered);
  if (pages.load() == 0) return false;
  asio::post(main, [self = shared_from_this(), text = event_message(event, payload_json), name = std::string(event),
                    receipt = std::move(receipt)]() mutable {
    // Each listening session gets its own copy of text but the same receipt, so delivered waits
    // for the slowest of them.
    for (const auto& s : self->sessions)
      if (s->listened.contains(name)) s->send(text, receipt);
  });
  return true;
}

asio::awaitable<void> BridgeShell::Handle::accept_loop() {
  // Keeps the Handle alive for as long as the loop runs.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor, as after stopper, ends the loop; any other accept error is skipped.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's delay for small messages. A failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(main, http_session(std::move(socket)), asio::detached);
  }
}

// Serves requests one after another on one connection until a reply does not keep it alive.
asio::awaitable<void> BridgeShell::Handle::http_session(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const std::string prefix = "/" + secret + "/";
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;

    // A refusal ends the connection and says so; a served file keeps it as
    // the client asked.
    auto reply = [&](http::status status, std::string body, std::string_view type) {
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, type);
      res.set(http::field::cache_control, "no-store");
      // A refusal or error status never keeps the connection, whatever the client asked.
      res.keep_alive(status == http::status::ok && req.keep_alive());
      res.body() = std::move(body);
      res.prepare_payload();
      return res;
    };
    auto send = [&](http::response<http::string_body> res) -> asio::awaitable<bool> {
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      // True means read the next request: the write succeeded and the reply kept the connection
      // alive.
      co_return !wec && res.keep_alive();
    };
    constexpr std::string_view kText = "text/plain; charset=utf-8";

    // Only this address may be named: a page reached through any other host
    // name (a rebound DNS name, for one) gets nothing.
    if (std::string_view(req[http::field::host]) != host) {
      co_await send(reply(http::status::forbidden, "forbidden host\n", kText));
      co_return;
    }
    const std::string_view target(req.target());
    if (websocket::is_upgrade(req)) {
      // The target must equal "/SECRET/ws" exactly; a query string or trailing slash is 404.
      if (target != prefix + "ws") {
        co_await send(reply(http::status::not_found, "not found\n", kText));
        co_return;
      }
      // Browsers always send the page's origin; only our own page may talk.
      if (auto it = req.find(http::field::origin); it != req.end() && std::string_view(it->value()) != origin) {
        co_await send(reply(http::status::forbidden, "forbidden origin\n", kText));
        co_return;
      }
      // Clears any deadline on the TCP stream; the WebSocket's suggested server timeouts apply
      // from here.
      stream.expires_never();
      auto session = std::make_shared<WsSession>(std::move(stream), self);
      session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [aec] = co_await session->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      // Registered only after a successful handshake, so emits reach only accepted pages.
      sessions.insert(session);
      ++pages;
      // Returns when the page's socket ends. The page is then unregistered and its listen counts
      // are taken from the host's totals.
      co_await WsSession::run(session);
      --pages;
      sessions.erase(session);
      for (const auto& [event, count] : session->listened) listened_less(event, count);
      co_return;
    }

    bool keep = false;
    if (req.method() != http::verb::get) {
      keep = co_await send(reply(http::status::method_not_allowed, "method not allowed\n", kText));
    } else if (!target.starts_with(prefix)) {
      keep = co_await send(reply(http::status::not_found, "not found\n", kText));
    } else {
      // The path alone names the file, exactly as the window's scheme does.
      std::string_view path = target.substr(prefix.size() - 1);
      path = path.substr(0, path.find('?'));
      if (path == "/") path = "/index.html";
      // The script is built once in create and served from memory.
      if (path == "/" + std::string(kScriptFile)) {
        keep = co_await send(reply(http::status::ok, script, manifest::content_type_for(kScriptFile)));
      } else if (auto file = manifest::find_page_file(path)) {
        std::string body(file->bytes);
        // Only index.html gets the script tag, inserted by with_page_script.
        if (path == "/index.html") body = with_page_script(body, kScriptFile);
        keep = co_await send(reply(http::status::ok, std::move(body), file->content_type));
      } else {
        keep = co_await send(reply(http::status::not_found, "not found\n", kText));
      }
    }
    if (!keep) {
      boost::system::error_code ignored;
      // Shuts down only the sending side, so the peer reads the reply and then an end of stream.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Port 0 lets the system pick a port, which is read back from the bound acceptor. The script is
// made last, because it needs ws_url and so needs handle_ set.
std::expected<std::unique_ptr<BridgeShell>, std::string> BridgeShell::create(BridgeOptions options) {
  auto h = std::make_shared<Handle>();
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), options.port);
  h->acceptor.open(at.protocol(), ec);
  if (!ec) h->acceptor.bind(at, ec);
  if (!ec) h->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  h->port = h->acceptor.local_endpoint().port();
  h->secret = random_secret();
  h->host = "127.0.0.1:" + std::to_string(h->port);
  h->origin = "http://" + h->host;
  h->options = std::move(options);
  std::unique_ptr<BridgeShell> shell(new BridgeShell());
  shell->handle_ = std::move(h);
  shell->handle_->script = page_script(shell->handle_->origin, shell->ws_url(), manifest::kVersion);
  return shell;
}

BridgeShell::~BridgeShell() {
  // A moved-from or never-filled shell has no handle and nothing to stop.
  if (!handle_) return;
  handle_->runtime.stop();
}

std::string BridgeShell::page_url() const { return handle_->origin + "/" + handle_->secret + "/index.html"; }
std::string BridgeShell::ws_url() const { return "ws://" + handle_->host + "/" + handle_->secret + "/ws"; }

std::shared_ptr<shell::AppHandle> BridgeShell::handle() { return handle_; }

void BridgeShell::set_invoke_handler(shell::InvokeHandler handler) { handle_->handler = std::move(handler); }

// The signal_set lives only as long as run. main.run() returns once stopper's task stops it, and
// the Runtime is stopped after that.
int BridgeShell::run() {
  asio::co_spawn(handle_->main, handle_->accept_loop(), asio::detached);
  asio::signal_set signals(handle_->main, SIGINT, SIGTERM);
  signals.async_wait([stop = stopper()](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  handle_->main.run();
  handle_->runtime.stop();
  return 0;
}

std::function<void()> BridgeShell::stopper() const {
  // Captures the Handle by shared_ptr, so it stays valid after the shell is gone. The work is
  // posted so that the acceptor is closed on main, which ends accept_loop before the loop is
  // stopped.
  return [h = handle_] {
    asio::post(h->main, [h] {
      boost::system::error_code ignored;
      h->acceptor.close(ignored);
      h->work.reset();
      h->main.stop();
    });
  };
}

void BridgeShell::stop() { stopper()(); }

}  // namespace ferrows::test::bridge
