#pragma once
// An SSH reverse port forward of the benchmark's own, to compare a ferrow
// with what a user would run instead: an sshd on a free loopback port with
// throw-away host and user keys in a temporary folder, and one
// `ssh -N -R 0:127.0.0.1:<local port>` client (aes128-gcm, no compression)
// forwarding a public loopback port to each local port given. Both processes
// stop (and the folder goes) when the object does, and when the benchmark
// itself dies.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace ferrows::bench {

class SshForward {
 public:
  // Starts sshd and the client. On failure nothing is left running and
  // why() says what went wrong; missing() tells that OpenSSH is not installed.
  explicit SshForward(const std::vector<unsigned short>& local_ports);
  ~SshForward();
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  bool ok() const { return ok_; }
  bool missing() const { return missing_; }
  const std::string& why() const { return why_; }
  const std::string& version() const { return version_; }  // as ssh -V says
  // The public loopback port forwarded to local_ports[i].
  unsigned short public_port(std::size_t i) const { return public_ports_.at(i); }
  // The ssh client's process, and sshd's (whose children carry the session).
  pid_t client_pid() const { return ssh_; }
  pid_t server_pid() const { return sshd_; }

 private:
  bool start(const std::vector<unsigned short>& local_ports);
  void stop();

  bool ok_ = false;
  bool missing_ = false;
  std::string why_;
  std::string version_;
  std::string dir_;
  pid_t sshd_ = -1, ssh_ = -1;
  int ssh_stderr_ = -1;
  std::string ssh_log_;  // the client's stderr, for failures
  std::thread stderr_reader_;
  std::vector<unsigned short> public_ports_;
};

}  // namespace ferrows::bench
