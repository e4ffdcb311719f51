#include "dataconn/edge_relay.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace ferrows::bench {
namespace {

constexpr std::size_t kRelayBuffer = 64 * 1024;

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relayed connection: public TCP socket <-> TLS session, each way
// through its own buffer.
struct Relayed {
  int pub = -1, tls = -1;
  SSL* ssl = nullptr;
  std::function<void()> done;
  std::unique_ptr<char[]> up{new char[kRelayBuffer]};    // public -> TLS
  std::unique_ptr<char[]> down{new char[kRelayBuffer]};  // TLS -> public
  std::size_t up_begin = 0, up_end = 0, down_begin = 0, down_end = 0;
  // The session's records on their way to the data connection: the write
  // BIO gathers them, so what one SSL_write seals leaves in one send.
  std::string out;
  std::size_t out_sent = 0;
  // Piped (bulk runs): the records sealed into `out` are handed whole to the
  // loop's sender thread, which sends them while this thread reads and seals
  // the next, so the relay's work towards the data connection is spread over
  // two threads. `hand` guards the hand-over.
  bool piped = false;
  std::uint64_t id = 0;
  std::mutex hand;
  std::string handed;        // the batch the sender sends (its own while sender_busy)
  bool sender_busy = false;
  bool send_failed = false;
  bool pub_eof = false;      // the public client sent its last byte (or went away)
  bool up_closed = false;    // close_notify sent (or the session failed)
  bool tls_eof = false;      // the data connection sent its last byte
  bool down_closed = false;  // the public side shut down for sending

  bool finished() {
    std::lock_guard lock(hand);
    return up_closed && down_closed && out_sent == out.size() && !sender_busy;
  }

  // Hands what is sealed to the sender when it is free: true when handed.
  // `kick` tells the sender.
  template <class Kick>
  bool hand_over(Kick kick) {
    std::lock_guard lock(hand);
    if (sender_busy || out.empty()) return false;
    handed.swap(out);
    out.clear();
    out_sent = 0;
    sender_busy = true;
    kick(this);
    return true;
  }

  void fail() {
    pub_eof = up_closed = tls_eof = down_closed = true;
    up_begin = up_end = down_begin = down_end = 0;
    out.clear();
    out_sent = 0;
  }

  // Public -> TLS: one step; true when something moved or changed.
  template <class Kick>
  bool step_up(Kick kick) {
    if (piped) {
      {
        std::lock_guard lock(hand);
        if (send_failed) {
          send_failed = false;
          fail();
          return true;
        }
      }
      if (hand_over(kick)) return true;
      // The sender still sends the previous batch: seal at most one more
      // meanwhile (it pumps this connection when it is done).
      if (out.size() >= kRelayBuffer) return false;
    } else if (out_sent < out.size()) {
      const ssize_t n = ::send(tls, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        out_sent += std::size_t(n);
        if (out_sent == out.size()) {
          out.clear();
          out_sent = 0;
        }
        return true;
      }
      if (n < 0 && errno == EINTR) return true;
      if (n < 0 && errno == EAGAIN) return false;
      fail();
      return true;
    }
    if (up_begin < up_end) {
      ERR_clear_error();
      const int n = SSL_write(ssl, up.get() + up_begin, int(up_end - up_begin));
      if (n > 0) {
        up_begin += std::size_t(n);
        if (up_begin == up_end) up_begin = up_end = 0;
        return true;
      }
      fail();
      return true;
    }
    if (!pub_eof) {
      const ssize_t n = ::recv(pub, up.get(), kRelayBuffer, 0);
      if (n > 0) {
        up_end = std::size_t(n);
        return true;
      }
      if (n < 0 && errno == EINTR) return true;
      if (n < 0 && errno == EAGAIN) return false;
      pub_eof = true;
      return true;
    }
    if (!up_closed) {
      ERR_clear_error();
      const int r = SSL_shutdown(ssl);
      if (r < 0) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return false;
      }
      up_closed = true;
      return true;
    }
    return false;
  }

