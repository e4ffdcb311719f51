#pragma once
// The fake edge's public side for the data-connection benchmark: each public
// TCP connection is relayed into one data connection's TLS session, as the
// service's edge relays a public client into a data connection (and as sshd
// relays a forwarded port into its SSH channel), so a ferrow and `ssh -R` are
// measured over the same hops with the same plain TCP public client.
//
// The relay runs event loops (epoll), one per thread; each relayed
// connection stays on one loop and copies both ways through two 64 KiB
// buffers with non-blocking OpenSSL calls, as an edge server would: it reads
// up to four records in one receive and sends the records of one write in
// one send, so it keeps up with what it relays. The
// threads' CPU time is kept so a run can say how busy the relay was: near
// 100% of a thread it is what limits the run.
#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ferrows::bench {

class EdgeRelay {
 public:
  explicit EdgeRelay(unsigned threads);
  ~EdgeRelay();
  EdgeRelay(const EdgeRelay&) = delete;
  EdgeRelay& operator=(const EdgeRelay&) = delete;

  // Relays `public_fd` (a connected TCP socket, owned and closed by the
  // relay) and the TLS session `ssl` whose BIO is the socket `tls_fd` (closed
  // by the relay; the session itself stays its owner's). `first` goes over
  // TLS before any public byte (the StartProxy frame). Both sockets are made
  // non-blocking. `done` runs on the relay's thread once both directions have
  // ended and both sockets are closed; the session is not touched after it.
  // `piped` (the bulk runs): the records towards the data connection are
  // sent by a second thread of the loop while its first reads and seals the
  // next, so the relay keeps up with what it relays.
  void add(int public_fd, SSL* ssl, int tls_fd, std::string first, std::function<void()> done, bool piped = false);

  // CPU seconds the relay's threads (loops and senders) have spent, all
  // together.
  double cpu_seconds() const;
  unsigned threads() const { return unsigned(loops_.size()); }

  struct Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
};

// CPU seconds (user + system) a process has spent, all its threads; negative
// when it cannot be read. With `descendants`, the processes it started (and
// theirs) are added.
double process_cpu_seconds(int pid, bool descendants = false);

}  // namespace ferrows::bench
