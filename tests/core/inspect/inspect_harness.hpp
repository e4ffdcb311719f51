#pragma once
// A running Inspector on 127.0.0.1 (port chosen by the system) over a fresh
// run state, with its runtime on two threads, plus blocking HTTP and
// WebSocket clients written with Beast's client side.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "inspect/server.hpp"
#include "state/state.hpp"

namespace ferrows::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

class InspectorHarness {
  // First, so it outlives everything below that refers to it.
  asio::io_context io_;

 public:
  explicit InspectorHarness(inspect::InspectorOptions options = {})
      : state(std::make_shared<state::ClientState>("127.0.0.1:0")) {
    auto listener = inspect::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error(listener.error().full_text());
    endpoint = listener->local_endpoint();
    task = inspect::spawn_inspector(io_.get_executor(), std::move(*listener), state, std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Closes the listener and lets every connection end on its own: the tests'
  // clients are gone by now, so each connection and feed sees its client
  // leave, and the runtime runs out of work. Stopping the io_context instead
  // would strand the feeds parked in the run state's wait queues; a parked
  // coroutine owns a handle on that state, so neither would ever be freed.
  ~InspectorHarness() {
    task.abort();
    work_.reset();
    if (!eventually([this] { return io_.stopped(); })) {
      ADD_FAILURE() << "Inspector connections still open after their clients left";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  // Publishes a transaction as the capture side does.
  void publish(const state::HttpTxn& txn) {
    if (!state->replace_recent(txn)) state->push_recent(txn);
    state->txn_broadcast().send(txn);
  }

  // Waits (bounded) until `done` holds; false if it never did.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::shared_ptr<state::ClientState> state;
  tcp::endpoint endpoint;
  rt::Task task;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  http::response<http::string_body> raw;
  std::string header(std::string_view name) const {
    auto it = raw.find(name);
    return it == raw.end() ? std::string("<none>") : std::string(it->value());
  }
};

struct HttpCall {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::optional<std::string> host = "127.0.0.1";
  std::optional<std::string> origin;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
};

inline http::request<http::string_body> make_request(const HttpCall& call) {
  http::request<http::string_body> req{call.method, call.target, 11};
  if (call.host) req.set(http::field::host, *call.host);
  if (call.origin) req.set(http::field::origin, *call.origin);
  for (const auto& [n, v] : call.extra) req.insert(n, v);
  if (!call.body.empty() || call.method == http::verb::post) {
    req.body() = call.body;
    req.prepare_payload();
  }
  return req;
}

// One exchange on a connection that is already open.
inline HttpAnswer exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, const HttpCall& call) {
  auto req = make_request(call);
  http::write(socket, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (call.method == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  HttpAnswer out;
  out.raw = parser.release();
  out.status = out.raw.result_int();
  auto ct = out.raw.find(http::field::content_type);
  if (ct != out.raw.end()) out.content_type = std::string(ct->value());
  out.body = out.raw.body();
  return out;
}

inline HttpAnswer fetch(const tcp::endpoint& ep, const HttpCall& call) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(ep);
  boost::beast::flat_buffer buffer;
  return exchange(socket, buffer, call);
}

}  // namespace ferrows::test
