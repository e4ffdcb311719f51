/*
 * Reads the home folder from the password database and manages the open-file limit:
 * raise_open_file_limit raises the soft limit and stores the original in an atomic that
 * original_open_file_limit reads from any thread, 0 standing for never changed.
 */
#include "shell/process.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.hpp"

namespace ferrows::shell {

namespace {
// 0: unchanged.
std::atomic<std::uint64_t> g_original_soft{0};
}  // namespace

std::optional<std::string> passwd_home() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the size has no fixed bound; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A failed lookup, no entry, or a null or empty folder all give none.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !found->pw_dir ||
      found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<OpenFileLimit> raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  OpenFileLimit out{rl.rlim_cur, rl.rlim_max, rl.rlim_cur};
  // A hard limit of 4096 gives a target of 4096; an unlimited hard limit gives kOpenFileCeiling.
  const rlim_t target = std::min<rlim_t>(rl.rlim_max, kOpenFileCeiling);
  if (rl.rlim_cur < target) {
    rlimit raised{target, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      out.soft = target;
      // Stored only once setrlimit succeeds, so a refused raise leaves original_open_file_limit()
      // empty.
      g_original_soft = out.original_soft;
    }
  }
  log::get("ferows_desktop")
      ->debug("open files: soft limit {} (was {}), hard limit {}", out.soft, out.original_soft, out.hard);
  return out;
}

std::optional<std::uint64_t> original_open_file_limit() {
  const std::uint64_t v = g_original_soft;
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace ferrows::shell
