#pragma once
// A TLS client stream over a TCP socket, driven through OpenSSL with a BIO of
// our own between the engine and the socket.
//
// Why not Asio's ssl::stream: its shutdown waits for the peer's close_notify and
// cannot run while another coroutine reads, but a data splice must close its
// sending side (close_notify, then TCP shutdown(send)) while the other
// direction keeps flowing. Here the TLS engine is a plain object behind a
// mutex held only for non-blocking calls (OpenSSL and the socket's receive);
// socket waits belong to the reader and socket sends to the writer, so one
// reader and one writer may run at the same time, from different coroutines or
// threads.
//
// The stream models Asio's AsyncReadStream and AsyncWriteStream: read_some
// ends with error::eof after the peer's close_notify and with
// ssl::error::stream_truncated when the TCP stream ends without it. Anything
// the engine must send while reading (an alert, a key update) goes out with
// the next write or the shutdown.
//
// A write of several buffers is gathered: its plaintext is cut into as few
// records as the record size allows (full records, then one for the rest),
// however the caller split it, and the records leave in one send. A message
// written with one async_write (a control frame's length and body) thus
// reaches the peer whole in one record when it fits.
//
// Beside the asynchronous operations there are non-blocking steps
// (try_read_some, write_buffered, try_flush) for copy loops that would rather
// not pass through the scheduler while data is at hand.
//
// Every receive that may wait goes through the socket's own asynchronous read
// into the stream's input, never a readiness wait followed by a read: the
// reactor tries the socket once (one receive that finds it empty), then waits
// without re-arming the descriptor, and receives as soon as it is readable. A
// readiness wait would re-arm the descriptor each time instead: one call
// either way. Skipping that first try after a short receive would be unsound:
// a short receive cannot tell a reset that arrived with the last bytes, and
// no readiness event follows it. A reader whose last receive was short is
// told "would block" at once instead of asking the socket again.
//
// Memory follows traffic: the ciphertext buffers exist only while bytes are in
// flight, so an idle connection holds little beyond OpenSSL's session and the
// 2 KiB its waiting receive fills (the size of a small message's record). One
// receive brings in up to four records (64 KiB of plaintext), never more
// than the records of the plaintext the reader asked for, so a reader that
// stops holds at most one record it has not taken.
//
// The stream must stay in place (not be moved) while an operation is pending.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"

namespace ferrows::conn {

class TlsSettings;

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // Prepares a client session on a connected socket (which is switched to
  // non-blocking mode); nothing is sent yet. `server_name` is sent as SNI
  // (when it is a DNS name) and must match the server's certificate.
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

  // Reader side, without waiting: decrypts into `buffer` what is at hand (data
  // the engine holds, then whatever the socket has, unless its last receive
  // came back short). Returns the byte count; or 0 with `ec` set:
  // error::would_block when nothing can be had without waiting (then
  // async_receive), error::eof after close_notify, ssl::error::stream_truncated,
  // or a TLS or socket error.
  std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

  // Reader side: completes once the socket has brought bytes into the
  // stream's input, ready for the next try_read_some; void(error_code). The
  // end of the TCP stream completes it without error (try_read_some then
  // reports it). While it waits, the stream holds a small input room of its
  // own (or, mid-record, room for the rest of the record): the bytes never
  // land in the caller's memory, so the caller may resume on any thread.
  template <class Token>
  auto async_receive(Token&& token);

  // Writer side, without waiting. write_buffered encrypts all of `buffer`
  // into the stream's outgoing ciphertext and sends nothing: a writer that
  // has more data at hand gathers several records into one send. Returns
  // buffer.size(), or 0 with `ec` set. try_flush sends what the socket takes
  // at once; output_pending() tells whether ciphertext is still waiting, which
  // async_flush sends. None of these may overlap another write.
  std::size_t write_buffered(boost::asio::const_buffer buffer, boost::system::error_code& ec);
  void try_flush(boost::system::error_code& ec);
  std::size_t pending_bytes() const;
  bool output_pending() const { return pending_bytes() != 0; }

  // A writer about to wait gives back the room its writes used (nothing is
  // dropped: pending ciphertext stays).
  void release_output();
  // A reader that stops reading for a while (its consumer is slower) keeps
  // only the received ciphertext the engine has not taken yet, at its own
  // size; the next read takes the whole room again.
  void shrink_input();
  // A writer about to wait for the socket keeps only the ciphertext still to
  // go, at its own size, instead of the room of a whole gathered send.
  void shrink_output();

  // Sends the ciphertext still pending; void(error_code).
  template <class Token>
  auto async_flush(Token&& token);

  // Closes the TCP socket; pending operations end with operation_aborted.
  void close();

  struct Engine;

 private:
  // The most plaintext one async_write_some takes.
  static constexpr std::size_t kMaxWriteSome = 64 * 1024;
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kMaxRecordPlaintext = 16 * 1024;

  enum class Step { data, need_input, done, failed };
  struct StepResult {
    Step step;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine);

