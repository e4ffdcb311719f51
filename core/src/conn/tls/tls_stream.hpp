#pragma once
// A TLS client stream over a TCP socket, driven through OpenSSL memory BIOs.
//
// Why not Asio's ssl::stream: its shutdown waits for the peer's close_notify and
// cannot run while another coroutine reads, but a data splice must close its
// sending side (close_notify, then TCP shutdown(send)) while the other
// direction keeps flowing. Here the TLS engine is a plain object behind a
// mutex held only for the non-blocking OpenSSL calls; the socket reads belong
// to the reader and the socket writes to the writer, so one reader and one
// writer may run at the same time, from different coroutines or threads.
//
// The stream models Asio's AsyncReadStream and AsyncWriteStream: read_some
// ends with error::eof after the peer's close_notify and with
// ssl::error::stream_truncated when the TCP stream ends without it. Anything
// the engine must send while reading (an alert, a key update) goes out with
// the next write or the shutdown.
//
// The stream must stay in place (not be moved) while an operation is pending.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "rt/error.hpp"

namespace ferrows::conn {

class TlsSettings;

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // Prepares a client session on a connected socket; nothing is sent yet.
  // `server_name` is sent as SNI (when it is a DNS name) and must match the
  // server's certificate.
  static Result<TlsStream> client(boost::asio::ip::tcp::socket socket, const TlsSettings& settings,
                                  const std::string& server_name);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  lowest_layer_type& socket() { return socket_; }

  // Runs the client handshake to its end. The error carries OpenSSL's reason
  // and, for a refused certificate, the verification result.
  boost::asio::awaitable<Result<void>> handshake();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

  // Send-side shutdown: close_notify, then TCP shutdown(send). Reads may go
  // on meanwhile and afterwards. Must not overlap a write.
  template <class Token>
  auto async_shutdown_send(Token&& token);

  // Closes the TCP socket; pending operations end with operation_aborted.
  void close();

 private:
  struct Engine;
  enum class Step { data, need_input, done, failed };
  struct StepResult {
    Step step;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine);

  // Engine operations, each a short non-blocking call under the engine lock.
  // Reader side.
  StepResult decrypt(void* data, std::size_t size);
  boost::asio::mutable_buffer input_area();
  void input_arrived(std::size_t n, bool end_of_stream);
  // Writer side: the plaintext is staged in write_area(), then encrypted into
  // output(), which the writer sends.
  boost::asio::mutable_buffer write_area();
  StepResult encrypt(std::size_t size);
  StepResult close_notify();
  const std::string& output() const;

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& b);

  enum class State { starting, reading, writing, finishing };
  struct ReadOp {
    TlsStream& s;
    boost::asio::mutable_buffer buf;
    State state = State::starting;
    boost::system::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == State::finishing) {
        self.complete(result_ec, result_n);
        return;
      }
      if (state == State::reading) {
        if (ec && ec != boost::asio::error::eof) return finish(self, ec, 0);
        s.input_arrived(n, ec == boost::asio::error::eof);
      }
      StepResult r = buf.size() == 0 ? StepResult{Step::data, 0, {}} : s.decrypt(buf.data(), buf.size());
      if (r.step == Step::need_input) {
        state = State::reading;
        s.socket_.async_read_some(s.input_area(), std::move(self));
        return;
      }
      finish(self, r.ec, r.bytes);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
      if (state == State::reading) {
        self.complete(ec, n);
        return;
      }
      // Never complete inside the initiating call.
      state = State::finishing;
      result_ec = ec;
      result_n = n;
      boost::asio::post(s.socket_.get_executor(), std::move(self));
    }
  };
  struct WriteOp {
    TlsStream& s;
    std::size_t copied;
    State state = State::starting;
    boost::system::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (state == State::finishing) {
        self.complete(result_ec, result_n);
        return;
      }
      if (state == State::writing) {
        self.complete(ec, ec ? 0 : result_n);
        return;
      }
      StepResult r = copied == 0 ? StepResult{Step::done, 0, {}} : s.encrypt(copied);
      if (r.step == Step::failed || copied == 0) {
        state = State::finishing;
        result_ec = r.ec;
        result_n = 0;
        boost::asio::post(s.socket_.get_executor(), std::move(self));
        return;
      }
      state = State::writing;
      result_n = r.bytes;
      boost::asio::async_write(s.socket_, boost::asio::buffer(s.output()), std::move(self));
    }
  };
  struct ShutdownOp {
    TlsStream& s;
    State state = State::starting;
    boost::system::error_code result_ec{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (state == State::finishing) {
        self.complete(result_ec);
        return;
      }
      if (state == State::writing) {
        boost::system::error_code sec;
        s.socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, sec);
        self.complete(ec ? ec : sec);
        return;
      }
      StepResult r = s.close_notify();
      if (r.step == Step::failed) {
        state = State::finishing;
        result_ec = r.ec;
        boost::asio::post(s.socket_.get_executor(), std::move(self));
        return;
      }
      state = State::writing;
      boost::asio::async_write(s.socket_, boost::asio::buffer(s.output()), std::move(self));
    }
  };

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Engine> engine_;
};

template <class Buffers>
boost::asio::mutable_buffer TlsStream::first_buffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      ReadOp{*this, first_buffer(buffers)}, token, socket_);
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  std::size_t copied = boost::asio::buffer_copy(write_area(), buffers);
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(WriteOp{*this, copied}, token,
                                                                                          socket_);
}

template <class Token>
auto TlsStream::async_shutdown_send(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{*this}, token, socket_);
}

}  // namespace ferrows::conn