  // TLS -> public: reads what the session has at hand (up to the buffer's
  // room), then sends; true when something moved or changed.
  bool step_down() {
    bool moved = false;
    while (!tls_eof && down_end < kRelayBuffer) {
      ERR_clear_error();
      const int n = SSL_read(ssl, down.get() + down_end, int(kRelayBuffer - down_end));
      if (n > 0) {
        down_end += std::size_t(n);
        moved = true;
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      tls_eof = true;  // close_notify, or the session ended without it
      moved = true;
    }
    if (down_begin < down_end) {
      const ssize_t n = ::send(pub, down.get() + down_begin, down_end - down_begin, MSG_NOSIGNAL);
      if (n > 0) {
        down_begin += std::size_t(n);
        if (down_begin == down_end) down_begin = down_end = 0;
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return moved || errno == EINTR;
      // The public client went away: what is left goes nowhere.
      down_begin = down_end = 0;
      tls_eof = down_closed = pub_eof = true;
      return true;
    }
    if (tls_eof && !down_closed) {
      ::shutdown(pub, SHUT_WR);
      down_closed = true;
      return true;
    }
    return moved;
  }
};

// The write BIO: appends the session's records to its connection's `out`.
int gather_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  static_cast<Relayed*>(BIO_get_data(bio))->out.append(data, std::size_t(len));
  return len;
}
long gather_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int gather_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}
const BIO_METHOD* gather_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "edge relay output");
    BIO_meth_set_write(m, gather_write);
    BIO_meth_set_ctrl(m, gather_ctrl);
    BIO_meth_set_create(m, gather_create);
    return m;
  }();
  return method;
}

double thread_cpu(std::thread& t) {
  clockid_t id{};
  if (::pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

struct EdgeRelay::Loop {
  int epoll = -1;
  int wake = -1;  // eventfd: new connections or the end
  std::mutex mutex;
  std::deque<std::unique_ptr<Relayed>> incoming;
  bool stopping = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Relayed>> conns;
  std::uint64_t next_id = 1;
  std::thread thread;

  Loop() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) throw std::runtime_error("epoll or eventfd failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    thread = std::thread([this] { run(); });
    sender = std::thread([this] { send_batches(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    signal();
    thread.join();
    {
      std::lock_guard lock(send_mutex);
      send_stop = true;
    }
    send_ready.notify_one();
    sender.join();
    for (auto& [id, c] : conns) close_conn(*c);
    ::close(epoll);
    ::close(wake);
  }

  void signal() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // The sender thread: sends the batches handed to it, one connection's at a
  // time, and has the loop pump the connection when its batch is gone.
  std::thread sender;
  std::mutex send_mutex;
  std::condition_variable send_ready;
  std::deque<Relayed*> to_send;
  bool send_stop = false;
  std::deque<std::uint64_t> to_pump;  // guarded by `mutex`

  void kick(Relayed* c) {
    {
      std::lock_guard lock(send_mutex);
      to_send.push_back(c);
    }
    send_ready.notify_one();
  }

  void send_batches() {
    for (;;) {
      Relayed* c = nullptr;
      {
        std::unique_lock lock(send_mutex);
        send_ready.wait(lock, [this] { return send_stop || !to_send.empty(); });
        if (send_stop) return;
        c = to_send.front();
        to_send.pop_front();
      }
      // The connection may be gone as soon as it is no longer busy.
      const std::uint64_t id = c->id;
      bool failed = false;
      std::size_t sent = 0;
      while (sent < c->handed.size()) {
        const ssize_t n = ::send(c->tls, c->handed.data() + sent, c->handed.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += std::size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
          pollfd p{c->tls, POLLOUT, 0};
          ::poll(&p, 1, 100);
          std::lock_guard lock(send_mutex);
          if (send_stop) return;
        } else if (!(n < 0 && errno == EINTR)) {
          failed = true;
          break;
        }
      }
      {
        std::lock_guard lock(c->hand);
        c->handed.clear();
        c->sender_busy = false;
        c->send_failed = failed;
      }
      {
        std::lock_guard lock(mutex);
        to_pump.push_back(id);
      }
      signal();
    }
  }

  void close_conn(Relayed& c) {
    ::close(c.pub);
    ::close(c.tls);
    if (c.done) c.done();
  }

  // Edge-triggered: every blocked step has met EAGAIN, so pumping until
  // nothing moves and waiting for the next edge loses no wake-up.
  void pump(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Relayed& c = *it->second;
    for (;;) {
      const bool up = c.step_up([this](Relayed* r) { kick(r); });
      const bool down = c.step_down();
      if (!up && !down) break;
    }
    if (c.finished()) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.pub, nullptr);
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.tls, nullptr);
      close_conn(c);
      conns.erase(it);
    }
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id != 0) {
          pump(id);
          continue;
        }
        std::uint64_t count;
        (void)!::read(wake, &count, sizeof count);
        std::deque<std::unique_ptr<Relayed>> added;
        std::deque<std::uint64_t> pumps;
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
          added.swap(incoming);
          pumps.swap(to_pump);
        }
        for (std::uint64_t pid : pumps) pump(pid);
        for (auto& c : added) {
          const std::uint64_t cid = next_id++;
          c->id = cid;
          for (int fd : {c->pub, c->tls}) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = cid;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
          }
          conns.emplace(cid, std::move(c));
          pump(cid);
        }
      }
    }
  }
};

