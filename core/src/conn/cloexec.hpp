#pragma once
// Sockets that end with this process image. Asio opens sockets with socket()
// and accepts with accept(), which leave the descriptor open across exec;
// marking it FD_CLOEXEC afterwards would leave a moment in which another
// thread's exec (the program's restart) hands the descriptor to the new
// program, where nothing owns it (a live subscription would stay open to the
// service). So every socket the program makes is opened with SOCK_CLOEXEC or
// accepted with accept4(SOCK_CLOEXEC), and only then given to its Asio
// object: the flag is there from the descriptor's first moment.
//
// Threads: the rules of the Asio object passed in (one caller at a time).
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ferrows::conn {

namespace detail {
// A new close-on-exec socket descriptor, or -1 with `ec` set.
int open_cloexec_fd(int family, int type, int protocol, boost::system::error_code& ec);
// One accept4(SOCK_CLOEXEC) on a non-blocking listener: a descriptor, or -1
// with `ec` set (would_block when no connection waits). A connection that
// went away before it was taken (ECONNABORTED, EPROTO) is skipped, as Asio's
// own accept does.
int accept_cloexec_fd(int listener, boost::system::error_code& ec);
void close_fd(int fd);
}  // namespace detail

// Opens `socket` (a closed socket or acceptor) for `protocol`, close-on-exec.
// The errors of Asio's open().
template <class Socket, class Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = detail::open_cloexec_fd(protocol.family(), protocol.type(), protocol.protocol(), ec);
  if (fd < 0) return;
  socket.assign(protocol, fd, ec);
  if (ec) detail::close_fd(fd);
}

// async_connect that opens a closed `socket` close-on-exec first. Answers
// what async_connect answers (or the open's error); cancelled as it is.
template <class Protocol, class Executor>
boost::asio::awaitable<boost::system::error_code> connect_cloexec(
    boost::asio::basic_stream_socket<Protocol, Executor>& socket, typename Protocol::endpoint endpoint) {
  if (!socket.is_open()) {
    boost::system::error_code ec;
    open_cloexec(socket, endpoint.protocol(), ec);
    if (ec) co_return ec;
  }
  auto [ec] = co_await socket.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

// async_accept giving a close-on-exec socket on the acceptor's executor. It
// waits for the listener with async_wait, so whatever ends that wait ends it
// (close(), cancel(), the awaiting coroutine's cancellation) with that error;
// otherwise it answers accept's error (EMFILE, EINVAL after shutdown, ...).
// Puts the listener in non-blocking mode.
template <class Protocol, class Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::basic_stream_socket<Protocol, Executor>>>
accept_cloexec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  boost::system::error_code ec;
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  while (!ec) {
    const int fd = detail::accept_cloexec_fd(acceptor.native_handle(), ec);
    if (fd >= 0) {
      Socket socket(acceptor.get_executor());
      const auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) detail::close_fd(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    if (ec != boost::asio::error::would_block) break;
    std::tie(ec) = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return std::tuple(ec, Socket(acceptor.get_executor()));
}

}  // namespace ferrows::conn
