/*
 * Thin POSIX calls behind the close-on-exec templates: descriptors get SOCK_CLOEXEC at creation,
 * and errno becomes an Asio error code.
 */
#include "conn/cloexec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ferrows::conn::detail {

namespace {
// Reads errno as it stands, so call it straight after the failing call.
boost::system::error_code errno_code() { return {errno, boost::asio::error::get_system_category()}; }
}  // namespace

int open_cloexec_fd(int family, int type, int protocol, boost::system::error_code& ec) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  ec = fd < 0 ? errno_code() : boost::system::error_code();
  return fd;
}

int accept_cloexec_fd(int listener, boost::system::error_code& ec) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ec = {};
      return fd;
    }
    // An interrupted call is retried.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // EAGAIN becomes would_block, which accept_cloexec answers with async_wait.
    ec = errno == EAGAIN ? boost::system::error_code(boost::asio::error::would_block) : errno_code();
    return -1;
  }
}

void close_fd(int fd) { ::close(fd); }

}  // namespace ferrows::conn::detail
