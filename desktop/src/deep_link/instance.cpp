#include "deep_link/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "conn/cloexec.hpp"
#include "deep_link/framing.hpp"
#include "deep_link/links.hpp"
#include "rt/task.hpp"

namespace ferrows::deep_link {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("the socket path " + p + " is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The folder of the socket: made 0700, or an existing folder of this user,
// which is made 0700 when it lets anyone else in. Checked and changed
// through one descriptor opened without following a symlink.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
  const std::string not_ours = dir.string() + " is not a folder of this user";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_ours);
    return std::unexpected("cannot read " + dir.string() + ": " + errno_text(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot read " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_ours);
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0700) != 0)
      return std::unexpected("cannot make " + dir.string() + " private: " + errno_text(errno));
    log::get("ferows_desktop::deep_link")
        ->info("deep-link: {} was open to others (mode {:04o}); set it to 0700", dir.string(), st.st_mode & 07777);
  }
  return {};
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connected socket, or the connect's errno.
std::expected<Fd, int> connect_to(const sockaddr_un& addr, const Timings& timings) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  set_timeouts(fd.get(), timings.exchange);  // a full backlog makes connect wait
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  return fd;
}

std::string timed_out_text(const Timings& timings) {
  return "timed out after " + std::to_string(timings.exchange.count() / 1000) + "s";
}

// Sends the message and waits for the running instance's answer.
std::expected<void, std::string> hand_over(int fd, const std::vector<std::string>& links, const Timings& timings) {
  const std::string message = encode_message(links);
  for (std::size_t done = 0; done < message.size();) {
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno == EAGAIN ? timed_out_text(timings) : errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  unsigned char answer = 0;
  ssize_t n;
  do n = ::recv(fd, &answer, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n == 1 && answer == kAccepted) return {};
  if (n < 0) return std::unexpected(errno == EAGAIN ? timed_out_text(timings) : errno_text(errno));
  return std::unexpected(std::string("the running instance did not take the links"));
}

// The links a message may carry: at most 16 of at most 8192 bytes; the rest
// are dropped with a warning.
std::vector<std::string> bounded(const std::vector<std::string>& links) {
  auto log = log::get("ferows_desktop::deep_link");
  std::vector<std::string> out;
  for (const auto& link : links) {
    if (link.size() > kMaxLinkBytes)
      log->warn("deep-link dropped: {} ({} bytes, at most {})", log_form(link), link.size(), kMaxLinkBytes);
    else if (out.size() == kMaxHeldLinks)
      log->warn("deep-link dropped: {} (at most {} links at once)", log_form(link), kMaxHeldLinks);
    else
      out.push_back(link);
  }
  return out;
}

// A socket listening at `path`, which appears there only once it listens
// with mode 0600 (an instance that connects in between must never find it
// refusing and take it for stale): bound under a name of its own in the same
// folder (shorter than the socket's), then renamed into place, never over a
// socket another instance put there first; that case gives no descriptor
// (-1).
std::expected<Fd, std::string> listen_at(const std::filesystem::path& path) {
  const auto temp = path.parent_path() / ("claim-" + std::to_string(::getpid()));
  auto temp_addr = address_of(temp);
  if (!temp_addr) return std::unexpected(temp_addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("cannot make a socket: " + errno_text(errno));
  ::unlink(temp.c_str());  // left by an earlier process of this id that died here
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*temp_addr), sizeof *temp_addr) != 0)
    return std::unexpected("cannot bind " + path.string() + ": " + errno_text(errno));
  std::string failure;
  // The socket file's mode follows the umask; only this user may connect.
  if (::chmod(temp.c_str(), 0600) != 0) {
    failure = "cannot set the mode of " + path.string() + ": " + errno_text(errno);
  } else if (::listen(fd.get(), static_cast<int>(kMaxHeldLinks)) != 0) {
    failure = "cannot listen on " + path.string() + ": " + errno_text(errno);
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace rename: a link fails the same way.
    const int e = errno == EINVAL && ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (e == EEXIST) fd = Fd();
    else if (e != 0) failure = "cannot bind " + path.string() + ": " + errno_text(e);
  }
  ::unlink(temp.c_str());
  if (!failure.empty()) return std::unexpected(failure);
  return fd;
}

