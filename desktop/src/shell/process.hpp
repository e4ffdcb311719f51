#pragma once
// Facts of this process that several parts of the program need: the user's
// home folder from the password database, and the limit on open files.
//
// Every ferrow connection takes two descriptors, so the common soft limit of
// 1024 would run out long before the engine's own limits. Start-up raises the
// soft limit to the hard one (at most kOpenFileCeiling); programs this one
// starts for the user (the system browser) get the original soft limit back,
// since some of them break with a very high one. A restart hands the new
// program the original limit, which it raises again at start-up.
#include <cstdint>
#include <optional>
#include <string>

namespace ferrows::shell {

// The home folder of this user's password-database entry; none when there is
// no entry or it names no folder. Blocking (it may ask a directory service);
// start-up only.
std::optional<std::string> passwd_home();

inline constexpr std::uint64_t kOpenFileCeiling = 1'048'576;

struct OpenFileLimit {
  std::uint64_t original_soft = 0;  // the soft limit this process started with
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;           // the soft limit now
};

// Raises the soft limit on open files to min(hard limit, kOpenFileCeiling)
// (never lowers it) and remembers the original soft limit for
// original_open_file_limit(). Logs both figures at debug (target
// ferows_desktop). None when the limits cannot be read. Start-up, before
// threads that open files; not thread-safe against itself.
std::optional<OpenFileLimit> raise_open_file_limit();

// The soft limit before raise_open_file_limit() changed it; none when it did
// not change it. Any thread.
std::optional<std::uint64_t> original_open_file_limit();

}  // namespace ferrows::shell
