#pragma once
// Control frames: each message travels as an 8-byte little-endian signed
// length followed by that many bytes of its JSON envelope. Readers accept
// lengths 1..10485760; writers check no bound. The same framing runs on the
// control connection and on every data connection.
//
// write_frame / read_message work on any Asio AsyncWriteStream /
// AsyncReadStream (plain sockets, the TLS stream halves). Cancellation of the
// calling coroutine (operation_aborted) propagates as an exception; every other
// failure is a returned Error.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "protocol/messages.hpp"
#include "rt/channel.hpp"

namespace ferrows::protocol {

inline constexpr std::int64_t kMaxFrameSize = 10485760;

// What the reader task hands to the session: one message or the error that
// ended reading.
using ReaderResult = Result<ControlMessage>;
using MessageChannel = rt::Channel<ReaderResult>;
inline constexpr std::size_t kMessageChannelSize = 32;

namespace frame {
using Length = std::array<unsigned char, 8>;

Length encode_length(std::size_t body_size);
// The body size a length field announces, or "invalid message size: {}" /
// "message size {} exceeds maximum {}".
Result<std::size_t> check_length(const Length& length);
// A failed read: a stream that ended early gives "unexpected end of file"
// inside the length or "early eof" inside the body (both unexpected_eof);
// anything else is the transport's own error.
Error read_error(const boost::system::error_code& ec, bool in_body);
// Rethrows cancellation so that it ends the calling task.
void throw_if_cancelled(const boost::system::error_code& ec);
}  // namespace frame

// Writes one message as one frame: length and body in one gather write. The
// frame then has left this process: a socket has no user-space buffer to flush,
// and the TLS stream gathers length and body into records (one, up to 16 KiB)
// and sends them in one send before completing the write.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> write_frame(AsyncWriteStream& stream, const ControlMessage& message) {
  auto body = encode_message(message);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const frame::Length length = frame::encode_length(body->size());
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(length), boost::asio::buffer(*body)};
  auto [ec, n] = co_await boost::asio::async_write(stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    frame::throw_if_cancelled(ec);
    co_return std::unexpected(Error::from_code(ec));
  }
  co_return Result<void>{};
}

// Reads exactly one frame and decodes it. A refused length leaves the body
// unread: the stream is out of step, and its owner must close it after any
// error.
template <class AsyncReadStream>
boost::asio::awaitable<Result<ControlMessage>> read_message(AsyncReadStream& stream) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  frame::Length length{};
  auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(length), as_tuple(use_awaitable));
  if (ec) {
    frame::throw_if_cancelled(ec);
    co_return std::unexpected(frame::read_error(ec, false));
  }
  auto size = frame::check_length(length);
  if (!size) co_return std::unexpected(std::move(size.error()));
  std::vector<char> body(*size);  // the frame's one buffer, exactly sized
  std::tie(ec, n) = co_await boost::asio::async_read(stream, boost::asio::buffer(body), as_tuple(use_awaitable));
  if (ec) {
    frame::throw_if_cancelled(ec);
    co_return std::unexpected(frame::read_error(ec, true));
  }
  co_return decode_message(std::string_view(body.data(), body.size()));
}

// The session's reader: reads messages from `read_half` into `channel` until a
// read fails (that error is delivered as the last result) or the channel is
// closed by the session (the session drops its receiving end by closing it).
// A full channel (kMessageChannelSize results) stops reading until the session
// takes one. Logs nothing.
//
// When it stops the task closes the channel; results already queued stay
// receivable, so the session always sees the error that ended reading before
// it sees the channel closed.
template <class AsyncReadStream>
boost::asio::awaitable<void> control_reader_task(AsyncReadStream read_half, std::shared_ptr<MessageChannel> channel) {
  struct CloseOnExit {
    MessageChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};

  for (;;) {
    ReaderResult result = co_await read_message(read_half);
    const bool failed = !result.has_value();
    if (!co_await channel->send(std::move(result))) co_return;  // closed by the session
    if (failed) co_return;
  }
}

}  // namespace ferrows::protocol
