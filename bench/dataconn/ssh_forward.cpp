/*
 * Runs a private OpenSSH reverse forward for the benchmark. start() checks that the three tools
 * exist, makes keys and an sshd_config in a fresh temporary folder, and starts sshd. Once sshd
 * accepts a connection, it starts one `ssh -N` client with a `-R` per local port and reads that
 * client's stderr until every forward has reported its public port. stop() kills both processes,
 * joins the stderr reader and removes the folder; the constructor and destructor both call it, so
 * a failed start leaves nothing behind.
 */
#include "dataconn/ssh_forward.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dataconn/blocking_tls.hpp"

namespace ferrows::bench {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
using Clock = std::chrono::steady_clock;

// Starts `argv` with stdin from /dev/null, stdout and stderr to `out_fd`
// (-1: /dev/null); the child dies with the benchmark. -1 when fork fails.
pid_t start_process(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The parent's pid is taken before fork so the child can compare it with getppid() after arming
  // PR_SET_PDEATHSIG: if the parent died before prctl took effect, the child exits at once instead
  // of outliving the benchmark.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The parent never uses /dev/null itself: only the child needed it for dup2, and O_CLOEXEC keeps
  // it out of other children's exec.
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

// Runs `argv` to its end; its exit status (-1 when it could not run).
int run_process(const std::vector<std::string>& argv) {
  const pid_t pid = start_process(argv, -1);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends SIGTERM, reaps the child so it leaves no zombie, and sets `pid` to -1 so a second call
// (stop() from both the constructor and the destructor) does nothing.
void end_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Non-blocking check; a true result has also reaped the child, which is why callers then drop the
// pid instead of calling end_process on it.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Binds a loopback listener on port 0 to learn a free port and closes it again; sshd binds the
// same port afterwards.
unsigned short free_port() {
  unsigned short port = 0;
  ::close(listen_loopback(port));
  return port;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The last line of a log, for a one-line failure.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing newlines were stripped first, so "a\nb\n" yields "b" and not an empty line.
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// stop() on failure kills whatever start() had already launched and deletes the folder, so a
// failed object holds no processes.
SshForward::SshForward(const std::vector<unsigned short>& local_ports) {
  ok_ = start(local_ports);
  if (!ok_) stop();
}

SshForward::~SshForward() { stop(); }

bool SshForward::start(const std::vector<unsigned short>& local_ports) {
  for (const char* tool : {kSshd, kSsh, kKeygen}) {
    if (::access(tool, X_OK) != 0) {
      missing_ = true;
      why_ = std::string("OpenSSH not installed: no ") + tool + " (Debian's " +
             (tool == kSshd ? "openssh-server" : "openssh-client") + ")";
      return false;
    }
  }
  // mkdtemp rewrites the X's in place, so dir_template holds the real folder name afterwards.
  char dir_template[] = "/tmp/ferrows-bench-ssh.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    why_ = std::string("could not make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  dir_ = dir_template;
  const std::string host_key = dir_ + "/host_key", user_key = dir_ + "/user_key";
  for (const auto& key : {host_key, user_key}) {
    if (run_process({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}) != 0) {
      why_ = "ssh-keygen failed";
      return false;
    }
  }
  const std::string authorized = dir_ + "/authorized_keys";
  {
    // The user's public key becomes the only authorized key, so the client authenticates with `-i
    // user_key` and nothing else (IdentitiesOnly below).
    std::ofstream(authorized) << read_file(user_key + ".pub");
  }
  ::chmod(authorized.c_str(), 0600);
  // sshd started by root wants its privilege separation folder.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) {
    why_ = "no user name for this user";
    return false;
  }
  const std::string user = pw->pw_name;
  const unsigned short sshd_port = free_port();
  const std::string config = dir_ + "/sshd_config";
  {
    std::ofstream c(config);
    c << "ListenAddress 127.0.0.1:" << sshd_port << "\n"
      << "HostKey " << host_key << "\n"
      << "PidFile none\n"
      << "UsePAM no\n"
      << "StrictModes no\n"
      << "AuthorizedKeysFile " << authorized << "\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "PermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\n"
      << "GatewayPorts no\n"
      << "X11Forwarding no\n"
      << "PrintMotd no\n"
      << "Compression no\n"
      << "LogLevel ERROR\n";
  }
  const std::string sshd_log = dir_ + "/sshd.log";
  const int sshd_out = ::open(sshd_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // sshd runs in the foreground (-D) with its log on stderr (-e), so its pid stays the one to kill
  // and a start-up failure can be quoted from sshd.log.
  sshd_ = start_process({kSshd, "-D", "-e", "-f", config}, sshd_out);
  if (sshd_out >= 0) ::close(sshd_out);
  if (sshd_ < 0) {
    why_ = "could not start sshd";
    return false;
  }
  // Listening once a connection is accepted (an empty one: sshd drops it).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // exited() is checked before each connect so a dying sshd is reported with its log's last line
  // rather than as a 10 s timeout; connect_loopback throws until sshd listens.
  for (;;) {
    if (exited(sshd_)) {
      sshd_ = -1;
      why_ = "sshd exited: " + last_line(read_file(sshd_log));
      return false;
    }
    try {
      ::close(connect_loopback(sshd_port));
      break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline) {
      why_ = "sshd did not listen within 10 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<std::string> argv = {kSsh,
                                   "-N",
                                   "-F",
                                   "/dev/null",
                                   "-p",
                                   std::to_string(sshd_port),
                                   "-i",
                                   user_key,
                                   "-c",
                                   "aes128-gcm@openssh.com",
                                   "-o",
                                   "Compression=no",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + dir_ + "/known_hosts",
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ExitOnForwardFailure=yes"};
  // Port 0: sshd picks a free port and the client names it ("Allocated port
  // P for remote forward to 127.0.0.1:L") once the forward stands.
  for (auto port : local_ports) {
    argv.push_back("-R");
    // Remote port 0 lets sshd choose; the actual port is learned from the client's "Allocated
    // port" lines below.
    argv.push_back("0:127.0.0.1:" + std::to_string(port));
  }
  argv.push_back(user + "@127.0.0.1");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return false;
  }
  // The client's stdout and stderr go to the pipe. The write end is closed here so that a read of
  // 0 means the client has exited.
  ssh_ = start_process(argv, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ssh_stderr_ = pipe_fds[0];
  if (ssh_ < 0) {
    why_ = "could not start ssh";
    return false;
  }
  std::map<unsigned short, unsigned short> allocated;  // local -> public
  std::string pending;
  // Waits until one "Allocated port" line has arrived per local port. `allocated` is keyed by
  // local port, so reports may arrive in any order.
  while (allocated.size() < local_ports.size()) {
    // This shares the 10 s sshd deadline plus 10 s more, so the whole start-up takes at most 20 s
    // after sshd was launched.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline + std::chrono::seconds(10) -
                                                                            Clock::now());
    pollfd p{ssh_stderr_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
      why_ = "ssh -R did not stand within 20 s: " + last_line(ssh_log_);
      return false;
    }
    char buf[1024];
    const ssize_t n = ::read(ssh_stderr_, buf, sizeof buf);
    if (n <= 0) {
      why_ = "ssh exited: " + last_line(ssh_log_);
      return false;
    }
    ssh_log_.append(buf, std::size_t(n));
    pending.append(buf, std::size_t(n));
    // Only complete lines are parsed: a partial line stays in `pending` until its newline arrives
    // in a later read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      unsigned pub = 0, local = 0;
      if (std::sscanf(line.c_str(), "Allocated port %u for remote forward to 127.0.0.1:%u", &pub, &local) == 2) {
        allocated[static_cast<unsigned short>(local)] = static_cast<unsigned short>(pub);
      }
    }
  }
  // public_ports_ follows the order of local_ports, which public_port(i) relies on.
  for (auto port : local_ports) public_ports_.push_back(allocated[port]);
  // "OpenSSH_9.2p1 Debian-..., OpenSSL ...", for the report.
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    // `ssh -V` prints its version on stderr, which start_process sends into this pipe; one read is
    // enough for its single line.
    pid_t v = start_process({kSsh, "-V"}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    char buf[256];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) version_ = last_line(std::string(buf, std::size_t(n)));
    ::close(pipe_fds[0]);
    end_process(v);
  }
  // Whatever the client still says goes nowhere (it must never block on a
  // full pipe).
  stderr_reader_ = std::thread([fd = ssh_stderr_] {
    char buf[1024];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  return true;
}

void SshForward::stop() {
  end_process(ssh_);
  end_process(sshd_);
  // This join comes after end_process(ssh_): only the client's death closes the pipe's write end
  // and ends the reader. The descriptor is closed only after the join, while no thread reads it
  // any more.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (ssh_stderr_ >= 0) ::close(ssh_stderr_);
  ssh_stderr_ = -1;
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

}  // namespace ferrows::bench
