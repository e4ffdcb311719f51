/*
 * Binds loopback sockets to hand tests ports with known behaviour. closed_port binds to port 0,
 * reads back the port the kernel chose and closes the socket, so nothing listens there.
 * HangingListener listens with a backlog of zero and fills that queue with its own connects, so
 * later connection attempts go unanswered. Both build their address with make_addr and read the
 * port through bound_port.
 */
#include "net_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ferrows::test {
namespace {

sockaddr_storage make_addr(const std::string& address, unsigned short port, socklen_t& len) {
  sockaddr_storage ss{};
  // A colon in the text selects IPv6 (as in "::1"), anything else IPv4; len gets the size of the
  // matching structure.
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

unsigned short bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The family written by getsockname decides which structure the port is read from.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

unsigned short closed_port(const std::string& address) {
  socklen_t len = 0;
  auto ss = make_addr(address, 0, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("closed_port: bind");
  unsigned short port = bound_port(fd);
  ::close(fd);
  return port;
}

HangingListener::HangingListener(const std::string& address) {
  socklen_t len = 0;
  auto ss = make_addr(address, 0, len);
  listener_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 0) != 0) {
    throw std::runtime_error("HangingListener: listen");
  }
  port_ = bound_port(listener_);
  // Fill the accept queue; the kernel then drops further SYNs silently.
  auto target = make_addr(address, port_, len);
  // Each of the four connects is non-blocking and returns at once; the pause after the loop gives
  // their handshakes time to land in the queue.
  for (int& f : fillers_) {
    f = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&target), len);
  }
  ::usleep(50 * 1000);
}

HangingListener::~HangingListener() {
  // Descriptors start at -1, so ones never opened are skipped.
  for (int f : fillers_) {
    if (f >= 0) ::close(f);
  }
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace ferrows::test
