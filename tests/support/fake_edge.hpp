#pragma once
// A fake edge server on one loopback port: TLS with the test CA, control and
// data connections told apart by their first message (Auth or RegProxy).
//
// Control connections run the test's script, which reads the client's
// messages and writes the server's. Data connections wait in a queue until
// the test (acting as the public client) takes one, sends StartProxy with the
// first public bytes in the same write, and exchanges bytes on it.
//
// Every frame is written by hand here: an 8-byte little-endian length and a
// JSON envelope built with nlohmann, never with the client's own encoder.
// Everything runs on the executor given, which must be single-threaded (a
// test's io_context): writes from several coroutines go through one queue
// per connection.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "test_pki.hpp"

namespace ferrows::test {

using json = nlohmann::json;

// Frames and envelopes, by hand.
std::string edge_frame(const json& envelope);
json edge_msg(const std::string& type, json payload = json::object());

namespace edge {
json auth_resp(const std::string& client_id, const std::string& error = "", const std::string& control_uuid = "cu-1",
               const std::string& mm_version = "1.2.3");
json new_ferrow(const std::string& req_id, const std::string& url, const std::string& protocol,
                const std::string& error = "");
json ping(long long timestamp_ns = 0);
json pong(long long timestamp_ns = 0);
json server_shutdown(long long reconnect_in_seconds, const std::string& reason);
json stop_ferrow(const std::string& url, const std::string& reason);
json req_proxy();
json start_proxy(const std::string& url, const std::string& client_addr);
}  // namespace edge

// One frame's body, read by hand: an 8-byte little-endian length, then that
// many bytes. nullopt when the stream ends or fails, or the length is 0 or
// over 16 MiB.
boost::asio::awaitable<std::optional<std::string>> read_edge_frame(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

// One accepted TLS connection, as the server sees it.
class EdgeConn : public std::enable_shared_from_this<EdgeConn> {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  EdgeConn(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  ~EdgeConn();

  // One frame's JSON envelope; nullopt when the stream ended or the frame is
  // not JSON.
  boost::asio::awaitable<std::optional<json>> read();
  // The next message of `type`, skipping others (Ping is answered on the way
  // when `answer_pings`); nullopt at the end of the stream.
  boost::asio::awaitable<std::optional<json>> read_until(const std::string& type, bool answer_pings = true);
  // Raw bytes after the frames (the public connection's data); empty at the end.
  boost::asio::awaitable<std::string> read_some();
  // (test::read_to_end on stream() reads until the end.)

  // Queued, written in order by the connection's one writer.
  void send(const json& envelope);
  void send_raw(std::string bytes);
  // Waits until everything queued has been written (or writing failed).
  boost::asio::awaitable<void> flush();
  // Closes the TCP connection at once, without close_notify.
  void abort();
  // Waits until abort() or the end of the connection's use (the owner's
  // release()).
  boost::asio::awaitable<void> wait_closed();
  void release();

  const json& first() const { return first_; }
  bool aborted() const { return aborted_; }
  Stream& stream() { return stream_; }

  // Internal: the accept loop's steps.
  boost::asio::awaitable<bool> handshake();
  void start_writer();
  json first_;

 private:
  boost::asio::awaitable<void> writer();

  Stream stream_;
  std::deque<std::string> queue_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer drained_;
  boost::asio::steady_timer closed_;
  bool writing_ = false;
  bool aborted_ = false;
  bool released_ = false;
};

// Runs one control connection: `conn` holds the Auth envelope as first();
// `index` counts control connections from 0.
using ControlScript = std::function<boost::asio::awaitable<void>(std::shared_ptr<EdgeConn> conn, int index)>;

class FakeEdge {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  FakeEdge(boost::asio::any_io_executor ex, ControlScript script, const TestCert& cert = TestPki::shared().server,
           unsigned short port = 0);
  ~FakeEdge();
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  unsigned short port() const;
  std::string address() const;  // "127.0.0.1:port"

  // The Auth payloads received, one per control connection, in order.
  const std::vector<json>& auths() const;
  int control_connections() const;
  // The control connection of the latest Auth, while it is open.
  std::shared_ptr<EdgeConn> current_control() const;

  // The next data connection that registered (its RegProxy envelope is
  // first()); waits for one.
  boost::asio::awaitable<std::shared_ptr<EdgeConn>> next_data_conn();
  int data_connections() const;

  // The server's TLS context, to set its choices (ciphers...) before the
  // first connection; OpenSSL's defaults otherwise.
  SSL_CTX* native_context();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The script most tests start from: accepts Auth with `client_id`, answers
// every ReqFerrow with `answer` (by default a NewFerrow for
// "https://<Subdomain>.edge.test" with the request's first protocol), answers
// Ping, and records every further message in `seen` until the connection ends.
struct StandardScript {
  std::string client_id = "client-1";
  std::function<json(const json& req_payload, int n)> answer;
  std::shared_ptr<std::vector<json>> seen = std::make_shared<std::vector<json>>();
  ControlScript script() const;
};

// Waits (polling on the executor) until `ready` is true or `limit` passes;
// returns `ready()`.
boost::asio::awaitable<bool> eventually(std::function<bool()> ready,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ferrows::test
