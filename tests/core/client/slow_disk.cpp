/*
 * Defines fsync for the test program so a test can make the next call throw or wait on a flag,
 * then flushes through the raw system call.
 */
#include "slow_disk.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ferrows::test {
std::atomic<bool> fsync_held{false};
std::atomic<bool> fsync_throws{false};
}  // namespace ferrows::test

extern "C" int fsync(int fd) {
  using ferrows::test::fsync_held;
  if (ferrows::test::fsync_throws.exchange(false)) throw std::runtime_error("the disk broke");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (fsync_held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fsync_held = false;
  // Going through syscall keeps this fsync from calling itself.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