// The folder's claim lock, held while an instance looks at the socket and
// replaces a stale one: two instances that both find the same stale socket
// would otherwise both remove it, and the later would remove the earlier's
// fresh one with it. Waited for no longer than the exchange limit (its holder
// does only short steps); released when the descriptor closes, or when its
// process dies.
std::expected<Fd, std::string> lock_claims(const std::filesystem::path& dir, const Timings& timings) {
  const auto path = dir / "deep-link.lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  const auto give_up = std::chrono::steady_clock::now() + timings.exchange;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected("cannot lock " + path.string() + ": " + errno_text(errno));
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected("another instance holds " + path.string() + ": " + timed_out_text(timings));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

}  // namespace

std::filesystem::path socket_path_from_env() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  return std::filesystem::path(dir) / "ferrows" / "deep-link.sock";
}

BoundSocket::BoundSocket(int fd, std::filesystem::path path) : fd_(fd), shut_fd_(fd), path_(std::move(path)) {
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

BoundSocket::~BoundSocket() {
  shut();
  if (fd_ >= 0) ::close(fd_);
}

int BoundSocket::release_fd() { return std::exchange(fd_, -1); }

void BoundSocket::shut() {
  const int fd = shut_fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  struct stat st{};
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

Claim claim_instance(const std::filesystem::path& path, const std::vector<std::string>& links,
                     const Timings& timings) {
  Claim claim;
  if (path.empty()) {
    claim.failure = "XDG_RUNTIME_DIR is not set";
    return claim;
  }
  auto addr = address_of(path);
  if (!addr) {
    claim.failure = addr.error();
    return claim;
  }
  if (auto dir = private_folder(path.parent_path()); !dir) {
    claim.failure = dir.error();
    return claim;
  }
  auto lock = lock_claims(path.parent_path(), timings);
  if (!lock) {
    claim.failure = lock.error();
    return claim;
  }
  // Twice at most: an instance that does not take the lock may put its
  // socket in place between our refused connect and our rename, and is then
  // the one to forward to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = connect_to(*addr, timings);
    if (conn) {
      *lock = Fd();  // the hand-over needs no lock
      const auto sendable = bounded(links);
      if (!peer_is_me(conn->get())) {
        claim.failure = "the socket " + path.string() + " belongs to another user";
      } else if (sendable.empty()) {
        // Nothing to hand over: with links, none a message can carry (each
        // logged above), so a second window would serve none of them.
        claim.unusable = !links.empty();
      } else {
        if (auto sent = hand_over(conn->get(), sendable, timings); sent)
          claim.forwarded = true;
        else
          claim.failure = "forwarding to the running instance failed: " + sent.error();
      }
      return claim;
    }
    if (conn.error() == ECONNREFUSED) {
      ::unlink(path.c_str());  // stale: nothing listens there any more
    } else if (conn.error() != ENOENT) {
      claim.failure = "cannot connect to " + path.string() + ": " +
                      (conn.error() == EAGAIN ? timed_out_text(timings) : errno_text(conn.error()));
      return claim;
    }
    auto placed = listen_at(path);
    if (!placed) {
      claim.failure = placed.error();
      return claim;
    }
    if (placed->get() < 0) continue;  // another instance was first: forward to it
    claim.socket = std::make_unique<BoundSocket>(placed->release(), path);
    return claim;
  }
  claim.failure = "cannot bind " + path.string() + ": " + errno_text(EADDRINUSE);
  return claim;
}

struct Listener::State {
  State(const asio::any_io_executor& ex, std::unique_ptr<BoundSocket> s, Deliver d, Timings t)
      : socket(std::move(s)), acceptor(ex), deliver(std::move(d)), timings(t) {}

  std::unique_ptr<BoundSocket> socket;
  stream_protocol::acceptor acceptor;
  Deliver deliver;
  Timings timings;
  rt::Task accepting;
  std::atomic<bool> closed = false;
};

namespace {

// One connection: the whole message within the time limit, or nothing.
asio::awaitable<void> serve_connection(std::shared_ptr<Listener::State> state, stream_protocol::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  auto log = log::get("ferows_desktop::deep_link");
  if (!peer_is_me(sock.native_handle())) {
    log->warn("deep-link: refused a connection from another user");
    co_return;
  }
  MessageReader reader;
  std::size_t received = 0;
  auto read_all = [&]() -> asio::awaitable<bool> {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return true;
      if (ec) co_return false;
      received += n;
      if (!reader.feed(std::string_view(buf.data(), n))) co_return false;
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, state->timings.exchange);
  auto read = co_await (read_all() || deadline.async_wait(asio::use_awaitable));
  if (read.index() == 1) {
    log->warn("deep-link: a forwarded message did not arrive in time");
    co_return;
  }
  if (!std::get<0>(read) && reader.error().empty()) co_return;  // the sender went away
  if (received == 0) {
    // A starting instance without links only looked whether one runs.
    log->debug("deep-link: a connection closed without a message (an instance looked whether one runs)");
    co_return;
  }
  auto links = reader.finish();
  if (!links) {
    log->warn("deep-link: refused a forwarded message: {}", links.error());
    co_return;
  }
  // A message that is not taken gets no answer: its sender keeps its links
  // (and starts as a program of its own).
  if (state->closed) {
    log->warn("deep-link: refused a forwarded message: the program is closing");
    co_return;
  }
  if (!state->deliver(std::move(*links))) co_return;
  const unsigned char ack = kAccepted;
  co_await asio::async_write(sock, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
}

// Accepts until close() (which makes accept fail with EINVAL) or an abort.
// Every other failure passes: running out of descriptors or buffers
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) or one connection's protocol error
// (EPROTO) must not cost the program its deep links for good.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener::State> state) {
  asio::steady_timer pause(state->acceptor.get_executor());
  std::chrono::milliseconds wait{0};
  for (;;) {
    auto [ec, sock] = co_await conn::accept_cloexec(state->acceptor);
    if (ec == asio::error::operation_aborted || ec == asio::error::invalid_argument) co_return;
    if (ec) {
      if (wait.count() == 0) {
        log::get("ferows_desktop::deep_link")->warn("deep-link: accepting failed, trying again: {}", ec.message());
        wait = state->timings.accept_pause;
      } else {
        wait = std::min(wait * 2, state->timings.accept_pause_max);
      }
      pause.expires_after(wait);
      co_await pause.async_wait(asio::use_awaitable);  // an abort ends the loop here
      continue;
    }
    wait = std::chrono::milliseconds(0);
    rt::spawn_detached(state->acceptor.get_executor(), serve_connection(state, std::move(sock)));
  }
}

}  // namespace

std::shared_ptr<Listener> Listener::start(const asio::any_io_executor& ex, std::unique_ptr<BoundSocket> socket,
                                          Deliver deliver, const Timings& timings) {
  auto listener = std::shared_ptr<Listener>(new Listener());
  auto state = std::make_shared<State>(ex, std::move(socket), std::move(deliver), timings);
  state->acceptor.assign(stream_protocol(), state->socket->release_fd());
  state->accepting = rt::Task::spawn(ex, accept_loop(state));
  listener->state_ = std::move(state);
  return listener;
}

void Listener::close() {
  state_->closed = true;
  state_->socket->shut();
}

Listener::~Listener() {
  close();
  state_->accepting.abort();
}

}  // namespace ferrows::deep_link
