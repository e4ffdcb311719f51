/*
 * Counts another process's system calls by running `strace -c -f -p` against it, writing the
 * summary to a temporary file. The constructor returns only once /proc shows every thread of the
 * target traced by that strace. stop() interrupts strace with SIGINT and parses the summary table
 * into per-call counts, error counts and the total.
 */
#include "dataconn/syscall_count.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ferrows::bench {
namespace {

// True once every thread of `pid` is traced by `tracer`.
bool all_traced(pid_t pid, pid_t tracer) {
  // Each entry under /proc/<pid>/task is one thread; its status file's TracerPid line names the
  // process tracing it.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool all = true;
  int seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++seen;
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) {
        // "TracerPid:" is 10 characters long; atol skips the tab after it and reads the tracer's
        // pid.
        traced = std::atol(line.c_str() + 10) == tracer;
        break;
      }
    }
    all = all && traced;
  }
  ::closedir(dir);
  // `seen > 0` keeps a process with no readable threads from counting as traced.
  return all && seen > 0;
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  // The search falls back to "/usr/bin:/bin" when PATH is unset.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (::access((d + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

SyscallCounter::SyscallCounter(pid_t pid) {
  if (!on_path("strace")) {
    missing_ = true;
    why_ = "strace is not installed";
    return;
  }
  char name[] = "/tmp/ferrows-bench-strace-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    why_ = "no temporary file";
    return;
  }
  ::close(fd);
  // The file only reserves a unique name: strace reopens it by that name through `-o`.
  file_ = name;
  const std::string target = std::to_string(pid);
  std::vector<std::string> args = {"strace", "-c", "-f", "-q", "-o", file_, "-p", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, "strace", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    why_ = "could not start strace";
    return;
  }
  strace_ = child;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If strace exits (for example, when it may not attach) or 10 s pass, the counter gives up.
  while (!all_traced(pid, strace_)) {
    int status = 0;
    if (::waitpid(strace_, &status, WNOHANG) == strace_ || std::chrono::steady_clock::now() > deadline) {
      // A second non-blocking wait tells the two cases apart: 0 means strace still runs and must
      // be killed and reaped; otherwise it has already been reaped.
      if (::waitpid(strace_, &status, WNOHANG) == 0) {
        ::kill(strace_, SIGKILL);
        ::waitpid(strace_, &status, 0);
      }
      strace_ = -1;
      why_ = "strace could not attach (ptrace not permitted?)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SyscallCounter::~SyscallCounter() {
  if (strace_ > 0) (void)stop();
  if (!file_.empty()) ::unlink(file_.c_str());
}

SyscallCounts SyscallCounter::stop() {
  SyscallCounts counts;
  if (strace_ <= 0) return counts;
  // strace detaches on SIGINT and writes its summary.
  ::kill(strace_, SIGINT);
  int status = 0;
  ::waitpid(strace_, &status, 0);
  strace_ = -1;
  // Rows of "% time, seconds, usecs/call, calls, [errors,] syscall", then
  // the same for "total".
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::vector<std::string> words;
    for (std::string w; row >> w;) words.push_back(w);
    // Data rows have 5 words, or 6 with an errors column; the header and dashed separator lines
    // fail the numeric check on the first word. For example, "12.00 0.0005 5 100 20 read" gives
    // read 100 calls and 20 errors.
    if (words.size() != 5 && words.size() != 6) continue;
    if (words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const long calls = std::atol(words[3].c_str());
    const long errors = words.size() == 6 ? std::atol(words[4].c_str()) : 0;
    const std::string& name = words.back();
    if (name == "total") {
      counts.total = calls;
      continue;
    }
    counts.calls[name] = calls;
    if (errors != 0) counts.errors[name] = errors;
  }
  return counts;
}

}  // namespace ferrows::bench
