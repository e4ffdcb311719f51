#pragma once
// Counts the system calls of another process while a run lasts, with
// `strace -c -f` attached to all its threads: the benchmark's measure of what
// one small request costs the client side in calls, which the machine's load
// does not change (unlike its timings). Tracing slows the traced process
// down, so a counted run is never a timed one.
#include <sys/types.h>

#include <map>
#include <string>

namespace ferrows::bench {

struct SyscallCounts {
  long total = 0;
  std::map<std::string, long> calls;   // by system call
  std::map<std::string, long> errors;  // calls that failed (EAGAIN...)
};

class SyscallCounter {
 public:
  // Starts strace on `pid` and returns once every thread of it is traced. On
  // failure nothing is left running and why() says what went wrong;
  // missing() tells that strace is not installed.
  explicit SyscallCounter(pid_t pid);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool ok() const { return strace_ > 0; }
  bool missing() const { return missing_; }
  const std::string& why() const { return why_; }

  // Detaches and returns the counts since the start (empty on failure).
  SyscallCounts stop();

 private:
  pid_t strace_ = -1;
  bool missing_ = false;
  std::string why_;
  std::string file_;
};

}  // namespace ferrows::bench
