#pragma once
// One running instance takes the links: the first instance listens on a
// private Unix socket, $XDG_RUNTIME_DIR/ferrows/deep-link.sock (the folder
// made 0700), and a later instance started with links hands them over there
// (framing.hpp) and ends. Both sides check with SO_PEERCRED that the other
// end is the same user.
//
// At start-up claim_instance() decides, before any window exists:
//  - a live socket (it accepts the connection): with links, forward them; the
//    running instance answers that it took them and this one exits 0. When
//    every link is one a message cannot carry (over 8 KiB, or beyond the 16
//    of one message) there is nothing to hand over: each is logged and this
//    one exits 0 too. Without links (the connection, closed unused, was only
//    a look whether an instance runs), or when the hand-over fails, this
//    instance starts normally but does not listen (the links stay with it);
//  - a socket that refuses connections is stale (its instance is gone):
//    remove it and bind in its place; no socket: bind;
//  - no XDG_RUNTIME_DIR: nothing is forwarded and nothing listens.
// The folder is made private (0700) when it grants others anything. The
// socket is bound under a name of its own in that folder, made 0600 (whatever
// the umask), set listening and only then renamed into place, never over a
// socket another instance put there first: an instance starting at the same
// moment finds it live or absent, never refusing (which it would take for
// stale). Sockets are close-on-exec, accepted ones too, so a restart's exec
// closes the listener and its connections by itself.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ferrows::deep_link {

struct Timings {
  // How long a forwarding instance waits to connect and for the running
  // one's answer, and how long the running one gives a connection to send
  // its whole message.
  std::chrono::milliseconds exchange = std::chrono::seconds(5);
  // After a failed accept (out of descriptors or buffers, ...) the listener
  // pauses this long before it accepts again, doubling the pause up to
  // accept_pause_max while the failures go on.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
  std::chrono::milliseconds accept_pause_max = std::chrono::seconds(1);
};

// $XDG_RUNTIME_DIR/ferrows/deep-link.sock, or empty when XDG_RUNTIME_DIR is
// unset or empty.
std::filesystem::path socket_path_from_env();

// This instance's socket, bound and listening (later instances can connect
// and queue before it is served). Destroying it closes it and removes the
// socket file while the file is still the one this instance bound.
class BoundSocket {
 public:
  BoundSocket(int fd, std::filesystem::path path);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Gives the descriptor to a new owner; this object then only removes the file.
  int release_fd();
  // Stops listening at once (later connections are refused; one waiting
  // accept() fails) and removes the socket file when it is still ours.
  // The descriptor stays open for its owner. Any thread; idempotent.
  void shut();

 private:
  int fd_ = -1;
  std::atomic<int> shut_fd_ = -1;  // the descriptor shut() acts on, also after release_fd()
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

struct Claim {
  // A running instance took the links: this instance ends with status 0.
  bool forwarded = false;
  // Another instance runs and none of the links could be handed over (each
  // was logged): this instance ends with status 0 as well.
  bool unusable = false;
  // This instance is the first: its socket.
  std::unique_ptr<BoundSocket> socket;
  // Why this instance neither forwarded its links nor listens; empty when
  // another instance listens and there was nothing to forward.
  std::string failure;
};

// Decides at start-up, as above. `links` are the start-up links (normalised;
// at most 16 of at most 8192 bytes are forwarded). Blocking; main thread,
// before the runtime starts.
Claim claim_instance(const std::filesystem::path& path, const std::vector<std::string>& links,
                     const Timings& timings = {});

// Serves a BoundSocket on the program's runtime: each connection from this
// user is read as one message within `timings.exchange`; the links of an
// accepted message go to `deliver` (on a runtime thread), and the answer is
// sent only when it took them: a sender whose links were not taken gets no
// answer and keeps them. After close() nothing is delivered or answered, not
// even on a connection accepted before. Other users' connections are closed unread; one that ends without
// a byte is a look whether an instance runs (logged at debug). A failed
// accept never ends the listener: it pauses (timings.accept_pause, growing
// to accept_pause_max) and accepts again, with one warning per run of
// failures. Only close() and destruction end it.
class Listener {
 public:
  // True when it took the links (all of them).
  using Deliver = std::function<bool(std::vector<std::string> links)>;
  static std::shared_ptr<Listener> start(const boost::asio::any_io_executor& ex, std::unique_ptr<BoundSocket> socket,
                                         Deliver deliver, const Timings& timings = {});
  // Stops listening and removes the socket file (BoundSocket::shut); the
  // accept loop ends, and connections already accepted are closed without
  // an answer. Any thread; idempotent.
  void close();
  ~Listener();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrows::deep_link