  // Engine steps, each a short non-blocking call under the engine lock.
  // Reader side: decrypt, pulling ciphertext from the socket as needed;
  // need_input means the socket had nothing.
  StepResult read_step(void* data, std::size_t size);
  // Writer side: encrypts up to `limit` bytes of the buffer sequence, gathered
  // into records; the ciphertext produced goes to outgoing(), which the writer
  // sends and then releases with sent().
  template <class ConstBuffers>
  StepResult encrypt(const ConstBuffers& buffers, std::size_t limit);
  class Gather;
  StepResult close_notify();
  // The reader's waiting receive: the input room it fills (under the engine
  // lock), then what it brought (an error, or none: the end of the stream is
  // remembered for the engine).
  boost::asio::mutable_buffer input_room();
  boost::system::error_code input_received(boost::system::error_code ec, std::size_t n);
  boost::asio::const_buffer outgoing() const;
  void sent(std::size_t n);

  // The first non-empty buffer of a sequence (empty when there is none).
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& b);

  enum class State { starting, waiting, writing, finishing };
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
      if (state == State::waiting) {
        ec = s.input_received(ec, n);
        if (ec) return finish(self, ec, 0);
      }
      StepResult r = buf.size() == 0 ? StepResult{Step::data, 0, {}} : s.read_step(buf.data(), buf.size());
      if (r.step == Step::need_input) {
        state = State::waiting;
        s.socket_.async_read_some(s.input_room(), std::move(self));
        return;
      }
      finish(self, r.ec, r.bytes);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
      if (state == State::waiting) {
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
  // One waiting receive into the stream's input.
  struct ReceiveOp {
    TlsStream& s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        s.socket_.async_read_some(s.input_room(), std::move(self));
        return;
      }
      self.complete(s.input_received(ec, n));
    }
  };
  // Does the engine's part of the job, sends outgoing() whole, then completes
  // with the plaintext count (writes) or the error alone (flush, shutdown).
  // A write keeps its own copy of the caller's buffer sequence (descriptors
  // only: the caller keeps the bytes until the write completes).
  enum class Job { write, flush, shutdown };
  template <Job job, class ConstBuffers = boost::asio::const_buffer>
  struct SendOp {
    TlsStream& s;
    ConstBuffers data{};
    State state = State::starting;
    boost::system::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == State::finishing) return done(self, result_ec);
      if (state == State::writing) {
        // A cancelled write leaves the stream unusable, and a closed one may
        // already be gone: touch nothing.
        if (ec == boost::asio::error::operation_aborted) return done(self, ec);
        s.sent(n);
        if (job == Job::shutdown && !ec) {
          s.socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        }
        return done(self, ec);
      }
      StepResult r{Step::done, 0, {}};
      if constexpr (job == Job::write) r = s.encrypt(data, kMaxWriteSome);
      if constexpr (job == Job::shutdown) r = s.close_notify();
      result_n = r.bytes;
      if (r.step == Step::failed || (job == Job::write && r.bytes == 0)) {
        state = State::finishing;
        result_ec = r.ec;
        result_n = 0;
        boost::asio::post(s.socket_.get_executor(), std::move(self));
        return;
      }
      state = State::writing;
      boost::asio::async_write(s.socket_, s.outgoing(), std::move(self));
    }

    template <class Self>
    void done(Self& self, boost::system::error_code ec) {
      if constexpr (job == Job::write) {
        self.complete(ec, ec ? 0 : result_n);
      } else {
        self.complete(ec);
      }
    }
  };

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Engine> engine_;
};

// One write's plaintext on its way into records, under the engine lock for
// its whole life: pieces are encrypted straight from the caller's memory
// where they fill whole records, and copied only to fill a record that spans
// two pieces.
class TlsStream::Gather {
 public:
  Gather(TlsStream& s, std::size_t limit);
  ~Gather();
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;

  // Takes as much of `piece` as the limit leaves; false once nothing more is
  // taken (limit reached or encryption failed).
  bool add(boost::asio::const_buffer piece);
  // Encrypts what is still held back: the plaintext count, or the failure.
  StepResult finish();

 private:
  void seal(const void* data, std::size_t size);

  TlsStream& s_;
  std::unique_lock<std::mutex> lock_;
  std::size_t room_;
  std::size_t taken_ = 0;
  StepResult failed_{Step::done};
  // The end of the previous piece, not yet encrypted (not copied either).
  boost::asio::const_buffer tail_{};
  // Plaintext copied for a record that spans pieces (the object lives on the
  // writer's stack for one write).
  std::size_t staged_ = 0;
  std::array<unsigned char, kMaxRecordPlaintext> staging_;
};

template <class ConstBuffers>
TlsStream::StepResult TlsStream::encrypt(const ConstBuffers& buffers, std::size_t limit) {
  Gather gather(*this, std::min(limit, boost::asio::buffer_size(buffers)));
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    if (!gather.add(boost::asio::const_buffer(*it))) break;
  }
  return gather.finish();
}

template <class Buffer, class Buffers>
Buffer TlsStream::first_buffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      ReadOp{*this, first_buffer<boost::asio::mutable_buffer>(buffers)}, token, socket_);
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  // The caller keeps its buffers until the write completes, so the engine
  // encrypts straight from them; at most kMaxWriteSome bytes of the whole
  // sequence at a time, which bounds the ciphertext held for one write.
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      SendOp<Job::write, ConstBuffers>{*this, buffers}, token, socket_);
}

template <class Token>
auto TlsStream::async_shutdown_send(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(SendOp<Job::shutdown>{*this}, token,
                                                                            socket_);
}

template <class Token>
auto TlsStream::async_flush(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(SendOp<Job::flush>{*this}, token, socket_);
}

template <class Token>
auto TlsStream::async_receive(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(ReceiveOp{*this}, token, socket_);
}

}  // namespace ferrows::conn
