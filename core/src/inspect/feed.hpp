#pragma once
// The live feed behind "/_ws" (used by the server only; carries Beast headers).
//
// After the upgrade, a session pushes JSON text messages: {"type": "state", ...}
// once per interval (the first at once, missed ones back to back) and on every
// change of the run's state, and {"type": "txn", "txn": {...}} for every
// published transaction, in order. A session that falls more than the
// broadcast's capacity behind loses the oldest transactions, never the order.
// Client messages are read and ignored (the WebSocket layer answers pings and
// closes). The session ends when the client's stream ends or fails, or when a
// send fails; it sends no close frame of its own.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "inspect/api.hpp"
#include "inspect/server.hpp"
#include "state/state.hpp"

namespace ferrows::inspect {

// The feed's transport. After a closing handshake or a protocol error the
// WebSocket layer tears the connection down; for a server that would mean
// waiting for the client's end of stream, which a client that has broken the
// protocol may never send. This stream closes the socket at once instead.
//
// It can also hold back what is written: the WebSocket layer adds a Server
// header to its handshake answer after every decorator has run, so the server
// has the answer written into a text (capture_writes), takes that header out
// and sends the rest itself.
class FeedStream : public boost::beast::tcp_stream {
 public:
  explicit FeedStream(boost::beast::tcp_stream&& stream) : boost::beast::tcp_stream(std::move(stream)) {}

  // While `into` is set, writes are appended to it and complete at once, and
  // nothing reaches the socket. Pass nullptr to write to the socket again.
  void capture_writes(std::string* into) noexcept { captured_ = into; }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    if (!captured_) return boost::beast::tcp_stream::async_write_some(buffers, std::forward<WriteToken>(token));
    return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& data) {
          const auto n = boost::asio::buffer_size(data);
          const auto at = captured_->size();
          captured_->resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(captured_->data() + at, n), data);
          boost::asio::post(get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
        },
        token, buffers);
  }

 private:
  std::string* captured_ = nullptr;
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, FeedStream& stream, TeardownHandler&& handler) {
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::beast::error_code{}));
}

using WsStream = boost::beast::websocket::stream<FeedStream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The value of the first header of that name, as received.
std::optional<std::string_view> first_header(const HttpRequest& req, boost::beast::http::field name);

// Why "/_ws" will not be upgraded, checked in this order: the handshake (HEAD,
// Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key), then the Host
// and Origin guards over `guards` (the Host and Origin the server routes by).
// Nothing when the upgrade may go ahead.
std::optional<Reply> ws_refusal(const HttpRequest& req, const RequestHeaders& guards);

boost::asio::awaitable<void> ws_session(WsStream ws, std::shared_ptr<state::ClientState> state, Timings timings);

}  // namespace ferrows::inspect