EdgeRelay::EdgeRelay(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) loops_.push_back(std::make_unique<Loop>());
}

EdgeRelay::~EdgeRelay() = default;

void EdgeRelay::add(int public_fd, SSL* ssl, int tls_fd, std::string first, std::function<void()> done, bool piped) {
  set_non_blocking(public_fd);
  set_non_blocking(tls_fd);
  // Records read ahead, up to four at a time, in one receive (not a receive
  // for each record's header and another for its body); the larger buffer
  // is made at the next read.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, 4 * (16 * 1024 + 256));
  (void)SSL_free_buffers(ssl);
  auto c = std::make_unique<Relayed>();
  c->pub = public_fd;
  c->tls = tls_fd;
  c->ssl = ssl;
  c->piped = piped;
  // Reads straight from the socket; writes gathered (see Relayed::out).
  BIO* wbio = BIO_new(gather_method());
  BIO_set_data(wbio, c.get());
  SSL_set_bio(ssl, BIO_new_socket(tls_fd, BIO_NOCLOSE), wbio);
  c->done = std::move(done);
  if (first.size() > kRelayBuffer) throw std::invalid_argument("first bytes larger than the relay's buffer");
  std::copy(first.begin(), first.end(), c->up.get());
  c->up_end = first.size();
  Loop& loop = *loops_[next_++ % loops_.size()];
  {
    std::lock_guard lock(loop.mutex);
    loop.incoming.push_back(std::move(c));
  }
  loop.signal();
}

double EdgeRelay::cpu_seconds() const {
  double total = 0;
  for (const auto& l : loops_) total += thread_cpu(l->thread) + thread_cpu(l->sender);
  return total;
}

namespace {

// utime + stime of /proc/<pid>/stat in seconds, and the parent's pid.
bool read_stat(int pid, double& cpu, int& parent) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields from the state (3rd) on: ppid is the 4th, utime the 14th, stime the 15th.
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 4) parent = std::atoi(field.c_str());
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  cpu = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  return true;
}

}  // namespace

double process_cpu_seconds(int pid, bool descendants) {
  double cpu = 0;
  int parent = 0;
  if (pid <= 0 || !read_stat(pid, cpu, parent)) return -1;
  if (!descendants) return cpu;
  std::multimap<int, int> children;  // parent -> child
  std::map<int, double> cpu_of;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      const int p = std::atoi(e->d_name);
      double c = 0;
      int pp = 0;
      if (p > 0 && read_stat(p, c, pp)) {
        children.emplace(pp, p);
        cpu_of[p] = c;
      }
    }
    ::closedir(d);
  }
  std::deque<int> todo{pid};
  double total = 0;
  while (!todo.empty()) {
    const int p = todo.front();
    todo.pop_front();
    total += cpu_of.count(p) ? cpu_of[p] : (p == pid ? cpu : 0);
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  return total;
}

}  // namespace ferrows::bench
