#pragma once
// Test helper: a read stream seen through a tee (the data connections call
// the tee from their copy loop instead): `async_read_some` reads from the wrapped
// stream and, when the read succeeded with new bytes, shows exactly those
// bytes to the tee before completing. Failed and empty reads pass through
// untouched. Meets Asio's AsyncReadStream, so `async_read_some`,
// `async_read` and friends work with any completion token, and the
// handler's executor, allocator and cancellation slot are kept.
//
// The wrapped stream and the tee are borrowed: both must outlive every
// operation started through the wrapper.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>

#include "capture/tee.hpp"

namespace ferrows::capture {

template <class Stream>
class TeeReadStream {
 public:
  using executor_type = typename Stream::executor_type;

  TeeReadStream(Stream& next, Tee& tee) noexcept : next_(next), tee_(tee) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{next_, tee_, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    Stream& next;
    Tee& tee;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        next.async_read_some(buffers, std::move(self));
        return;
      }
      if (!ec && n > 0) {
        // The bytes read fill the buffers in order; show them piece by piece.
        std::size_t left = n;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
          const boost::asio::mutable_buffer b(*it);
          const std::size_t take = b.size() < left ? b.size() : left;
          if (take > 0) tee.on_chunk(std::span(static_cast<const std::uint8_t*>(b.data()), take));
          left -= take;
        }
      }
      self.complete(ec, n);
    }
  };

  Stream& next_;
  Tee& tee_;
};

}  // namespace ferrows::capture
